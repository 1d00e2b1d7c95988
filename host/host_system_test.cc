// The signal that interrupts a run also ends the waits on its pipes, whenever it comes.
#include "host/host_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "testing/temporary_folder.h"

namespace host {
namespace {

constexpr int kPatience = 20000;  // ms; only a read that waits on after the signal uses it up

enum class Input { kPipe, kFile };
enum class When { kBeforeTheStreamIsNamed, kAfter };

struct SignalCase {
  Input input;
  When signal;
  const char* name;
};

void PrintTo(const SignalCase& test, std::ostream* out) { *out << test.name; }

class EndWaitsOnSignalTest : public ::testing::TestWithParam<SignalCase> {
 protected:
  test_support::TemporaryFolder folder_;
};

// In a child, so that the handlers and the signal stay there: the child reads one byte of its
// input after SIGINT and exits with what it read, 0 for none (ended), 2 for a failure.
TEST_P(EndWaitsOnSignalTest, ReadAfterTheSignalEndsAtOnceOnAPipeAndNotOnAFile) {
  const SignalCase& test = GetParam();
  int feed[2], done[2];
  ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);  // the write end stays open: a read would wait
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const std::string file = folder_.path() + "/input";
  {
    FILE* made = std::fopen(file.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fputc('x', made);
    std::fclose(made);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[0]);
    static volatile sig_atomic_t flag = 0;
    PrepareProcess(&flag);
    FILE* input =
        test.input == Input::kPipe ? fdopen(feed[0], "rb") : std::fopen(file.c_str(), "rb");
    if (input == nullptr) _exit(2);
    setvbuf(input, nullptr, _IONBF, 0);
    if (test.signal == When::kBeforeTheStreamIsNamed) raise(SIGINT);
    EndWaitsOnSignal(input, 0);
    if (test.signal == When::kAfter) raise(SIGINT);
    if (flag != 1) _exit(2);
    char byte = 0;
    size_t got = std::fread(&byte, 1, 1, input);
    _exit(got == 1 ? byte : 0);
  }
  close(done[1]);
  pollfd ended{done[0], POLLIN, 0};
  const int ready = poll(&ended, 1, kPatience);
  if (ready != 1) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(done[0]);
  close(feed[0]);
  close(feed[1]);
  ASSERT_EQ(ready, 1) << "the read waited on after the signal";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), test.input == Input::kPipe ? 0 : 'x');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndWaitsOnSignalTest,
    ::testing::Values(SignalCase{Input::kPipe, When::kAfter, "PipeSignalAfter"},
                      SignalCase{Input::kPipe, When::kBeforeTheStreamIsNamed, "PipeSignalBefore"},
                      SignalCase{Input::kFile, When::kAfter, "FileSignalAfter"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace host
