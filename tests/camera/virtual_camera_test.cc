// scripts/virtual-camera.sh picks its output: a v4l2loopback device when the system lists one
// (here a stand-in folder of virtual video devices), else a PipeWire camera node. The pipeline
// it would run is read from its dry run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using test_support::CommandResult;
using test_support::RunShellCommand;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a fresh folder with two device listings: "none" is empty and "loopback" holds
// video7. The name "missing", used below, is deliberately not created, to stand for a system
// without the listing.
class VirtualCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ + "/none").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/loopback").c_str(), 0700), 0);
    // mkdir makes one level only, so the parent has to exist by now.
    ASSERT_EQ(mkdir((root_ + "/loopback/video7").c_str(), 0700), 0);
  }

  // The script's dry run with the given stand-in for the system's virtual video devices.
  CommandResult DryRun(const std::string& devices, const std::string& options) {
    // The assignment before the command sets the variable for this run alone. The quotes keep
    // paths with blanks whole, while `options` stays unquoted so that the shell splits it into
    // separate arguments.
    return RunShellCommand("BLUR_V4L2_LOOPBACK_SYSFS='" + root_ + "/" + devices +
                           "' '" BLUR_SOURCE_DIR "/scripts/virtual-camera.sh' --dry-run " +
                           options);
  }

  test_support::TemporaryFolder folder_;
  // Initialized from folder_, which must therefore be declared above it.
  const std::string root_ = folder_.path();
};

TEST_F(VirtualCamera, ChoosesItsOutput) {
  struct Case {
    const char* devices;
    const char* options;
    const char* sink;
    const char* said;
  };
  // The first three cases let the listing decide. The last two show that an explicit option wins
  // over it: a device where none is listed, and PipeWire where one is.
  const Case cases[] = {
      {"loopback", "", "v4l2sink device=/dev/video7", "v4l2loopback device /dev/video7"},
      {"none", "", "pipewiresink mode=provide", "PipeWire camera node \"blur-camera\""},
      {"missing", "", "pipewiresink mode=provide", "PipeWire camera node"},
      {"none", "--device /dev/video9", "v4l2sink device=/dev/video9", "/dev/video9"},
      {"loopback", "--pipewire --name call-camera", "node.name=call-camera",
       "PipeWire camera node \"call-camera\""},
  };
  for (const Case& test : cases) {
    CommandResult run = DryRun(test.devices, test.options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, AllOf(HasSubstr(test.sink), HasSubstr(test.said)))
        << test.devices << " " << test.options;
  }
}

TEST_F(VirtualCamera, PipeWireNodeIsACamera) {
  CommandResult run = DryRun("none", "");
  EXPECT_THAT(run.output, AllOf(HasSubstr("media.class=Video/Source"),
                                HasSubstr("media.role=Camera"), Not(HasSubstr("v4l2sink"))));
}

TEST_F(VirtualCamera, EffectOptionsBecomeElementProperties) {
  CommandResult run =
      DryRun("loopback",
             "--camera /dev/video3 --size 640x480 --fps 15 --blur "
             "--beauty 50,30,20 --low-light --background " BLUR_SOURCE_DIR "/README.md");
  // A refused option would leave no pipeline to look at, so the test stops here and shows the
  // script's output.
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              AllOf(HasSubstr("v4l2src device=/dev/video3"),
                    HasSubstr("width=640,height=480,framerate=15/1"),
                    HasSubstr("blurworker blur=true beauty=50,30,20 low-light=true background=/"),
                    HasSubstr("format=YUY2")));
}

TEST_F(VirtualCamera, RefusesUnknownOptions) {
  for (const char* options : {"--sepia", "--size big", "--fps many"}) {
    // RunShellCommand reports -1 when the shell fails or is ended by a signal, so a script that
    // died that way does not count as a refusal.
    EXPECT_EQ(DryRun("none", options).status, 2) << options;
  }
}

}  // namespace
