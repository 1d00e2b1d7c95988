// The parts of blur-camera that need no running session: its command line, the names it makes
// from a camera's name, the settings file and the choice of a webcam's mode.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "camera/camera_name.h"
#include "camera/camera_options.h"
#include "camera/settings_file.h"
#include "camera/video_devices.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace {

using namespace camera;
using ::testing::HasSubstr;

// Puts the program's name in front, as main would get it, so a test lists just the arguments that
// follow. The vector is taken by value because of that insertion.
int Parse(std::vector<const char*> arguments, CameraOptions* options, std::string* error) {
  arguments.insert(arguments.begin(), "blur-camera");
  return ParseCameraOptions(static_cast<int>(arguments.size()),
                            const_cast<char**>(arguments.data()), options, error);
}

TEST(CameraOptions, RunTakesItsSourceSinkSizeAndEffects) {
  CameraOptions options;
  std::string error;
  // Values come in both forms, as the next word ("--fps", "15") and after an equals sign
  // ("--background=beach.jpg").
  ASSERT_EQ(Parse({"run", "--source", "/dev/video2", "--sink", "v4l2loopback:/dev/video9", "--name",
                   "call", "--size", "640x480", "--fps", "15", "--blur", "--beauty", "50,30,20",
                   "--low-light", "--background=beach.jpg"},
                  &options, &error),
            0)
      << error;
  EXPECT_EQ(options.command, Command::kRun);
  EXPECT_EQ(options.source, SourceKind::kWebcam);
  EXPECT_EQ(options.sourcePath, "/dev/video2");
  EXPECT_EQ(options.sink, SinkKind::kLoopback);
  EXPECT_EQ(options.loopbackDevice, "/dev/video9");
  EXPECT_EQ(options.name, "call");
  EXPECT_EQ(options.width, 640);
  EXPECT_EQ(options.height, 480);
  EXPECT_EQ(options.framesPerSecond, 15);
  EXPECT_EQ(options.effects.blur, 1);
  EXPECT_EQ(options.effects.lowLight, 1);
  EXPECT_EQ(options.effects.beauty, 1);
  EXPECT_EQ(options.effects.beautyLevels[1], 30);
  // The parser keeps the path as it was typed; it neither resolves it nor asks that the file
  // exist.
  EXPECT_EQ(options.effects.background, "beach.jpg");

  CameraOptions defaults;
  ASSERT_EQ(Parse({}, &defaults, &error), 0) << error;
  EXPECT_EQ(defaults.command, Command::kRun);
  EXPECT_EQ(defaults.source, SourceKind::kFirstWebcam);
  EXPECT_EQ(defaults.sink, SinkKind::kPipeWire);
  EXPECT_EQ(defaults.name, "blur-camera");
  EXPECT_EQ(defaults.width, 1280);
  EXPECT_EQ(defaults.height, 720);
  EXPECT_EQ(defaults.framesPerSecond, 30);
  // An effect the command line does not mention is -1, and one it turns on is 1, so a caller can
  // tell "not said" from a choice.
  EXPECT_EQ(defaults.effects.blur, -1);

  CameraOptions file;
  ASSERT_EQ(Parse({"--source", "clip.webm"}, &file, &error), 0) << error;
  EXPECT_EQ(file.source, SourceKind::kFile);
  CameraOptions pattern;
  // The word "test" is taken for the pattern, where "clip.webm" above is taken for a file.
  ASSERT_EQ(Parse({"--source", "test"}, &pattern, &error), 0) << error;
  EXPECT_EQ(pattern.source, SourceKind::kTestPattern);
}

TEST(CameraOptions, SetTakesSettingsInTheGrammarOfBlurHost) {
  CameraOptions options;
  std::string error;
  // Options such as --name may stand before the command, and the words after `set` are kept as
  // they are, in their order.
  ASSERT_EQ(Parse({"--name", "call", "set", "blur=on", "background=/a,b.png", "beauty=1,2,3",
                   "low-light=off"},
                  &options, &error),
            0)
      << error;
  EXPECT_EQ(options.command, Command::kSet);
  EXPECT_EQ(options.name, "call");
  EXPECT_THAT(options.settings, ::testing::ElementsAre("blur=on", "background=/a,b.png",
                                                       "beauty=1,2,3", "low-light=off"));
  // The settings gather in one change that is applied once at the end, which lets a caller drop
  // the whole list if a later one is bad.
  EffectsChange change;
  for (const std::string& setting : options.settings) {
    ASSERT_EQ(ParseEffectSetting(setting, &change, &error), 0) << setting << ": " << error;
  }
  CameraEffects effects;
  // Starts as true because the default is false: otherwise "low-light=off" would pass without
  // having done anything.
  effects.lowLight = true;
  ApplyEffectsChange(change, &effects);
  EXPECT_TRUE(effects.blur);
  EXPECT_EQ(effects.background, "/a,b.png");  // a comma in a path is the path's
  EXPECT_TRUE(effects.beauty);
  EXPECT_EQ(effects.beautyLevels[2], 3);
  EXPECT_FALSE(effects.lowLight);
}

TEST(CameraOptions, BadCommandLinesAreRefusedInOneLine) {
  struct Case {
    std::vector<const char*> arguments;
    const char* said;
  };
  // Many cases sit just past a limit: a level of 101 where 100 is the highest, a rate of 0, a
  // width of 1. "030" is refused for its leading zero, and the byte 0xff cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {{"--size", "1280"}, "--size takes WxH"},
      {{"--size", "1x720"}, "--size takes WxH"},
      {{"--size", "9000x720"}, "--size takes WxH"},
      {{"--fps", "0"}, "--fps takes a number"},
      {{"--fps", "030"}, "--fps takes a number"},
      {{"--sink", "screen"}, "--sink takes pipewire or v4l2loopback"},
      {{"--sink", "v4l2loopback:"}, "--sink takes"},
      {{"--source", ""}, "--source needs"},
      {{"--beauty", "1,2"}, "--beauty:"},
      {{"--beauty", "1,2,101"}, "--beauty:"},
      {{"--name", ""}, "--name: a camera name has 1 to 64 bytes"},
      {{"--name", "a[b]"}, "square brackets"},
      {{"--name", "a\nb"}, "control characters"},
      {{"--name", "\xff"}, "not UTF-8"},
      {{"--sepia"}, "unknown option --sepia"},
      {{"play"}, "unknown command"},
      {{"set"}, "set needs a SETTING"},
      {{"set", "blur=maybe"}, "cannot use the setting \"blur=maybe\""},
      {{"set", "size=640x480"}, "cannot use the setting \"size=640x480\""},
      {{"set", "beauty=1,2"}, "face beauty takes three levels"},
      {{"set", "background="}, "cannot use the setting"},
      {{"status", "--blur"}, "--blur is an option of run"},
      {{"--fps"}, "--fps needs a value"},
  };
  for (const Case& test : cases) {
    // Fresh for each case, so that neither an option nor an error text is left over from the case
    // before.
    CameraOptions options;
    std::string error;
    EXPECT_EQ(Parse(test.arguments, &options, &error), -1) << test.said;
    EXPECT_THAT(error, HasSubstr(test.said));
    // This matters most for the name "a\nb": the message must not repeat the line break it
    // complains about.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(CameraNames, EveryNameMakesAValidBusNameAndObjectPathOfItsOwn) {
  // Names that are hard to escape: a leading digit, an underscore followed by hex digits, dots, a
  // space, letters of several bytes, and the longest name. With 64 dots, each written as three
  // characters, the bus name has 16 + 192 = 208 characters, below D-Bus's limit of 255.
  std::vector<std::string> names = {
      "blur-camera", "0",   "a",       "_61",
      "a.b",         "a b", "Ünïcode", std::string(kMaxCameraNameBytes, '.')};
  // A fixed seed gives the same names in each run, so a failure can be repeated.
  std::mt19937 random(21);
  for (int i = 0; i < 200; ++i) {
    std::string name;
    size_t length = 1 + random() % kMaxCameraNameBytes;
    // 0x20 plus 0 to 0x5e covers 0x20 to 0x7e, the printable ASCII characters from space to tilde.
    for (size_t j = 0; j < length; ++j) name += static_cast<char>(0x20 + random() % 0x5f);
    names.push_back(name);
  }
  std::vector<std::string> busNames;
  for (const std::string& name : names) {
    // The random names may contain square brackets, which a camera's name may not have, so those
    // are passed over.
    if (!CheckCameraName(name).empty()) continue;
    EXPECT_TRUE(g_dbus_is_name(CameraBusName(name).c_str())) << name;
    // Unique names, which start with a colon, are given out by the bus itself and cannot be owned
    // by request.
    EXPECT_FALSE(g_dbus_is_unique_name(CameraBusName(name).c_str())) << name;
    EXPECT_TRUE(g_variant_is_object_path(CameraObjectPath(name).c_str())) << name;
    busNames.push_back(CameraBusName(name));
  }
  // Different names never share a bus name ("_61" is not "a").
  std::sort(busNames.begin(), busNames.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // std::unique compares neighbours only, which is why the bus names are sorted first. It returns
  // the end just when no two are equal.
  EXPECT_EQ(std::unique(busNames.begin(), busNames.end()), busNames.end());
  // The hyphen is byte 0x2d and becomes "_2d". In the next check the digit 0 is byte 0x30, escaped
  // because it comes first.
  EXPECT_EQ(CameraBusName("blur-camera"), "org.blur.Camera.blur_2dcamera");
  EXPECT_EQ(CameraObjectPath("0"), "/org/blur/Camera/_30");
}

// The settings file lives in a folder of this test process: GLib reads XDG_CONFIG_HOME once.
class SettingsFile : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so the variable is set before these tests make GLib
  // look up the folder. The folder is shared by the suite, since a new one for each test would go
  // unseen.
  static void SetUpTestSuite() {
    folder_ = new test_support::TemporaryFolder();
    setenv("XDG_CONFIG_HOME", (folder_->path() + "/config").c_str(), 1);
    // Made in advance because a test writes the settings file directly, without the saving code.
    g_mkdir_with_parents((folder_->path() + "/config/blur").c_str(), 0700);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static test_support::TemporaryFolder* folder_;
};
test_support::TemporaryFolder* SettingsFile::folder_ = nullptr;

TEST_F(SettingsFile, KeepsEachCamerasSettingsApart) {
  // Checked first: if GLib had looked up its folder earlier, the saves below would go to the
  // settings of the person running the tests.
  EXPECT_EQ(SettingsFilePath(), folder_->path() + "/config/blur/camera.conf");
  CameraEffects none, read;
  std::string error;
  // A missing file is no error: the result is 0 and the effects stay at their defaults.
  ASSERT_EQ(LoadCameraEffects("call", &read, &error), 0) << "no file yet: " << error;
  EXPECT_TRUE(read == none);

  CameraEffects call;
  call.blur = true;
  // A space and square brackets in the value, since brackets also mark the groups of the file and
  // must not be mistaken for one.
  call.background = "/pictures/beach [1].jpg";
  call.beauty = true;
  call.beautyLevels[0] = 40;
  // 0 and 100 are the ends of the range of levels, and both must come back unchanged.
  call.beautyLevels[1] = 0;
  call.beautyLevels[2] = 100;
  CameraEffects other;
  other.lowLight = true;
  ASSERT_EQ(SaveCameraEffects("call", call, &error), 0) << error;
  // The second save has to read the file and keep the first camera's group; the load that follows
  // would otherwise find defaults.
  ASSERT_EQ(SaveCameraEffects("other camera", other, &error), 0) << error;
  ASSERT_EQ(LoadCameraEffects("call", &read, &error), 0) << error;
  EXPECT_TRUE(read == call);
  CameraEffects readOther;
  ASSERT_EQ(LoadCameraEffects("other camera", &readOther, &error), 0) << error;
  EXPECT_TRUE(readOther == other);
  // Saved again with face beauty off: the levels stay out of it.
  call.beauty = false;
  // The struct still holds 40, 0 and 100, but the file says just "beauty=off", so the levels are
  // not kept while beauty is off.
  ASSERT_EQ(SaveCameraEffects("call", call, &error), 0) << error;
  std::string text = test_support::ReadWholeFile(SettingsFilePath());
  EXPECT_THAT(text, HasSubstr("[call]\nblur=on\nbackground=/pictures/beach [1].jpg\n"
                              "beauty=off\nlow-light=off\n"));
  EXPECT_THAT(text, HasSubstr("[other camera]\n"));
}

// Loading goes on after a bad value: low-light stands behind the bad beauty line and is still
// read. The result is -1 all the same, so a caller can warn and use what was good.
TEST_F(SettingsFile, ABadValueIsSaidAndTheGoodOnesStay) {
  ASSERT_TRUE(test_support::WriteWholeFile(SettingsFilePath(),
                                           "[cam]\nblur=on\nbeauty=1,2\nlow-light=on\n"));
  CameraEffects read;
  std::string error;
  EXPECT_EQ(LoadCameraEffects("cam", &read, &error), -1);
  EXPECT_THAT(error, HasSubstr("camera \"cam\": face beauty takes three levels"));
  EXPECT_TRUE(read.blur);
  EXPECT_FALSE(read.beauty);
  EXPECT_TRUE(read.lowLight);
  // Here the file as a whole cannot be parsed, as the text stands in no group, so the error is
  // about the file and not about one camera.
  ASSERT_TRUE(test_support::WriteWholeFile(SettingsFilePath(), "not a key file\n"));
  EXPECT_EQ(LoadCameraEffects("cam", &read, &error), -1);
  EXPECT_THAT(error, HasSubstr("cannot read the settings file"));
}

// Gives back one reference to the caps. A unique_ptr does not call its deleter for null, so a null
// from PickWebcamMode can be held as well.
struct CapsFree {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using Caps = std::unique_ptr<GstCaps, CapsFree>;

// Modes as a webcam lists them: raw YUY2 slow at large sizes, MJPEG fast.
TEST(WebcamModes, TheModeThatReachesTheRateAtTheNearestSizeWins) {
  // GStreamer must be initialised before caps are parsed. Calling it again in the same process
  // does no harm.
  gst_init(nullptr, nullptr);
  const char* kWebcam =
      "video/x-raw,format=YUY2,width=1280,height=720,framerate={10/1,5/1};"
      "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1};"
      "image/jpeg,width=1920,height=1080,framerate=30/1;"
      "image/jpeg,width=1280,height=720,framerate={30/1,15/1};"
      "video/x-h264,width=1280,height=720,framerate=30/1";
  struct Case {
    const char* offered;
    int width, height, rate;
    const char* picked;
  };
  // At 1280x720 the raw mode reaches 10 frames a second, so asking for 30 picks MJPEG and asking
  // for 10 picks raw. Where the webcam offers ranges, the answer is a fixed size and rate taken
  // from within them.
  const Case cases[] = {
      {kWebcam, 1280, 720, 30,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1"},
      {kWebcam, 1280, 720, 10,
       "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, "
       "framerate=(fraction)10/1"},
      {kWebcam, 640, 480, 30,
       "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, "
       "framerate=(fraction)30/1"},
      {"video/x-raw,format=YUY2,width=[160,1920],height=[120,1080],framerate=[1/1,60/1]", 1280, 720,
       30,
       "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, "
       "framerate=(fraction)30/1"},
      // Nothing reaches 60: the nearest rate, at the size asked.
      {kWebcam, 1280, 720, 60,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1"},
  };
  for (const Case& test : cases) {
    Caps offered(gst_caps_from_string(test.offered));
    ASSERT_NE(offered, nullptr);
    // The picked caps belong to the caller, so they are held in a Caps of their own, apart from
    // the offered ones.
    Caps picked(PickWebcamMode(offered.get(), test.width, test.height, test.rate));
    ASSERT_NE(picked, nullptr);
    gchar* text = gst_caps_to_string(picked.get());
    EXPECT_EQ(std::string(text), test.picked)
        << test.width << "x" << test.height << "@" << test.rate;
    g_free(text);
  }
  Caps encodedOnly(gst_caps_from_string("video/x-h264,width=1280,height=720,framerate=30/1"));
  // H.264 is not picked even when it is all there is; the null tells the caller that no mode can
  // be used.
  EXPECT_EQ(PickWebcamMode(encodedOnly.get(), 1280, 720, 30), nullptr);
}

TEST(VideoDevices, LoopbackDevicesAreFoundWhereTheSystemListsThem) {
  test_support::TemporaryFolder folder;
  setenv("BLUR_V4L2_LOOPBACK_SYSFS", folder.path().c_str(), 1);
  // An empty folder gives an empty name, not an error.
  EXPECT_EQ(FirstLoopbackDevice(), "");
  // By number 7 comes before 12, though as text "video12" sorts before "video7". The other two
  // names must be passed over: one has no number, the other is no video device.
  for (const char* name : {"video12", "video7", "videoX", "media0"}) {
    ASSERT_TRUE(test_support::WriteWholeFile(folder.File(name), ""));
  }
  EXPECT_EQ(FirstLoopbackDevice(), "/dev/video7");
  // The variable belongs to the whole process, so it is removed before another test could look
  // into a folder that is gone.
  unsetenv("BLUR_V4L2_LOOPBACK_SYSFS");
}

}  // namespace
