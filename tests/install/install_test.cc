// The installed tree as a host application meets it: the exchange's shared library exports its
// API and nothing else, and a host builds against the headers through find_package(blur) and
// through pkg-config, each in one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using test_support::CommandResult;
using test_support::RunShellCommand;
using ::testing::HasSubstr;

// One `cmake --install` into a temporary prefix serves all tests of the suite, so the paths are
// static and a test must leave the prefix as it found it. The two consumer tests put what they
// build beside the prefix under different names, so their order does not matter.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    root_ = folder_->path();
    prefix_ = root_ + "/prefix";
    CommandResult install =
        RunShellCommand("cmake --install '" BLUR_BINARY_DIR "' --prefix '" + prefix_ + "'");
    ASSERT_EQ(install.status, 0) << install.output;
    // `%h` prints the library's folder with no line break, so the output goes into paths as it is.
    // find also exits with 0 when nothing matches, which is why the empty text is checked apart
    // from the status.
    CommandResult libdir =
        RunShellCommand("find '" + prefix_ + "' -name liborxmemory_shared.so -printf '%h'");
    ASSERT_EQ(libdir.status, 0);
    libraryDirectory_ = libdir.output;
    ASSERT_FALSE(libraryDirectory_.empty()) << "no liborxmemory_shared.so installed";
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // Runs a consumer program with the private exchange directory inside the test's folder.
  static CommandResult RunConsumer(const std::string& program) {
    // The prefix is no folder the loader searches by itself, so the program finds the shared
    // library through LD_LIBRARY_PATH.
    return RunShellCommand("BLUR_EXCHANGE_DIR='" + root_ + "/channels' LD_LIBRARY_PATH='" +
                           libraryDirectory_ + "' '" + program + "'");
  }

  static std::unique_ptr<test_support::TemporaryFolder> folder_;
  static std::string root_;
  static std::string prefix_;
  static std::string libraryDirectory_;
};

std::unique_ptr<test_support::TemporaryFolder> InstalledTree::folder_;
std::string InstalledTree::root_;
std::string InstalledTree::prefix_;
std::string InstalledTree::libraryDirectory_;

TEST_F(InstalledTree, ExchangeLibraryExportsOnlyItsApi) {
  // `-D` reads the dynamic symbols, `--defined-only` leaves out those the library imports, and
  // `-C` demangles the names that the loop compares.
  CommandResult symbols =
      RunShellCommand("nm -DC --defined-only '" + libraryDirectory_ + "/liborxmemory_shared.so'");
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  std::istringstream lines(symbols.output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The leading space ties a match to the start of the symbol's name, after nm's type letter:
    // `f(exchange::HostChannel::Options)` does not pass. " for " lets in entries such as "vtable
    // for" and "typeinfo for".
    bool api = line.find(" SharedBufferExchangeApi::") != std::string::npos ||
               line.find(" for SharedBufferExchangeApi") != std::string::npos ||
               line.find(" exchange::HostChannel::") != std::string::npos ||
               line.find(" exchange::DescribeWorkerExit") != std::string::npos ||
               line.find(" exchange::DescribeRejection") != std::string::npos;
    EXPECT_TRUE(api) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("::State::")));
  }
  // With no symbols listed the loop would check nothing and the test would pass, hence a lower
  // bound.
  EXPECT_GT(count, 20);
}

TEST_F(InstalledTree, HostBuildsWithFindPackage) {
  std::string source = std::string(BLUR_SOURCE_DIR) + "/tests/install/consumer";
  std::string build = root_ + "/consumer-cmake";
  CommandResult configure =
      RunShellCommand("cmake -S '" + source + "' -B '" + build + "' -DCMAKE_PREFIX_PATH='" +
                      prefix_ + "' -DCMAKE_CXX_FLAGS='" BLUR_CONSUMER_FLAGS "'");
  ASSERT_EQ(configure.status, 0) << configure.output;
  CommandResult compile = RunShellCommand("cmake --build '" + build + "'");
  ASSERT_EQ(compile.status, 0) << compile.output;
  CommandResult run = RunConsumer(build + "/consumer");
  ASSERT_EQ(run.status, 0) << run.output;
  // host.cc prints its channel's name, the exit text of a worker it never started, and
  // `exchange::kMaxSlots`; a new slot limit changes this line in both consumer tests.
  EXPECT_EQ(run.output, "installed-consumer unknown 64\n");
}

TEST_F(InstalledTree, HostBuildsWithPkgConfig) {
  std::string program = root_ + "/consumer-pkg-config";
  // pkg-config sees the PKG_CONFIG_PATH inside `$(...)`, because the shell expands the
  // substitution before it applies the assignment in front of c++. The flags come after the source
  // file so that the linker meets the libraries once host.cc needs them.
  CommandResult compile =
      RunShellCommand("PKG_CONFIG_PATH='" + libraryDirectory_ +
                      "/pkgconfig' c++ -std=c++17 " BLUR_CONSUMER_FLAGS " '" + BLUR_SOURCE_DIR +
                      "/tests/install/consumer/host.cc' -o '" + program + "' $(PKG_CONFIG_PATH='" +
                      libraryDirectory_ + "/pkgconfig' pkg-config --cflags --libs blur)");
  ASSERT_EQ(compile.status, 0) << compile.output;
  CommandResult run = RunConsumer(program);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "installed-consumer unknown 64\n");
}

}  // namespace
