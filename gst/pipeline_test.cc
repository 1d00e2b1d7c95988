// blurworker in real pipelines run by gst-launch-1.0 as users run it: a clip made by ffmpeg
// decoded, processed and encoded to a file; and a PipeWire camera node in user space, read
// back by a separate consumer. Each test starts the processes it needs and stops them all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "gst/testing/luma_detail.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;
using blurgst::testing::Box;
using blurgst::testing::DetailEnergy;
using test_support::ChildProcess;
using test_support::ReadWholeFile;

// gst-launch-1.0 catches a crash and then waits for a debugger forever: this makes a crash end
// the process, so that a test sees it.
constexpr char kNoFaultHandler[] = "--no-fault";

// The elements of the astronaut photograph as a still video at `caps`: `frames` frames, or
// frames until the pipeline is stopped when 0.
std::vector<std::string> AstronautStill(const std::string& caps, int frames) {
  const std::string picture = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
  std::vector<std::string> elements = {"filesrc", "location=" + picture, "!", "pngdec",
                                       "!",       "imagefreeze"};
  if (frames > 0) elements.push_back("num-buffers=" + std::to_string(frames));
  elements.insert(elements.end(), {"!", "videoconvert", "!", "videoscale", "!", caps});
  return elements;
}

// Polls a condition until it holds or the deadline passes (for facts that come with no event:
// a socket file appearing, a node being listed).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    poll(nullptr, 0, 50);
  }
}

std::string Shell(const std::string& command) {
  return test_support::RunShellCommand(command).output;
}

class Pipelines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build tree's plugin, found by a registry of this test's own.
    environment_ = {
        "GST_PLUGIN_PATH=" BLUR_PLUGIN_DIR, "GST_REGISTRY=" + root_ + "/registry.bin",
        "BLUR_EXCHANGE_DIR=" + root_ + "/channels", "HOME=" + root_,
        "PATH=" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")};
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  // gst-launch-1.0 with a pipeline description, to its end; `quiet` hides its progress and
  // the elements' warnings.
  int Launch(const std::vector<std::string>& pipeline, std::string* output,
             const std::vector<std::string>& extraEnvironment = {}, bool quiet = true) {
    std::vector<std::string> arguments = {"gst-launch-1.0", kNoFaultHandler};
    if (quiet) arguments.push_back("-q");
    arguments.insert(arguments.end(), pipeline.begin(), pipeline.end());
    std::vector<std::string> environment = environment_;
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    ChildProcess launch;
    if (!launch.Start(arguments, environment, Path("launch.txt"))) return -1;
    int code = launch.Wait(120000);
    *output = launch.Output();
    return code;
  }

  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
  std::vector<std::string> environment_;
};

TEST_F(Pipelines, ClipDecodedBlurredAndEncodedKeepsItsFrames) {
  constexpr int kFrames = 40;
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  std::string clip = Path("clip.webm");
  std::string made = Shell(
      "ffmpeg -v error -y -loop 1 -framerate 25 -i '" + std::string(BLUR_TEST_PICTURES_DIR) +
      "/astronaut.png' -frames:v " + std::to_string(kFrames) +
      " -vf \"scale=700:700,crop=640:360:'30+20*sin(t*2)':15\" -c:v libvpx -b:v 4M '" + clip + "'");
  ASSERT_EQ(made, "");
  std::string output;
  int code = Launch({"filesrc",
                     "location=" + clip,
                     "!",
                     "decodebin",
                     "!",
                     "videoconvert",
                     "!",
                     "blurworker",
                     "blur=true",
                     "log-dir=" + Path("logs"),
                     "!",
                     "videoconvert",
                     "!",
                     "vp8enc",
                     "deadline=1",
                     "target-bitrate=4000000",
                     "!",
                     "webmmux",
                     "!",
                     "filesink",
                     "location=" + Path("blurred.webm")},
                    &output);
  ASSERT_EQ(code, 0) << output;
  std::string count = Shell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=nb_read_frames -of csv=p=0 '" +
      Path("blurred.webm") + "'");
  EXPECT_EQ(count, std::to_string(kFrames) + "\n");
  // The background to the right of the person lost its fine detail in every frame.
  Shell("ffmpeg -v error -y -i '" + clip + "' -f rawvideo -pix_fmt yuv420p '" + Path("in.yuv") +
        "'");
  Shell("ffmpeg -v error -y -i '" + Path("blurred.webm") + "' -f rawvideo -pix_fmt yuv420p '" +
        Path("out.yuv") + "'");
  std::string in = ReadWholeFile(Path("in.yuv"));
  std::string out = ReadWholeFile(Path("out.yuv"));
  size_t frameBytes = exchange::I420FrameBytes(kWidth, kHeight);
  ASSERT_EQ(in.size(), kFrames * frameBytes);
  ASSERT_EQ(out.size(), kFrames * frameBytes);
  const Box background{440, 20, 620, 280};
  for (int i = 0; i < kFrames; i += 5) {
    const uint8_t* before = reinterpret_cast<const uint8_t*>(in.data()) + i * frameBytes;
    const uint8_t* after = reinterpret_cast<const uint8_t*>(out.data()) + i * frameBytes;
    EXPECT_LT(DetailEnergy(after, kWidth, background),
              0.3 * DetailEnergy(before, kWidth, background))
        << "frame " << i;
  }
}

// A home that is not a folder: the default log folder cannot be made, by any user. gst-launch
// shows the warning, and the frames are blurred all the same.
TEST_F(Pipelines, HomeWhereNoLogFolderCanBeMadeStillGivesBlurredVideo) {
  constexpr int kFrames = 5;
  constexpr int kSide = 320;
  std::string home = Path("home");
  ASSERT_TRUE(test_support::WriteWholeFile(home, "not a folder"));
  std::vector<std::string> environment;
  for (const std::string& entry : environment_) {
    if (entry.rfind("HOME=", 0) != 0) environment.push_back(entry);
  }
  environment.push_back("HOME=" + home);
  environment_ = environment;
  const std::string caps = "video/x-raw,format=I420,width=320,height=320";
  const std::vector<std::string> source = AstronautStill(caps, kFrames);
  std::vector<std::string> blurred = source;
  blurred.insert(blurred.end(), {"!", "blurworker", "blur=true", "!", "filesink",
                                 "location=" + Path("blurred.yuv")});
  std::string output;
  ASSERT_EQ(Launch(blurred, &output, {}, false), 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("Cannot use the blur worker's log directory " + home +
                                           "/.local/state/blur: Not a directory; the worker runs "
                                           "without a log"));
  std::vector<std::string> plain = source;
  plain.insert(plain.end(), {"!", "filesink", "location=" + Path("plain.yuv")});
  ASSERT_EQ(Launch(plain, &output), 0) << output;

  size_t frameBytes = exchange::I420FrameBytes(kSide, kSide);
  std::string picture = ReadWholeFile(Path("plain.yuv"));
  std::string out = ReadWholeFile(Path("blurred.yuv"));
  ASSERT_EQ(picture.size(), kFrames * frameBytes);
  ASSERT_EQ(out.size(), kFrames * frameBytes);
  const Box background{220, 20, 295, 130};
  double before = DetailEnergy(reinterpret_cast<const uint8_t*>(picture.data()), kSide, background);
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(out.data()) + i * frameBytes;
    EXPECT_LT(DetailEnergy(frame, kSide, background), 0.3 * before) << "frame " << i;
  }
}

// A session bus, pipewire and wireplumber of the test's own in a private runtime folder; the
// element's output published as a camera node; a second gst-launch reading frames from it.
TEST_F(Pipelines, PipeWireCameraNodeIsReadByAnotherProcess) {
  constexpr int kFrames = 10;
  constexpr int kSide = 320;
  std::string runtime = Path("run");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> session = environment_;
  session.push_back("XDG_RUNTIME_DIR=" + runtime);
  session.push_back("PIPEWIRE_RUNTIME_DIR=" + runtime);
  session.push_back("XDG_CONFIG_HOME=" + Path("config"));
  session.push_back("XDG_STATE_HOME=" + Path("state"));
  std::string busAddress = "unix:path=" + runtime + "/bus";
  session.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);

  ChildProcess bus, pipewire, wireplumber, camera, consumer;
  ASSERT_TRUE(
      bus.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
                session, Path("dbus.txt")));
  ASSERT_TRUE(WaitUntil([&] { return access((runtime + "/bus").c_str(), F_OK) == 0; }, 20000))
      << bus.Output();
  ASSERT_TRUE(pipewire.Start({"pipewire"}, session, Path("pipewire.txt")));
  ASSERT_TRUE(
      WaitUntil([&] { return access((runtime + "/pipewire-0").c_str(), F_OK) == 0; }, 20000))
      << pipewire.Output();
  ASSERT_TRUE(wireplumber.Start({"wireplumber"}, session, Path("wireplumber.txt")));
  std::string envPrefix = "env";
  for (const std::string& entry : session) envPrefix += " '" + entry + "'";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Shell(envPrefix + " pw-cli ls Client").find("WirePlumber") != std::string::npos;
      },
      20000))
      << wireplumber.Output();

  std::string caps = "video/x-raw,format=I420,width=" + std::to_string(kSide) +
                     ",height=" + std::to_string(kSide) + ",framerate=25/1";
  // pipewiresink 0.3.65 can crash in its copy of a frame when a consumer links at the moment
  // a frame arrives (gst_buffer_extract into a buffer it has not mapped yet; it happens with
  // any upstream whose buffers are not its own). That crash earns one more attempt, reported.
  const std::string kSinkCrash = "gst_buffer_extract: assertion 'dest != NULL' failed";
  std::vector<std::string> cameraCommand = {"gst-launch-1.0", "-q", kNoFaultHandler};
  for (const std::string& element : AstronautStill(caps, 0)) cameraCommand.push_back(element);
  cameraCommand.insert(cameraCommand.end(),
                       {"!", "blurworker", "blur=true", "log-dir=" + Path("logs"), "!",
                        "pipewiresink", "mode=provide",
                        "stream-properties=props,media.class=Video/Source,media.role=Camera,"
                        "node.name=blur-test-camera"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(camera.Start(cameraCommand, session, Path("camera.txt")));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Shell(envPrefix + " pw-cli ls Node").find("blur-test-camera") != std::string::npos;
        },
        20000))
        << camera.Output();
    ASSERT_TRUE(consumer.Start(
        {"gst-launch-1.0", "-q", kNoFaultHandler, "pipewiresrc", "target-object=blur-test-camera",
         "num-buffers=" + std::to_string(kFrames), "!", "videoconvert", "!",
         "video/x-raw,format=I420", "!", "filesink", "location=" + Path("received.yuv")},
        session, Path("consumer.txt")));
    WaitUntil([&] { return consumer.Ended() || camera.Ended(); }, 60000);
    if (consumer.Ended()) break;
    bool sinkCrashed = camera.Ended() && camera.Output().find(kSinkCrash) != std::string::npos;
    consumer.Stop(SIGKILL, 5000);
    camera.Stop(SIGINT, 10000);
    ASSERT_TRUE(sinkCrashed && attempt == 0) << "the consumer got no frames:\n"
                                             << consumer.Output() << "\nthe camera:\n"
                                             << camera.Output();
    std::fprintf(stderr, "pipewiresink crashed as a consumer linked; once more\n");
  }
  EXPECT_EQ(consumer.Wait(0), 0) << consumer.Output();

  camera.Stop(SIGINT, 10000);
  wireplumber.Stop(SIGTERM, 10000);
  pipewire.Stop(SIGTERM, 10000);
  bus.Stop(SIGTERM, 10000);

  std::string received = ReadWholeFile(Path("received.yuv"));
  size_t frameBytes = exchange::I420FrameBytes(kSide, kSide);
  ASSERT_EQ(received.size(), kFrames * frameBytes) << consumer.Output();
  // The same picture through the same scaling, without the element.
  std::string reference;
  ASSERT_EQ(Launch({"filesrc", "location=" + std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                    "!", "pngdec", "!", "videoconvert", "!", "videoscale", "!",
                    "video/x-raw,format=I420,width=320,height=320", "!", "filesink",
                    "location=" + Path("reference.yuv")},
                   &reference),
            0)
      << reference;
  std::string picture = ReadWholeFile(Path("reference.yuv"));
  ASSERT_EQ(picture.size(), frameBytes);
  const Box background{220, 20, 295, 130};
  double before = DetailEnergy(reinterpret_cast<const uint8_t*>(picture.data()), kSide, background);
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(received.data()) + i * frameBytes;
    EXPECT_LT(DetailEnergy(frame, kSide, background), 0.3 * before) << "frame " << i;
  }
}

}  // namespace
