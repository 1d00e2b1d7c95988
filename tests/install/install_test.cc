// The installed tree as a host application meets it: the exchange's shared library exports its
// API and nothing else, and a host builds against the headers through find_package(blur) and
// through pkg-config, each in one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command line, standard error folded into the output.
Output RunCommand(const std::string& command) {
  Output output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.text.append(buffer, count);
  int status = pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char root[] = "/tmp/blur-install-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    root_ = root;
    prefix_ = root_ + "/prefix";
    Output install = RunCommand("cmake --install '" BLUR_BINARY_DIR "' --prefix '" + prefix_ + "'");
    ASSERT_EQ(install.status, 0) << install.text;
    Output libdir = RunCommand("find '" + prefix_ + "' -name liborxmemory_shared.so -printf '%h'");
    ASSERT_EQ(libdir.status, 0);
    libraryDirectory_ = libdir.text;
    ASSERT_FALSE(libraryDirectory_.empty()) << "no liborxmemory_shared.so installed";
  }
  static void TearDownTestSuite() {
    if (!root_.empty()) RunCommand("rm -rf '" + root_ + "'");
  }

  // Runs a consumer program with the private exchange directory inside the test's folder.
  static Output RunConsumer(const std::string& program) {
    return RunCommand("BLUR_EXCHANGE_DIR='" + root_ + "/channels' LD_LIBRARY_PATH='" +
                      libraryDirectory_ + "' '" + program + "'");
  }

  static std::string root_;
  static std::string prefix_;
  static std::string libraryDirectory_;
};

std::string InstalledTree::root_;
std::string InstalledTree::prefix_;
std::string InstalledTree::libraryDirectory_;

TEST_F(InstalledTree, ExchangeLibraryExportsOnlyItsApi) {
  Output symbols =
      RunCommand("nm -DC --defined-only '" + libraryDirectory_ + "/liborxmemory_shared.so'");
  ASSERT_EQ(symbols.status, 0) << symbols.text;
  std::istringstream lines(symbols.text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    bool api = line.find(" SharedBufferExchangeApi::") != std::string::npos ||
               line.find(" for SharedBufferExchangeApi") != std::string::npos ||
               line.find(" exchange::HostChannel::") != std::string::npos ||
               line.find(" exchange::DescribeWorkerExit") != std::string::npos;
    EXPECT_TRUE(api) << line;
    EXPECT_THAT(line, ::testing::Not(HasSubstr("::State::")));
  }
  EXPECT_GT(count, 20);
}

TEST_F(InstalledTree, HostBuildsWithFindPackage) {
  std::string source = std::string(BLUR_SOURCE_DIR) + "/tests/install/consumer";
  std::string build = root_ + "/consumer-cmake";
  Output configure =
      RunCommand("cmake -S '" + source + "' -B '" + build + "' -DCMAKE_PREFIX_PATH='" + prefix_ +
                 "' -DCMAKE_CXX_FLAGS='" BLUR_CONSUMER_FLAGS "'");
  ASSERT_EQ(configure.status, 0) << configure.text;
  Output compile = RunCommand("cmake --build '" + build + "'");
  ASSERT_EQ(compile.status, 0) << compile.text;
  Output run = RunConsumer(build + "/consumer");
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.text, "installed-consumer unknown 64\n");
}

TEST_F(InstalledTree, HostBuildsWithPkgConfig) {
  std::string program = root_ + "/consumer-pkg-config";
  Output compile =
      RunCommand("PKG_CONFIG_PATH='" + libraryDirectory_ +
                 "/pkgconfig' c++ -std=c++17 " BLUR_CONSUMER_FLAGS " '" + BLUR_SOURCE_DIR +
                 "/tests/install/consumer/host.cc' -o '" + program + "' $(PKG_CONFIG_PATH='" +
                 libraryDirectory_ + "/pkgconfig' pkg-config --cflags --libs blur)");
  ASSERT_EQ(compile.status, 0) << compile.text;
  Output run = RunConsumer(program);
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run.text, "installed-consumer unknown 64\n");
}

}  // namespace
