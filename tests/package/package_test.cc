// The Debian package as dpkg unpacks it, into a fresh root: its dependencies are Debian
// packages that are installed here, and blur-host, gst-inspect-1.0 and a pipeline run from the
// unpacked tree, the worker and the models found from where the package put them. The
// package's path comes in BLUR_PACKAGE (scripts/test.sh builds it with scripts/package.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/media_session.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using test_support::CommandResult;
using test_support::RunShellCommand;
using ::testing::HasSubstr;
using ::testing::Not;

// The package names of a Depends field, alternatives included.
std::vector<std::string> DependencyNames(const std::string& field) {
  // "a (>= 1), b | c" splits at the comma into two entries and the second at the bar into two
  // alternatives, which gives a, b, c.
  std::vector<std::string> names;
  std::string entry;
  std::istringstream entries(field);
  while (std::getline(entries, entry, ',')) {
    std::istringstream alternatives(entry);
    std::string alternative;
    while (std::getline(alternatives, alternative, '|')) {
      std::istringstream words(alternative);
      std::string name;
      // Reading one word skips the blank after a comma and the field's final line break, and drops
      // a version constraint such as "(>= 1)". An entry with nothing but blanks adds no name.
      if (words >> name) names.push_back(name);
    }
  }
  return names;
}

// `dpkg -x` only extracts the files: nothing is registered with dpkg and no maintainer script
// runs. The tests share this one unpacked root and reach its programs through `root_`,
// `libraryDirectory_` and `environment_`, which depend on each other in that order.
class UnpackedPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* package = getenv("BLUR_PACKAGE");
    // Checked before the assignment below, since a std::string must not be made from a null
    // pointer.
    ASSERT_NE(package, nullptr) << "BLUR_PACKAGE names no package; scripts/test.sh sets it";
    package_ = package;
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    root_ = folder_->path();
    CommandResult unpacked = RunShellCommand("dpkg -x '" + package_ + "' '" + root_ + "/root'");
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    CommandResult libdir =
        RunShellCommand("dirname $(find '" + root_ + "/root' -name liborxmemory_shared.so)");
    // The status is that of dirname, not of find. If find prints nothing, dirname has no operand
    // and fails, so a package without the library stops here.
    ASSERT_EQ(libdir.status, 0) << libdir.output;
    // Cuts the line break that would otherwise end up inside the quoted paths, and keeps the first
    // folder if there are several.
    libraryDirectory_ = libdir.output.substr(0, libdir.output.find('\n'));
    // Only the loader's search path stands in for the installed system: the package's
    // libraries go to the system library folder, which this root is not.
    environment_ = "env LD_LIBRARY_PATH='" + libraryDirectory_ +
                   "' GST_PLUGIN_SYSTEM_PATH= " + "GST_PLUGIN_PATH='" + libraryDirectory_ +
                   "/gstreamer-1.0:/usr/lib/" + "x86_64-linux-gnu/gstreamer-1.0' GST_REGISTRY='" +
                   root_ + "/registry.bin' " + "BLUR_EXCHANGE_DIR='" + root_ +
                   "/channels' XDG_STATE_HOME='" + root_ + "/state' ";
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::string package_;
  static std::unique_ptr<test_support::TemporaryFolder> folder_;
  static std::string root_;
  static std::string libraryDirectory_;
  // Ends in a blank, so a test puts it straight in front of a command. The package's plugin folder
  // is listed before the system's, and GStreamer's registry lies inside the test's root, so the
  // run neither reads nor changes the user's plugin cache.
  static std::string environment_;
};

std::string UnpackedPackage::package_;
std::unique_ptr<test_support::TemporaryFolder> UnpackedPackage::folder_;
std::string UnpackedPackage::root_;
std::string UnpackedPackage::libraryDirectory_;
std::string UnpackedPackage::environment_;

// Reads the Depends field from the package file itself and compares names only, without versions.
// The first check is a superset, so the package may depend on more than the listed libraries.
TEST_F(UnpackedPackage, DependsOnInstalledDebianPackages) {
  CommandResult depends = RunShellCommand("dpkg-deb -f '" + package_ + "' Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  std::vector<std::string> names = DependencyNames(depends.output);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"libgstreamer1.0-0", "libgstreamer-plugins-base1.0-0",
                                              "libyuv0", "libpng16-16", "libjpeg62-turbo"}));
#if BLUR_XNNPACK_INSIDE
  // With XNNPACK built in, a dependency on its runtime packages would ask users to install
  // libraries that the binaries do not need.
  for (const char* runtime : {"libxnnpack0", "libpthreadpool0", "libcpuinfo0"}) {
    EXPECT_THAT(names, Not(::testing::Contains(runtime)));
  }
#else
  EXPECT_THAT(names, ::testing::Contains("libxnnpack0"));
#endif
  for (const std::string& name : names) {
    // The single quotes keep the shell from expanding `${Status}`, which is for dpkg-query to fill
    // in. Alternatives are in the list too, so for "a | b" both have to be installed here.
    CommandResult status = RunShellCommand("dpkg-query -W -f='${Status}' '" + name + "'");
    EXPECT_THAT(status.output, HasSubstr("install ok installed")) << name;
  }
}

// `-s` changes nothing on the system and needs no root rights. apt takes its argument for a file
// only if it contains a slash, so BLUR_PACKAGE has to be a path and not a bare file name.
TEST_F(UnpackedPackage, AptCanInstallIt) {
  // A simulated install: apt resolves every dependency from this system's package lists.
  CommandResult simulated = RunShellCommand("apt-get install -s '" + package_ + "'");
  EXPECT_EQ(simulated.status, 0) << simulated.output;
  // The parenthesis stays open so that a Debian revision may follow the version. The number has to
  // move along with the package's version.
  EXPECT_THAT(simulated.output, HasSubstr("Inst blur (0.1.0"));
}

TEST_F(UnpackedPackage, PlacesFilesWhereTheSystemFindsThem) {
  for (const char* path :
       {"/usr/bin/blur-worker", "/usr/bin/blur-host",
        "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstblurworker.so",
        "/usr/lib/x86_64-linux-gnu/liborxmemory_shared.so",
        "/usr/lib/x86_64-linux-gnu/libimg_bg_blur.so",
        "/usr/share/blur/models/selfie_segmentation_landscape.tflite",
        "/usr/include/blur/exchange/host_channel.h",
        "/usr/lib/x86_64-linux-gnu/cmake/blur/blurConfig.cmake",
        "/usr/lib/x86_64-linux-gnu/pkgconfig/blur.pc", "/usr/share/doc/blur/copyright",
        "/usr/share/man/man1/blur-host.1.gz", "/usr/share/man/man1/blur-worker.1.gz",
        "/usr/bin/blur-camera", "/usr/lib/systemd/user/blur-camera.service",
        "/usr/share/man/man1/blur-camera.1.gz"}) {
    // `test -e` follows symbolic links, so a link whose target does not exist counts as absent.
    // Each path is checked on its own, and one run names all that are missing.
    EXPECT_EQ(RunShellCommand("test -e '" + root_ + "/root" + path + "'").status, 0) << path;
  }
}

// Makes a one-frame clip with ffmpeg and sends it through the unpacked blur-host. The single frame
// is what "1 frames in" counts, and the summary is expected in spite of `-q`.
TEST_F(UnpackedPackage, BlurHostRunsTheWorkerWithItsEffects) {
  std::string input = root_ + "/in.y4m";
  CommandResult made =
      RunShellCommand("ffmpeg -v error -y -i '" BLUR_TEST_PICTURES_DIR
                      "/astronaut.png' -vf scale=320:180 -frames:v 1 -pix_fmt yuv420p '" +
                      input + "'");
  ASSERT_EQ(made.status, 0) << made.output;
  CommandResult run = RunShellCommand(environment_ + "'" + root_ +
                                      "/root/usr/bin/blur-host' -q --blur --log-dir '" + root_ +
                                      "/logs' '" + input + "' '" + root_ + "/out.y4m'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("1 frames in"));
  EXPECT_THAT(run.output, HasSubstr("worker exit status 0"));
  EXPECT_THAT(run.output, Not(HasSubstr("state 128"))) << "the models were not found";
}

TEST_F(UnpackedPackage, GstInspectShowsTheElementAndItsInstalledWorker) {
  CommandResult inspect = RunShellCommand(environment_ + "gst-inspect-1.0 blurworker");
  ASSERT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_THAT(inspect.output, HasSubstr("Blur worker"));
  // The file name shows that the element was loaded from the unpacked tree and not from a copy
  // installed on this system.
  EXPECT_THAT(inspect.output, HasSubstr(libraryDirectory_ + "/gstreamer-1.0/libgstblurworker.so"));
  // The root is a temporary folder that did not exist when the plugin was built, so a default
  // inside it must have been worked out at run time.
  EXPECT_THAT(inspect.output, HasSubstr("Default: \"" + root_ + "/root/usr/bin/blur-worker\""));
  // gst-inspect pads its columns with blanks, hence " +" in the patterns. BLUR_HOMEPAGE becomes
  // part of a regular expression, where a dot matches any character.
  EXPECT_THAT(inspect.output, ::testing::ContainsRegex("License +MIT/X11"));
  EXPECT_THAT(inspect.output, ::testing::ContainsRegex("Origin URL +" BLUR_HOMEPAGE));
  CommandResult launch =
      RunShellCommand(environment_ +
                      "gst-launch-1.0 -q videotestsrc num-buffers=5 ! "
                      "video/x-raw,format=I420,width=320,height=180 ! blurworker blur=true ! "
                      "fakesink");
  // `num-buffers=5` ends the stream, so gst-launch stops by itself; an error in the pipeline shows
  // in its exit status.
  EXPECT_EQ(launch.status, 0) << launch.output;
}

TEST_F(UnpackedPackage, ManualPagesReadAsPages) {
  for (const char* page : {"blur-camera", "blur-host", "blur-worker"}) {
    // The quotes are part of the text, so both commands below append it as it is.
    const std::string file = "'" + root_ + "/root/usr/share/man/man1/" + page + ".1.gz'";
    CommandResult shown = RunShellCommand("MANWIDTH=80 man -l " + file);
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_THAT(shown.output, HasSubstr("SYNOPSIS")) << page;
    // What troff has to say about the page, apart from the page (whose text may say "warning").
    CommandResult said =
        RunShellCommand("(MANWIDTH=80 man --warnings -l " + file + " 2>&1 >/dev/null)");
    // The order of the redirections matters: `2>&1` first sends the messages to the captured
    // output, then the page alone goes to /dev/null. The other way round both would be dropped and
    // this check could not fail.
    EXPECT_EQ(said.output, "") << page;
  }
}

// The binaries name no folder of the tree that built them, not even as the model folder's
// last resort.
TEST_F(UnpackedPackage, BinariesNameNoBuildFolder) {
  for (const char* binary : {"/usr/bin/blur-worker", "/usr/bin/blur-host", "/usr/bin/blur-camera",
                             "/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstblurworker.so",
                             "/usr/lib/x86_64-linux-gnu/liborxmemory_shared.so",
                             "/usr/lib/x86_64-linux-gnu/libimg_bg_blur.so"}) {
    // `-a` scans the whole file and not just its data sections. The source folder is matched as a
    // substring, so a path to anything below it is found as well.
    CommandResult strings = RunShellCommand("strings -a '" + root_ + "/root" + binary + "'");
    ASSERT_EQ(strings.status, 0) << binary;
    EXPECT_THAT(strings.output, Not(HasSubstr(BLUR_SOURCE_DIR))) << binary;
  }
}

// blur-camera from the unpacked tree in a media session of the test's own, its test pattern
// read by a pipewiresrc consumer, and its user unit pointing at the installed program.
TEST_F(UnpackedPackage, BlurCameraPublishesACameraThatPipeWireSrcReads) {
  const std::string unit =
      test_support::ReadWholeFile(root_ + "/root/usr/lib/systemd/user/blur-camera.service");
  // The line break in the pattern pins the end of the line: an argument added after `run` fails
  // the check.
  EXPECT_THAT(unit, HasSubstr("ExecStart=/usr/bin/blur-camera run\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=default.target\n"));

  const std::string home = root_ + "/camera";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // May be null, so the list below falls back to the usual folders instead of making a string from
  // a null pointer.
  const char* path = getenv("PATH");
  test_support::MediaSession session;
  std::string error;
  ASSERT_TRUE(session.Start(
      home,
      {"LD_LIBRARY_PATH=" + libraryDirectory_, "GST_PLUGIN_SYSTEM_PATH=",
       "GST_PLUGIN_PATH=" + libraryDirectory_ +
           "/gstreamer-1.0:/usr/lib/x86_64-linux-gnu/gstreamer-1.0",
       "GST_REGISTRY=" + home + "/registry.bin", "BLUR_EXCHANGE_DIR=" + home + "/channels",
       "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
       "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin")},
      &error))
      << error;
  // Declared after the session, so they are destroyed before it, also when an assertion leaves the
  // test early.
  test_support::ChildProcess camera, consumer;
  ASSERT_TRUE(camera.Start(
      {root_ + "/root/usr/bin/blur-camera", "--source", "test", "--size", "320x240", "--blur"},
      session.environment()));
  ASSERT_TRUE(camera.WaitForText("blur-camera: publishing", 60000)) << camera.Output();
  // The consumer names its target, so it is started only once the node is there.
  ASSERT_TRUE(session.WaitForNode("blur-camera", 60000)) << camera.Output();
  ASSERT_TRUE(consumer.Start(
      {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=blur-camera", "num-buffers=5", "!",
       "video/x-raw,format=I420,width=320,height=240", "!", "fdsink", "fd=1"},
      session.environment(), home + "/consumer.txt"));
  // An I420 frame has a full luma plane and two chroma planes of a quarter each: 320 * 240 * 3 / 2
  // = 115200 bytes, and five of them make 576000. `-q` keeps gst-launch's own messages out of the
  // frames that fdsink writes to standard output.
  std::vector<char> frames(5 * 320 * 240 * 3 / 2);
  EXPECT_TRUE(consumer.ReadExactly(frames.data(), frames.size(), 30000)) << camera.Output();
  EXPECT_EQ(consumer.Wait(30000), 0);
  // Asked while the camera still runs, so this has to come before Stop.
  std::string said = session.Shell("'" + root_ + "/root/usr/bin/blur-camera' status 2>&1");
  EXPECT_THAT(said, HasSubstr("blur: on\n"));
  camera.Stop(SIGTERM, 20000);
  // A process that SIGTERM kills has no exit status of 0, so this expects the program to handle
  // the signal and leave in order.
  EXPECT_EQ(camera.Wait(0), 0) << camera.Output();
  EXPECT_THAT(camera.Output(), Not(HasSubstr("warning")))
      << "the models or the worker were not found";
}

}  // namespace
