// blurworker in real pipelines run by gst-launch-1.0 as users run it: a clip made by ffmpeg
// decoded, processed and encoded to a file; and a PipeWire camera node in user space, read
// back by a separate consumer. Each test starts the processes it needs and stops them all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "gst/testing/luma_detail.h"
#include "testing/files.h"
#include "testing/media_session.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using Frame = std::vector<uint8_t>;
using blurgst::testing::Box;
using blurgst::testing::DetailEnergy;
using test_support::ChildProcess;
using test_support::ReadWholeFile;
using test_support::WaitUntil;

// gst-launch-1.0 catches a crash and then waits for a debugger forever: this makes a crash end
// the process, so that a test sees it.
constexpr char kNoFaultHandler[] = "--no-fault";
// pipewiresink 0.3.65 can crash in its copy of a frame when a consumer links at the moment a
// frame arrives (gst_buffer_extract into a buffer it has not mapped yet; it happens with any
// upstream whose buffers are not its own). That crash earns one more attempt, reported.
constexpr char kSinkCrash[] = "gst_buffer_extract: assertion 'dest != NULL' failed";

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

// The elements that play the clip `file` as raw video.
std::vector<std::string> DecodedClip(const std::string& file) {
  return {"filesrc", "location=" + file, "!", "decodebin", "!", "videoconvert"};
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
    if (!launch.Start(arguments, environment)) return -1;
    int code = launch.Wait(120000);
    *output = launch.Output();
    return code;
  }

  // A session bus, pipewire and wireplumber of the test's own in a private runtime folder;
  // `session_` is the environment of their clients.
  void StartPipeWire() {
    std::vector<std::string> environment = environment_;
    environment.push_back("XDG_CONFIG_HOME=" + Path("config"));
    environment.push_back("XDG_STATE_HOME=" + Path("state"));
    std::string error;
    ASSERT_TRUE(media_.Start(root_, environment, &error)) << error;
    session_ = media_.environment();
  }
  void StopPipeWire() { media_.Stop(); }
  bool NodeListed(const std::string& name, int timeoutMilliseconds = 0) {
    return media_.WaitForNode(name, timeoutMilliseconds);
  }

  // Starts `launch` as `camera`, a pipeline that publishes the camera node `node`, and once
  // `published` (which asserts that the node may be linked now) a second gst-launch as
  // `consumer` that reads `frames` frames of it into received.yuv. pipewiresink's crash as the
  // consumer links earns one more attempt. The camera is left running.
  void ReadCameraNode(const std::vector<std::string>& launch, const std::string& node, int frames,
                      const std::function<void()>& published, ChildProcess* camera,
                      ChildProcess* consumer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ASSERT_TRUE(camera->Start(launch, session_));
      published();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(consumer->Start(
          {"gst-launch-1.0", "-q", kNoFaultHandler, "pipewiresrc", "target-object=" + node,
           "num-buffers=" + std::to_string(frames), "!", "videoconvert", "!",
           "video/x-raw,format=I420", "!", "filesink", "location=" + Path("received.yuv")},
          session_));
      WaitUntil([&] { return consumer->Ended() || camera->Ended(); }, 60000);
      if (consumer->Ended()) break;
      bool sinkCrashed = camera->Ended() && camera->Output().find(kSinkCrash) != std::string::npos;
      consumer->Stop(SIGKILL, 5000);
      camera->Stop(SIGINT, 10000);
      ASSERT_TRUE(sinkCrashed && attempt == 0) << "the consumer got no frames:\n"
                                               << consumer->Output() << "\nthe camera:\n"
                                               << camera->Output();
      std::fprintf(stderr, "pipewiresink crashed as a consumer linked; once more\n");
    }
    EXPECT_EQ(consumer->Wait(0), 0) << consumer->Output();
  }

  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
  std::vector<std::string> environment_;
  std::vector<std::string> session_;
  test_support::MediaSession media_;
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
  std::vector<std::string> pipeline = DecodedClip(clip);
  pipeline.insert(pipeline.end(),
                  {"!", "blurworker", "blur=true", "log-dir=" + Path("logs"), "!", "videoconvert",
                   "!", "vp8enc", "deadline=1", "target-bitrate=4000000", "!", "webmmux", "!",
                   "filesink", "location=" + Path("blurred.webm")});
  std::string output;
  int code = Launch(pipeline, &output);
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

// What gst-inspect-1.0 shows of the plugin, and what its binaries hold: the licence and the
// project's homepage; no folder of the tree they were built in (debug information, library
// paths, the sources' names in messages).
TEST_F(Pipelines, PluginDeclaresItsLicenceAndOriginAndNamesNoBuildFolder) {
  std::string inspect = "env";
  for (const std::string& entry : environment_) inspect += " '" + entry + "'";
  test_support::CommandResult shown =
      test_support::RunShellCommand(inspect + " gst-inspect-1.0 blurworker");
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_THAT(shown.output, ::testing::ContainsRegex("License +MIT/X11"));
  EXPECT_THAT(shown.output, ::testing::ContainsRegex("Origin URL +" BLUR_HOMEPAGE));
  for (const char* binary : {BLUR_PLUGIN, BLUR_WORKER}) {
    test_support::CommandResult strings =
        test_support::RunShellCommand("strings -a '" + std::string(binary) + "'");
    ASSERT_EQ(strings.status, 0) << strings.output;
    EXPECT_THAT(strings.output, ::testing::Not(::testing::HasSubstr(BLUR_SOURCE_DIR))) << binary;
  }
}

// A session bus, pipewire and wireplumber of the test's own in a private runtime folder; the
// element's output published as a camera node; a second gst-launch reading frames from it.
TEST_F(Pipelines, PipeWireCameraNodeIsReadByAnotherProcess) {
  constexpr int kFrames = 10;
  constexpr int kSide = 320;
  StartPipeWire();
  if (HasFatalFailure()) return;
  ChildProcess camera, consumer;

  std::string caps = "video/x-raw,format=I420,width=" + std::to_string(kSide) +
                     ",height=" + std::to_string(kSide) + ",framerate=25/1";
  ReadCameraNode(
      {"gst-launch-1.0",
       "-q",
       kNoFaultHandler,
       "filesrc",
       "location=" + std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
       "!",
       "pngdec",
       "!",
       "imagefreeze",
       "!",
       "videoconvert",
       "!",
       "videoscale",
       "!",
       caps,
       "!",
       "blurworker",
       "blur=true",
       "log-dir=" + Path("logs"),
       "!",
       "pipewiresink",
       "mode=provide",
       "stream-properties=props,media.class=Video/Source,media.role=Camera,"
       "node.name=blur-test-camera"},
      "blur-test-camera", kFrames,
      [&] { ASSERT_TRUE(NodeListed("blur-test-camera", 20000)) << camera.Output(); }, &camera,
      &consumer);
  if (HasFatalFailure()) return;

  camera.Stop(SIGINT, 10000);
  StopPipeWire();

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

// A camera fed from a file, as people make one: a clip made by a real encoder, decoded by the
// decoder GStreamer picks for it, blurred and published; its viewer joins once eight seconds of
// the clip have left the element (the stream's own clock, as the camera plays it in real time),
// and reads blurred frames. avdec_h264 keeps many of the buffers it decodes into.
struct FileCamera {
  const char* name;
  const char* file;     // its container, by name
  const char* decoder;  // the element decodebin picks
  // The shell command that encodes `seconds` of the portrait into `clip`, 640x360 at 15 fps.
  std::string (*encode)(const std::string& clip, int seconds);
  int framesInFlight;  // 0: the element's default
};

constexpr char kLibav[] = "avdec_h264";  // gstreamer1.0-libav
constexpr char kVpx[] = "vp8dec";        // gstreamer1.0-plugins-good
constexpr char kJpeg[] = "jpegdec";      // gstreamer1.0-plugins-good

void PrintTo(const FileCamera& camera, std::ostream* out) { *out << camera.name; }

std::string Portrait() { return std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png"; }

// 640x360, a height that is not a whole number of 16-line blocks, as with many clips: the
// portrait scaled to 700x700 and cut.
std::string EncodeWithFfmpeg(const std::string& options, const std::string& clip, int seconds) {
  return "ffmpeg -v error -y -loop 1 -framerate 15 -i '" + Portrait() + "' -t " +
         std::to_string(seconds) + " -vf scale=700:700,crop=640:360:30:15 " + options + " '" +
         clip + "'";
}

std::string EncodeH264(const std::string& clip, int seconds) {
  return EncodeWithFfmpeg("-c:v libx264 -pix_fmt yuv420p", clip, seconds);
}

std::string EncodeMjpeg(const std::string& clip, int seconds) {
  return EncodeWithFfmpeg("-c:v mjpeg -q:v 5", clip, seconds);
}

// GStreamer's VP8 encoder: ffmpeg's takes minutes over a still picture.
std::string EncodeVp8(const std::string& clip, int seconds) {
  return "gst-launch-1.0 -q filesrc location='" + Portrait() +
         "' ! pngdec ! imagefreeze num-buffers=" + std::to_string(15 * seconds) +
         " ! videoconvert ! videoscale ! video/x-raw,format=I420,width=700,height=700,"
         "framerate=15/1 ! videocrop left=30 right=30 top=15 bottom=325 ! vp8enc deadline=1 ! "
         "webmmux ! filesink location='" +
         clip + "'";
}

class FileCameraWithLateViewer : public Pipelines,
                                 public ::testing::WithParamInterface<FileCamera> {};

TEST_P(FileCameraWithLateViewer, ReadsBlurredFrames) {
  constexpr int kFrames = 10;
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  // Long enough that the clip is still playing when the viewer has linked, however slowly.
  constexpr int kClipSeconds = 60;
  const FileCamera& camera = GetParam();
  std::string clip = Path(camera.file);
  ASSERT_EQ(test_support::RunShellCommand("gst-inspect-1.0 --exists " + std::string(camera.decoder))
                .status,
            0)
      << "no " << camera.decoder << " here; scripts/setup.sh installs the decoders' packages";
  std::string made = Shell(camera.encode(clip, kClipSeconds));
  ASSERT_EQ(made, "");
  StartPipeWire();
  if (HasFatalFailure()) return;

  std::vector<std::string> launch = {"gst-launch-1.0", "-v", kNoFaultHandler};
  const std::vector<std::string> decoded = DecodedClip(clip);
  launch.insert(launch.end(), decoded.begin(), decoded.end());
  launch.insert(launch.end(), {"!", "video/x-raw,format=I420", "!", "blurworker", "blur=true",
                               "log-dir=" + Path("logs")});
  if (camera.framesInFlight > 0) {
    launch.push_back("frames-in-flight=" + std::to_string(camera.framesInFlight));
  }
  // identity tells (gst-launch -v prints its last message) each frame that left the element.
  launch.insert(launch.end(), {"!", "identity", "silent=false", "!", "pipewiresink", "mode=provide",
                               "stream-properties=props,media.class=Video/Source,"
                               "media.role=Camera,node.name=blur-file-camera"});
  const std::string kEightSecondsOut = "pts: 0:00:08.";
  ChildProcess source, viewer;
  ReadCameraNode(
      launch, "blur-file-camera", kFrames,
      [&] {
        ASSERT_TRUE(WaitUntil(
            [&] {
              return source.Ended() || source.Output().find(kEightSecondsOut) != std::string::npos;
            },
            120000))
            << "eight seconds of the clip never left the element:\n"
            << source.Output();
        ASSERT_FALSE(source.Ended()) << source.Output();
        ASSERT_TRUE(NodeListed("blur-file-camera")) << source.Output();
      },
      &source, &viewer);
  if (HasFatalFailure()) return;
  source.Stop(SIGINT, 10000);
  StopPipeWire();
  // Neither a stall nor anything else the element had to say.
  EXPECT_THAT(source.Output(), ::testing::Not(::testing::HasSubstr("WARNING")));
  EXPECT_THAT(source.Output(), ::testing::Not(::testing::HasSubstr("ERROR")));

  std::string received = ReadWholeFile(Path("received.yuv"));
  size_t frameBytes = exchange::I420FrameBytes(kWidth, kHeight);
  ASSERT_EQ(received.size(), kFrames * frameBytes) << viewer.Output();
  // The clip's own first frame is the picture before the blur.
  Shell("ffmpeg -v error -y -i '" + clip + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" +
        Path("first.yuv") + "'");
  std::string picture = ReadWholeFile(Path("first.yuv"));
  ASSERT_EQ(picture.size(), frameBytes);
  const Box background{440, 20, 620, 280};
  double before =
      DetailEnergy(reinterpret_cast<const uint8_t*>(picture.data()), kWidth, background);
  for (int i = 0; i < kFrames; ++i) {
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(received.data()) + i * frameBytes;
    EXPECT_LT(DetailEnergy(frame, kWidth, background), 0.3 * before) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, FileCameraWithLateViewer,
    ::testing::Values(FileCamera{"H264", "clip.mp4", kLibav, EncodeH264, 0},
                      FileCamera{"H264OneInFlight", "clip.mp4", kLibav, EncodeH264, 1},
                      FileCamera{"VP8", "clip.webm", kVpx, EncodeVp8, 0},
                      FileCamera{"VP8OneInFlight", "clip.webm", kVpx, EncodeVp8, 1},
                      FileCamera{"MJPEG", "clip.avi", kJpeg, EncodeMjpeg, 0},
                      FileCamera{"MJPEGOneInFlight", "clip.avi", kJpeg, EncodeMjpeg, 1}),
    [](const ::testing::TestParamInfo<FileCamera>& info) { return std::string(info.param.name); });

}  // namespace
