// blur-camera as people run it, in a media session of the test's own (a session bus, PipeWire
// and WirePlumber): cameras published as PipeWire nodes and read by separate pipewiresrc
// consumers, changed while they play by `blur-camera set`, a worker killed under them, and
// the refusals. Frames are read as the consumer writes them; every wait is for an event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/media_session.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;
using test_support::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The pattern from GStreamer, the camera's --size and the consumer's caps all take this one size,
// so frames can be compared byte for byte with no scaling between them. Both numbers are even
// because I420 halves the colour planes in each direction.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// I420 has a full-size brightness plane and two colour planes of a quarter the size, so 320 x 240
// x 3 / 2 = 115200 bytes. The row widths 320 and 160 are multiples of four, so GStreamer adds no
// padding to the rows.
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;
const std::string kSize = std::to_string(kWidth) + "x" + std::to_string(kHeight);
// Waits for things that take a worker's start or a model's loading, on a loaded machine.
constexpr int kStartMilliseconds = 60000;
// The limit for one whole frame to arrive, not a measure of speed: a healthy camera is far
// quicker.
constexpr int kFrameMilliseconds = 20000;
// "Within a few frames": frames a change may take to show, past those already on the way.
constexpr int kFramesForAChange = 15;

// A test picture by its full path, as the camera names it.
std::string Picture(const char* name) {
  // The resolved path matters because tests compare it with what `status` prints. When realpath
  // fails it returns null, and the plain path is used, so a missing picture shows up in the test
  // that needs it; free accepts the null.
  std::string path = std::string(BLUR_TEST_PICTURES_DIR) + "/" + name;
  char* full = realpath(path.c_str(), nullptr);
  std::string resolved = full != nullptr ? full : path;
  free(full);
  return resolved;
}

// Pixels that differ between two frames.
size_t Differences(const Frame& a, const Frame& b) {
  // Counts bytes over all three planes, so a change of brightness and of colour adds up and the
  // most for a frame is 115200. Bytes past the end of the shorter frame are not counted; where the
  // size matters, check it or compare with ==.
  size_t count = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) count += a[i] != b[i];
  return count;
}

// Gives a test its own session and folder. The tests' child processes are locals of the test body,
// so they are destroyed before the session they are connected to.
class CameraSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings, registry, channels and device list all lie under the temporary folder, so a
    // test neither reads nor changes the files of the person who runs it. PATH is passed on
    // because the tools (gst-launch-1.0, busctl, gdbus) are found by name.
    std::vector<std::string> environment = {
        "BLUR_V4L2_LOOPBACK_SYSFS=" + Path("devices"),
        "GST_PLUGIN_PATH=" BLUR_BINARY_DIR "/gstreamer-1.0",
        "GST_REGISTRY=" + Path("registry.bin"),
        "BLUR_EXCHANGE_DIR=" + Path("channels"),
        "HOME=" + Path("home"),
        "XDG_CONFIG_HOME=" + Path("config"),
        "XDG_STATE_HOME=" + Path("state"),
        "PATH=" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")};
    std::string error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // session.
    ASSERT_TRUE(session_.Start(root_, environment, &error)) << error;
  }

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // A camera, up and published: true once it said so and PipeWire lists its node.
  bool StartCamera(ChildProcess* camera, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {BLUR_BINARY_DIR "/blur-camera", "run"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The order goes from cheap to certain: the process starts, it says that it publishes, and
    // then PipeWire lists the node. A consumer started before the last step could look for a node
    // that is not there yet.
    if (!camera->Start(arguments, session_.environment())) return false;
    if (!camera->WaitForText("blur-camera: publishing", kStartMilliseconds)) return false;
    std::string name = "blur-camera";
    // Finds the node's name in the options: with {"--source", "test", "--name", "one"} the match
    // is at i = 2 and the name is options[3]. Only the two-word form is seen, not "--name=one";
    // without it the default name stays.
    for (size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == "--name") name = options[i + 1];
    }
    return session_.WaitForNode(name, kStartMilliseconds);
  }

  // A pipewiresrc consumer of the camera's node, its I420 frames on its standard output.
  bool StartConsumer(ChildProcess* consumer, const std::string& node) {
    // The quiet flag is needed because the frames share standard output with gst-launch's own
    // messages, and one line of text there would shift all the frames after it.
    return consumer->Start({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + node, "!",
                            "video/x-raw,format=I420,width=" + std::to_string(kWidth) +
                                ",height=" + std::to_string(kHeight),
                            "!", "fdsink", "fd=1"},
                           session_.environment(), Path("consumer-" + node + ".txt"));
  }

  bool NextFrame(ChildProcess* consumer, Frame* frame) {
    // The stream has no marks between frames, so a reader stays in step only by taking exactly
    // 115200 bytes a time. The resize comes first because the read writes straight into the
    // vector's memory.
    frame->resize(kFrameBytes);
    return consumer->ReadExactly(frame->data(), frame->size(), kFrameMilliseconds);
  }

  // Reads frames until one satisfies `wanted`, at most `limit`: whether one did.
  template <typename Condition>
  bool FrameWithin(ChildProcess* consumer, int limit, Condition wanted, Frame* frame) {
    // False means either that no frame came in time or that the limit ran out. The frames looked
    // at are used up, and `frame` keeps the last one read, so the caller goes on from the frame
    // after it.
    for (int i = 0; i < limit; ++i) {
      if (!NextFrame(consumer, frame)) return false;
      if (wanted(*frame)) return true;
    }
    return false;
  }

  // `blur-camera ARGUMENTS` run to its end in the session.
  test_support::CommandResult Client(const std::string& arguments) {
    // The shell prints the exit status as a last line after the client's output, because Shell
    // hands back text. Standard error is joined in, so refusals can be checked too. Arguments are
    // shell text: a name with a space needs its own quotes.
    std::string line = session_.Shell("'" BLUR_BINARY_DIR "/blur-camera' " + arguments +
                                      " 2>&1; echo \"exit $?\"");
    test_support::CommandResult result;
    // The last "exit " is the one echo wrote, even if the client's output has the word as well.
    // For "...is running\nexit 1\n" the output ends before "exit 1", and the number is read five
    // characters on. Without the mark the status is -1 and the output is all there was.
    size_t exit = line.rfind("exit ");
    result.output = line.substr(0, exit);
    result.status = exit != std::string::npos ? std::atoi(line.c_str() + exit + 5) : -1;
    return result;
  }

  // One frame of the pattern `blur-camera --source test` shows, made by GStreamer alone.
  Frame PatternFrame() {
    // One frame can stand for the whole stream because this pattern does not move. It has to stay
    // the pattern that the camera shows for --source test, or the comparisons without effects
    // fail.
    test_support::RunShellCommand(
        "gst-launch-1.0 -q videotestsrc pattern=smpte75 num-buffers=1 ! "
        "video/x-raw,format=I420,width=" +
        std::to_string(kWidth) + ",height=" + std::to_string(kHeight) + " ! filesink location='" +
        Path("pattern.yuv") + "'");
    return test_support::ReadWholeFileBytes(Path("pattern.yuv"));
  }

  // The order of these members counts: root_ is made from folder_, and the session, declared last,
  // is destroyed first, while its folder still exists.
  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
  test_support::MediaSession session_;
};

// Follows one consumer through a change of background, back to the plain pattern, and then checks
// that the settings outlive the camera process.
TEST_F(CameraSession, TestPatternChangesLiveAndKeepsTheLastSettings) {
  const Frame pattern = PatternFrame();
  // Checks the reference before it is used: Differences ignores missing bytes, so an empty pattern
  // would match any frame.
  ASSERT_EQ(pattern.size(), kFrameBytes);
  ChildProcess camera, consumer;
  ASSERT_TRUE(StartCamera(&camera, {"--source", "test", "--size", kSize})) << camera.Output();
  // Call applications list it as a camera.
  std::string node = session_.Shell("pw-cli ls Node");
  EXPECT_THAT(node, HasSubstr("node.name = \"blur-camera\""));
  EXPECT_THAT(node, HasSubstr("node.description = \"Blur camera\""));
  EXPECT_THAT(node, HasSubstr("media.class = \"Video/Source\""));
  EXPECT_THAT(node, HasSubstr("media.role = \"Camera\""));
  ASSERT_TRUE(StartConsumer(&consumer, "blur-camera"));
  Frame frame;
  ASSERT_TRUE(NextFrame(&consumer, &frame)) << camera.Output();
  // With no effect on, not one byte may differ, so the way through the camera, PipeWire and the
  // consumer must neither convert nor scale with loss.
  EXPECT_EQ(Differences(frame, pattern), 0u) << "no effects: the source's frames";

  // A quarter of the frame is 28800 bytes, far more than noise or an edge would change, so the
  // test needs no picture of the exact result.
  auto changed = [&](const Frame& f) { return Differences(f, pattern) > kFrameBytes / 4; };
  auto exact = [&](const Frame& f) { return f == pattern; };
  test_support::CommandResult set = Client("set background=" + Picture("chelsea.png"));
  ASSERT_EQ(set.status, 0) << set.output;
  // The consumer never restarts, so this shows that a change reaches a stream already playing.
  // Frames made before the change may still be on the way, hence a limit and not the very next
  // frame.
  EXPECT_TRUE(FrameWithin(&consumer, kFramesForAChange, changed, &frame))
      << "the picture never replaced the background\n"
      << camera.Output();

  set = Client("set blur=off background=off");
  ASSERT_EQ(set.status, 0) << set.output;
  // Stops the test when it fails, since the loop below makes sense only once the stream is back at
  // the plain pattern.
  ASSERT_TRUE(FrameWithin(&consumer, kFramesForAChange, exact, &frame))
      << "effects off, yet the frames are not the source's\n"
      << camera.Output();
  // And they stay so.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(NextFrame(&consumer, &frame));
    EXPECT_EQ(Differences(frame, pattern), 0u) << "frame " << i;
  }

  set = Client("set beauty=40,30,20 low-light=on");
  ASSERT_EQ(set.status, 0) << set.output;
  // Read without waiting, so the camera has to save its settings before `set` gets its answer. The
  // whole text is compared: all four settings are there, in this order.
  std::string settings = test_support::ReadWholeFile(Path("config/blur/camera.conf"));
  EXPECT_EQ(settings, "[blur-camera]\nblur=off\nbackground=off\nbeauty=40,30,20\nlow-light=on\n");
  test_support::CommandResult status = Client("status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_THAT(status.output, HasSubstr("beauty: 40,30,20\nlow-light: on\n"));
  EXPECT_THAT(status.output, HasSubstr("worker restarts: 0\n"));

  // The next start reads them.
  camera.Stop(SIGTERM, 20000);
  // The old camera must have ended by now, with status 0 after SIGTERM, because the next one takes
  // the same name and two cameras cannot hold it at once.
  EXPECT_EQ(camera.Wait(0), 0) << camera.Output();
  ChildProcess again;
  ASSERT_TRUE(StartCamera(&again, {"--source", "test", "--size", kSize})) << again.Output();
  status = Client("status");
  // No effect was given on this command line, so these values can come only from the settings
  // file.
  EXPECT_THAT(status.output, HasSubstr("blur: off\nbackground: off\nbeauty: 40,30,20\n"
                                       "low-light: on\n"));
}

// A video file played as a camera, in the formats people have: read from the start, and by a
// consumer that joins once the file has gone round.
struct ClipKind {
  // A name inside the test's folder. Its extension makes ffmpeg choose the container and also
  // becomes the suffix of the test's name.
  const char* file;
  const char* encoder;  // ffmpeg's options
};

// GoogleTest finds this function by its name and uses it in messages; otherwise it would print the
// raw bytes of the struct, which are pointers.
void PrintTo(const ClipKind& kind, std::ostream* out) { *out << kind.file; }

// Inherits the session fixture, so each clip format runs in a fresh session with an empty settings
// file.
class FileCamera : public CameraSession, public ::testing::WithParamInterface<ClipKind> {};

TEST_P(FileCamera, ShowsTheFilesFramesToLateConsumersAndChangesLive) {
  constexpr int kClipFrames = 20;
  const std::string clip = Path(GetParam().file);
  // The crop window slides sideways so that the frames differ from one another: x is 40 at the
  // start and stays between 20 and 60, inside the 80 pixels of room that 400 - 320 leaves.
  test_support::CommandResult made = test_support::RunShellCommand(
      "ffmpeg -v error -y -loop 1 -framerate 30 -i '" + Picture("astronaut.png") + "' -frames:v " +
      std::to_string(kClipFrames) + " -vf \"scale=400:400,crop=" + std::to_string(kWidth) + ":" +
      std::to_string(kHeight) + ":'40+20*sin(t*4)':20\" " + GetParam().encoder + " '" + clip + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  // The file's frames as GStreamer decodes them.
  test_support::RunShellCommand("gst-launch-1.0 -q filesrc location='" + clip +
                                "' ! decodebin ! videoconvert ! video/x-raw,format=I420 ! "
                                "filesink location='" +
                                Path("decoded.yuv") + "'");
  const Frame decoded = test_support::ReadWholeFileBytes(Path("decoded.yuv"));
  // 20 x 115200 = 2304000 bytes: none of the frames is missing and all have the expected size, so
  // the cuts below fall on frame borders.
  ASSERT_EQ(decoded.size(), kClipFrames * kFrameBytes);
  // Holds whole frames, so a lookup asks for equality in all bytes. The clips are lossy, which is
  // why the references are decoded frames and not the picture they were made from.
  std::set<Frame> fileFrames;
  for (size_t i = 0; i < kClipFrames; ++i) {
    fileFrames.emplace(decoded.begin() + i * kFrameBytes, decoded.begin() + (i + 1) * kFrameBytes);
  }
  auto fromFile = [&](const Frame& f) { return fileFrames.count(f) == 1; };

  ChildProcess camera, early, late;
  ASSERT_TRUE(StartCamera(&camera, {"--source", clip, "--size", kSize, "--name", "file camera"}))
      << camera.Output();
  ASSERT_TRUE(StartConsumer(&early, "file camera"));
  Frame frame;
  // More frames than the file holds: it plays in a loop.
  for (int i = 0; i < 2 * kClipFrames + 5; ++i) {
    // 2 x 20 + 5 = 45 frames take the clip past its end twice. A blank or mixed frame at the seam
    // would not be found in the set.
    ASSERT_TRUE(NextFrame(&early, &frame)) << "frame " << i << "\n" << camera.Output();
    EXPECT_TRUE(fromFile(frame)) << "frame " << i << " is none of the file's";
  }
  // Joins while the first consumer is still connected, so the camera serves two at a time here.
  ASSERT_TRUE(StartConsumer(&late, "file camera"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(NextFrame(&late, &frame)) << "late frame " << i << "\n" << camera.Output();
    EXPECT_TRUE(fromFile(frame)) << "late frame " << i << " is none of the file's";
  }
  // From here on `late` alone is read. The kill also lets a consumer vanish without a goodbye, and
  // the camera must go on for the other one.
  early.Stop(SIGKILL, 5000);
  test_support::CommandResult set =
      Client("--name 'file camera' set background=" + Picture("coffee.png"));
  ASSERT_EQ(set.status, 0) << set.output;
  // The clip moves, so there is no single frame to compare with. A frame counts as replaced when
  // it is at least 28800 bytes away from all the file's frames; being far from just one could be
  // mere motion.
  auto replaced = [&](const Frame& f) {
    for (const Frame& original : fileFrames) {
      if (Differences(f, original) < kFrameBytes / 4) return false;
    }
    return true;
  };
  EXPECT_TRUE(FrameWithin(&late, kFramesForAChange, replaced, &frame)) << camera.Output();
  set = Client("--name 'file camera' set background=off");
  ASSERT_EQ(set.status, 0) << set.output;
  EXPECT_TRUE(FrameWithin(&late, kFramesForAChange, fromFile, &frame)) << camera.Output();
  std::string settings = test_support::ReadWholeFile(Path("config/blur/camera.conf"));
  // The group keeps the space in the camera's name, and blur is written although no one set it.
  EXPECT_THAT(settings, HasSubstr("[file camera]\nblur=off\nbackground=off\n"));
}

INSTANTIATE_TEST_SUITE_P(Clips, FileCamera,
                         ::testing::Values(ClipKind{"clip.webm", "-c:v libvpx -b:v 2M"},
                                           ClipKind{"clip.mp4", "-c:v libx264 -pix_fmt yuv420p"},
                                           ClipKind{"clip.avi",
                                                    "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p"}),
                         [](const ::testing::TestParamInfo<ClipKind>& info) {
                           // GoogleTest allows letters, digits and underscores in these names, so
                           // the dot must go: in "clip.webm" it is at 4, and the text from 5 on
                           // gives "webm".
                           std::string name = info.param.file;
                           return name.substr(name.find('.') + 1);
                         });

// Blur is on so that a frame tells whether a worker has processed it: processed frames differ from
// the pattern, and frames passed on without a worker do not.
TEST_F(CameraSession, AKilledWorkerIsReplacedAndTheFramesGoOn) {
  const Frame pattern = PatternFrame();
  ChildProcess camera, consumer;
  ASSERT_TRUE(StartCamera(&camera, {"--source", "test", "--size", kSize, "--blur"}))
      << camera.Output();
  ASSERT_TRUE(StartConsumer(&consumer, "blur-camera"));
  Frame frame;
  // A tenth of the frame, 11520 bytes, is a lower bar than for a new background, because blur
  // changes flat colour bars mainly near their edges.
  auto processed = [&](const Frame& f) { return Differences(f, pattern) > kFrameBytes / 10; };
  ASSERT_TRUE(FrameWithin(&consumer, kFramesForAChange, processed, &frame)) << camera.Output();

  // Taken once processed frames have been seen, so the process found is a worker in use. There
  // must be exactly one child, or the kill could hit the wrong process.
  std::vector<pid_t> workers =
      test_support::ChildrenOf(camera.pid(), test_support::Zombies::kLeftOut);
  ASSERT_EQ(workers.size(), 1u);
  // The clock starts before the kill, so the time measured below includes the worker's end and the
  // camera's noticing it.
  Clock::time_point killed = Clock::now();
  ASSERT_TRUE(test_support::KillAndAwaitEnd(workers[0], 10000));
  // Frames keep coming; once a new worker is there, they are processed again.
  std::vector<pid_t> replaced;
  int framesAfterKill = 0;
  Clock::time_point last = killed;
  double longestGap = 0;
  // Goes on while there is no child or still the old one. Reading a frame in each round sets the
  // pace without a sleep, and ends the test if the stream stalls.
  while (replaced.empty() || replaced[0] == workers[0]) {
    ASSERT_TRUE(NextFrame(&consumer, &frame)) << "no frames after the worker died\n"
                                              << camera.Output();
    ++framesAfterKill;
    longestGap = std::max(longestGap, std::chrono::duration<double>(Clock::now() - last).count());
    last = Clock::now();
    replaced = test_support::ChildrenOf(camera.pid(), test_support::Zombies::kLeftOut);
  }
  bool processedAgain = false;
  // A new process is not yet a working one, so some more frames may pass unprocessed. The 60
  // frames bound the loop; the time itself is checked below.
  for (int i = 0; i < 60 && !processedAgain; ++i) {
    ASSERT_TRUE(NextFrame(&consumer, &frame)) << camera.Output();
    longestGap = std::max(longestGap, std::chrono::duration<double>(Clock::now() - last).count());
    last = Clock::now();
    processedAgain = processed(frame);
  }
  ASSERT_TRUE(processedAgain) << camera.Output();
  // How long the consumer went without a frame while the new worker started, for the record.
  RecordProperty("longest_gap_ms", static_cast<int>(longestGap * 1000));
  double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
  EXPECT_LT(seconds, 2.0) << "processed again only after " << seconds << " s";
  EXPECT_GT(framesAfterKill, 0);
  test_support::CommandResult status = Client("status");
  // One kill must count as one restart, so a replacement that died while starting would show here
  // as a higher number.
  EXPECT_THAT(status.output, HasSubstr("worker restarts: 1\n"));
  EXPECT_THAT(status.output, HasSubstr("starting a new one"));
}

TEST_F(CameraSession, TwoNamesCoexistAndANameInUseIsRefused) {
  ChildProcess one, two, again;
  ASSERT_TRUE(StartCamera(&one, {"--source", "test", "--size", kSize, "--name", "one"}))
      << one.Output();
  ASSERT_TRUE(StartCamera(&two, {"--source", "test", "--size", kSize, "--name", "two.2"}))
      << two.Output();
  // Started without the word `run`, which is the default command, and directly instead of through
  // StartCamera, because it is expected to end and not to publish.
  ASSERT_TRUE(again.Start({BLUR_BINARY_DIR "/blur-camera", "--source", "test", "--name", "one"},
                          session_.environment()));
  EXPECT_NE(again.Wait(kStartMilliseconds), 0);
  // The whole output is compared, so the refused camera must say this one line and nothing before
  // it.
  EXPECT_EQ(again.Output(), "blur-camera: a camera named \"one\" is running already\n");

  ChildProcess first, second;
  ASSERT_TRUE(StartConsumer(&first, "one"));
  ASSERT_TRUE(StartConsumer(&second, "two.2"));
  Frame frame;
  EXPECT_TRUE(NextFrame(&first, &frame));
  EXPECT_TRUE(NextFrame(&second, &frame));
  // Changing one camera must leave the other alone, so both are asked afterwards.
  ASSERT_EQ(Client("--name two.2 set blur=on").status, 0);
  EXPECT_THAT(Client("--name two.2 status").output, HasSubstr("blur: on"));
  EXPECT_THAT(Client("--name one status").output, HasSubstr("blur: off"));
  // Other clients of the bus drive it as well: its name and path escape the camera's name.
  EXPECT_EQ(session_.Shell("busctl --user set-property org.blur.Camera.two_2e2 "
                           "/org/blur/Camera/two_2e2 org.blur.Camera1 LowLight b true; echo $?"),
            "0\n");
  // The escaped name turns the dot, byte 0x2e, into "_2e", so "two.2" becomes "two_2e2". An empty
  // reply, "()", is how a Change that was applied looks.
  EXPECT_THAT(session_.Shell("gdbus call --session -d org.blur.Camera.two_2e2 -o "
                             "/org/blur/Camera/two_2e2 -m org.blur.Camera1.Change "
                             "\"['beauty=5,6,7', 'blur=off']\" 2>&1"),
              HasSubstr("()"));
  EXPECT_THAT(session_.Shell("busctl --user get-property org.blur.Camera.two_2e2 "
                             "/org/blur/Camera/two_2e2 org.blur.Camera1 Beauty"),
              HasSubstr("\"5,6,7\""));
  // Brings three ways of changing together: low-light came from the property, beauty from Change,
  // and blur, turned on by `set`, was turned off by Change.
  EXPECT_THAT(Client("--name two.2 status").output,
              HasSubstr("blur: off\nbackground: off\nbeauty: 5,6,7\nlow-light: on\n"));
  // A property set over the bus goes through the same check as `set`: two levels where three are
  // needed are refused with the reason in the bus error.
  EXPECT_THAT(session_.Shell("busctl --user set-property org.blur.Camera.two_2e2 "
                             "/org/blur/Camera/two_2e2 org.blur.Camera1 Beauty s 1,2 2>&1"),
              HasSubstr("face beauty takes three levels"));
}

TEST_F(CameraSession, BadInputIsRefusedInOneLineAndTheCameraStaysAsItWas) {
  // Nothing runs yet.
  test_support::CommandResult result = Client("set blur=on");
  // With no camera to ask, the client must end with an error of its own and not wait for one to
  // appear.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "blur-camera: no camera named \"blur-camera\" is running\n");
  ASSERT_TRUE(test_support::WriteWholeFile(Path("notes.txt"), "not a video\n"));
  // No virtual video devices here: the stand-in for the system's list is empty.
  ASSERT_EQ(mkdir(Path("devices").c_str(), 0700), 0);
  // The options are pasted into a shell command by Client, so a value such as 'a]b' carries its
  // own quotes.
  struct Refusal {
    std::string options;
    std::string said;
  };
  const std::vector<Refusal> runs = {
      {"--source /dev/video99", "blur-camera: there is no webcam /dev/video99"},
      {"--source " + Path("missing.webm"), "blur-camera: cannot find the video"},
      {"--source " + Path("notes.txt"), "blur-camera: cannot play the video"},
      {"--source test --background " + Path("notes.txt"),
       "blur-camera: the background picture " + Path("notes.txt") + " is not a PNG or JPEG file"},
      {"--source test --size 640", "blur-camera: --size takes WxH"},
      {"--source test --name 'a]b'", "blur-camera: --name:"},
      {"--source test --sink v4l2loopback", "blur-camera: no v4l2loopback device"},
      {"--source test --sink v4l2loopback:/dev/video98",
       "blur-camera: cannot write the v4l2loopback device /dev/video98"},
  };
  for (const Refusal& run : runs) {
    result = Client("run " + run.options);
    EXPECT_NE(result.status, 0) << run.options;
    EXPECT_THAT(result.output, HasSubstr(run.said)) << run.options;
    // Exactly one line break means one line, with no library warnings around it, since standard
    // error is part of this output.
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_THAT(result.output, Not(HasSubstr("publishing"))) << run.options;
  }

  ChildProcess camera;
  ASSERT_TRUE(StartCamera(
      &camera, {"--source", "test", "--size", kSize, "--background", Picture("chelsea.png")}))
      << camera.Output();
  // A good change first, so that the settings file exists and there is a known text to compare
  // with after the refusals.
  ASSERT_EQ(Client("set beauty=10,20,30").status, 0);
  const std::string before = test_support::ReadWholeFile(Path("config/blur/camera.conf"));
  ASSERT_THAT(before, HasSubstr("beauty=10,20,30"));
  // The first 4000 bytes keep the PNG signature, so this file passes for a PNG and fails only in
  // decoding. It gets another message than notes.txt, which is no picture at all.
  ASSERT_TRUE(test_support::WriteWholeFile(
      Path("truncated.png"), test_support::ReadWholeFile(Picture("chelsea.png")).substr(0, 4000)));
  // The order matters twice: in the third case a good setting stands before the bad one, to show
  // that neither is applied, and nothing.png comes last because the status below must show its
  // warning.
  const std::vector<Refusal> sets = {
      {"set blur=maybe", "blur-camera: cannot use the setting \"blur=maybe\""},
      {"set beauty=1,2,300", "blur-camera: the beauty level 300 is outside 0-100"},
      {"set low-light=on background=" + Path("notes.txt"),
       "blur-camera: the background picture " + Path("notes.txt") +
           " is not a PNG or JPEG file; the background stays " + Picture("chelsea.png")},
      {"set background=" + Path("truncated.png"), "blur-camera: the background picture " +
                                                      Path("truncated.png") +
                                                      " does not decode as a PNG"},
      {"set background=" + Path("nothing.png"), "No such file or directory"},
  };
  for (const Refusal& set : sets) {
    result = Client(set.options);
    EXPECT_NE(result.status, 0) << set.options;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr(set.said));
  }
  result = Client("status");
  EXPECT_THAT(result.output, HasSubstr("background: " + Picture("chelsea.png") + "\n"));
  // Low-light was asked for together with a bad background, so "off" here proves that a list of
  // settings is applied as a whole or not at all.
  EXPECT_THAT(result.output, HasSubstr("low-light: off\n"));
  EXPECT_THAT(result.output,
              HasSubstr("last warning: cannot find the background picture " + Path("nothing.png")));
  // Compared with the text from before the refusals, so a refused change must not touch the saved
  // settings either.
  EXPECT_EQ(test_support::ReadWholeFile(Path("config/blur/camera.conf")), before);
  EXPECT_THAT(camera.Output(),
              HasSubstr("warning: the background picture " + Path("truncated.png")));
}

}  // namespace
