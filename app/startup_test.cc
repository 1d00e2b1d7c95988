#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace app {
namespace {

using test_support::ReadWholeFile;
using test_support::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The last entry of `arguments` plays the channel name and must not show up in `directory`.
struct JoinCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string directory;
};

// googletest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class JoinLogDirectoryTest : public ::testing::TestWithParam<JoinCase> {};

// For "C:/a", "b", "c", "channel" the loop takes the first three and builds "C:/a b c " with a
// blank after each, then drops the last blank.
TEST_P(JoinLogDirectoryTest, RebuildsTheDirectoryFromAllButTheLastArgument) {
  const JoinCase& c = GetParam();
  std::vector<char*> argv;
  // By reference, because the pointers must stay valid until the call; pointers into a copy would
  // dangle after each round. The cast is harmless as JoinLogDirectory only reads the text.
  for (const std::string& argument : c.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  EXPECT_EQ(JoinLogDirectory(static_cast<int>(argv.size()), argv.data()), c.directory);
}

// The name generator requires names that are unique and made of letters, digits and underscores.
// In the last case the empty argument adds just its blank, which is removed again, so the
// directory is empty.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, JoinLogDirectoryTest,
    ::testing::Values(
        JoinCase{"TwoArguments", {"/var/log/blur", "channel"}, "/var/log/blur"},
        JoinCase{"DirectorySplitAtOneBlank", {"/home/a b/logs", "c"}, "/home/a b/logs"},
        JoinCase{"HalvesOfAnUnquotedDirectory", {"/home/my", "logs", "c"}, "/home/my logs"},
        // Two blanks or a tab between the halves come back as a single blank.
        JoinCase{"SeveralBreaks", {"C:/a", "b", "c", "channel"}, "C:/a b c"},
        JoinCase{"BytesAsDelivered", {"/tmp/\xc3\xa9t\xc3\xa9\\", "x"}, "/tmp/\xc3\xa9t\xc3\xa9\\"},
        JoinCase{"EmptyFirstArgument", {"", "channel"}, ""}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

TEST(ChannelNameFieldTest, NameIsCopiedWithoutTerminatorIntoAZeroedField) {
  char field[kChannelNameFieldSize];
  // Filled with non-zero bytes first, so that the zeros found after the name must come from the
  // function.
  std::memset(field, 'x', sizeof(field));
  ASSERT_EQ(FillChannelNameField("worker-7", field), 0);
  EXPECT_EQ(std::string(field, 8), "worker-7");
  for (size_t i = 8; i < sizeof(field); ++i) ASSERT_EQ(field[i], 0) << "byte " << i;
}

// The longest name that fits: 207 is below the field size of 208, so the copy leaves the last byte
// as the zeroing set it, and the field still reads as a terminated string.
TEST(ChannelNameFieldTest, NameOf207BytesFillsAllButTheLastByte) {
  const std::string name(207, 'n');
  char field[kChannelNameFieldSize];
  ASSERT_EQ(FillChannelNameField(name.c_str(), field), 0);
  EXPECT_EQ(std::string(field, 207), name);
  EXPECT_EQ(field[207], 0);
}

TEST(ChannelNameFieldTest, NameOf208BytesIsRefusedAndNothingIsCopied) {
  // 208 is the first length refused. For the longer ones the length scan stops at 208 as well, so
  // all three take the same path.
  for (size_t length : {208u, 209u, 4000u}) {
    const std::string name(length, 'n');
    char field[kChannelNameFieldSize];
    std::memset(field, 'x', sizeof(field));
    EXPECT_EQ(FillChannelNameField(name.c_str(), field), -1) << length;
    for (char byte : field) ASSERT_EQ(byte, 0);
  }
}

TEST(LogDirectoryTest, OnlyTextsThatConvertAsUtf8AreUsable) {
  EXPECT_TRUE(LogDirectoryIsUsable("/tmp/logs"));
  EXPECT_TRUE(LogDirectoryIsUsable("/tmp/\xc3\xa9t\xc3\xa9"));
  // This text converts to the very wide string that otherwise marks a failure, so only the
  // comparison with the original bytes tells the two apart.
  EXPECT_TRUE(LogDirectoryIsUsable("bad conversion")) << "a real name that happens to read so";
  EXPECT_TRUE(LogDirectoryIsUsable(""));
  // Three ways to be malformed: a continuation byte with no lead byte, a lead byte cut off at the
  // end of the text, and a byte that never occurs in UTF-8.
  EXPECT_FALSE(LogDirectoryIsUsable("/tmp/\x80logs"));
  EXPECT_FALSE(LogDirectoryIsUsable("/tmp/logs\xc3"));
  EXPECT_FALSE(LogDirectoryIsUsable("/tmp/\xff"));
}

// The worker's start-up as a child process: exit code, standard output and error.
struct ChildResult {
  int processId = 0;
  // Stays -1 when the child did not start or was ended by a signal, so neither can pass for one of
  // the worker's codes 0, 1 and 2.
  int exitCode = -1;
  int signal = 0;  // the signal that ended it, if one did
  std::string out;
  std::string err;
};

#ifdef _WIN32
// The path conversion reads the bytes as UTF-8 whatever the system's code page is.
std::wstring Wide(const std::string& utf8) { return std::filesystem::u8path(utf8).wstring(); }

// Reads a pipe to its end.
void Drain(HANDLE pipe, std::string* sink) {
  char chunk[4096];
  // ReadFile fails once the last write end of the pipe is closed, which is the normal way out of
  // the loop. The handle belongs to this function from the call on.
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) sink->append(chunk, got);
  CloseHandle(pipe);
}

// The arguments become one command line, joined with blanks and unquoted, as a host starts the
// worker: the first is the start of the log directory, not the program's name. No file-size
// limit exists here.
ChildResult RunWorkerProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const std::string& workingDirectory) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  ChildResult result;
  if (!CreatePipe(&outRead, &outWrite, &inherited, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherited, 0)) {
    result.err = "CreatePipe failed: error " + std::to_string(GetLastError());
    return result;
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  std::string commandLine;
  for (const std::string& argument : arguments)
    commandLine += (commandLine.empty() ? "" : " ") + argument;
  std::wstring wideCommandLine = Wide(commandLine);
  // This process's environment without the test's own settings, then the given ones.
  std::wstring block;
  wchar_t* inheritedEnvironment = GetEnvironmentStringsW();
  for (const wchar_t* entry = inheritedEnvironment; *entry != L'\0'; entry += wcslen(entry) + 1) {
    if (wcsncmp(entry, L"BLUR_TEST_", 10) != 0) block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(inheritedEnvironment);
  for (const std::string& entry : environment) block.append(Wide(entry)).push_back(L'\0');
  block.push_back(L'\0');

  wchar_t program[MAX_PATH];
  GetFullPathNameW(Wide(STARTUP_TEST_WORKER).c_str(), MAX_PATH, program, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program, wideCommandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                      Wide(workingDirectory).c_str(), &startup, &process);
  const DWORD startError = started ? 0 : GetLastError();
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    result.err = "CreateProcessW failed: error " + std::to_string(startError);
    CloseHandle(outRead);
    CloseHandle(errRead);
    return result;
  }
  result.processId = static_cast<int>(process.dwProcessId);
  std::thread errors(Drain, errRead, &result.err);
  Drain(outRead, &result.out);
  errors.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exitCode = static_cast<int>(code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The child's standard output and error are in text mode.
  result.out = test_support::FromTextMode(result.out);
  result.err = test_support::FromTextMode(result.err);
  return result;
}
#else
// `fileSizeLimit`: the child's RLIMIT_FSIZE in bytes, none when negative.
ChildResult RunWorkerProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment,
                             const std::string& workingDirectory, long long fileSizeLimit = -1) {
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "BLUR_TEST_", 10) != 0) env.push_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    if (chdir(workingDirectory.c_str()) != 0) _exit(126);
    if (fileSizeLimit >= 0) {
      // The worker starts as the system starts programs: with the signal's default action.
      signal(SIGXFSZ, SIG_DFL);
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    execve(STARTUP_TEST_WORKER, argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ChildResult result;
  result.processId = child;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(fds[i].fd, chunk, sizeof(chunk));
      if (got > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}
#endif

// Looks for just two names: the log itself, and the text that a failed path conversion yields,
// which would become a file name if the log were opened with it.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : {std::string("blur.log"), std::string("bad conversion")}) {
    if (test_support::FileExists(directory + "/" + name)) names.push_back(name);
  }
  return names;
}

class StartupProcessTest : public ::testing::Test {
 protected:
  TemporaryFolder root_;
  std::string LogDirectory() const { return root_.path(); }
  std::vector<std::string> LogMessages(const std::string& directory) const {
    std::vector<std::string> messages;
    for (const logging::testing::LogLine& line :
         logging::testing::ParseLogLines(ReadWholeFile(directory + "/blur.log"))) {
      messages.push_back(line.message);
    }
    return messages;
  }
};

TEST_F(StartupProcessTest, JoinsTheChannelRunsTheLoopAndEndsWithZero) {
  // A directory with a blank, given unquoted, arrives as two arguments; its name is UTF-8.
  const std::string directory = root_.path() + "/h\xc3\xb4te logs";
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(directory)));
  const ChildResult result =
      RunWorkerProcess({root_.path() + "/h\xc3\xb4te", "logs", "blur-channel-1"}, {}, root_.path());

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out,
              HasSubstr("connect role=2 observer=set name=blur-channel-1 terminated=1"));
  EXPECT_THAT(result.out, HasSubstr("state 32\ncreates=1 destroys=1\n"));
  EXPECT_THAT(LogMessages(directory), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
  const auto lines = logging::testing::ParseLogLines(ReadWholeFile(directory + "/blur.log"));
  ASSERT_FALSE(lines.empty());
  for (const logging::testing::LogLine& line : lines) {
    EXPECT_EQ(line.processId, static_cast<unsigned>(result.processId))
        << "start-up stores the process id before any line";
  }
}

TEST_F(StartupProcessTest, ChannelNameOf207BytesIsAccepted) {
  const std::string name(207, 'c');
  const ChildResult result = RunWorkerProcess({LogDirectory(), name}, {}, root_.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("name=" + name + " terminated=1"));
}

TEST_F(StartupProcessTest, CreateModuleFailingIsLoggedAndEndsWithOne) {
  const ChildResult result =
      RunWorkerProcess({LogDirectory(), "channel"}, {"BLUR_TEST_CREATE_RESULT=-3"}, root_.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(result.out, Not(HasSubstr("connect")));
  EXPECT_THAT(result.out, HasSubstr("creates=1 destroys=0"));
  EXPECT_THAT(LogMessages(LogDirectory()), ElementsAre(" CreateModule failed, the worker ends."));
}

#ifndef _WIN32
// Windows' command line is UTF-16, which always reaches start-up as valid UTF-8.
TEST_F(StartupProcessTest, LogDirectoryNotUtf8RunsWithLoggingOff) {
  // The directory exists under its raw name, so that nothing can be written there either.
  const std::string directory = root_.path() + "/\xff\xfe";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const ChildResult result = RunWorkerProcess({directory, "channel"}, {}, root_.path());

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("connect role=2 observer=set name=channel terminated=1"));
  EXPECT_THAT(result.out, HasSubstr("state 32\ncreates=1 destroys=1\n"));
  EXPECT_THAT(result.err, HasSubstr("log directory is not valid UTF-8; logging is off"));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // Neither the log nor a file named after a failed conversion, in the working directory or
  // in the directory itself.
  EXPECT_THAT(FilesIn(root_.path()), IsEmpty());
  EXPECT_THAT(FilesIn(directory), IsEmpty());
}
#endif

#ifndef _WIN32
// Another user's FIFO in a shared log folder: never a reader for it, so never written to.
TEST_F(StartupProcessTest, ALogThatIsAFifoRunsWithLoggingOff) {
  const std::string log = LogDirectory() + "/blur.log";
  ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
  const ChildResult result = RunWorkerProcess({LogDirectory(), "channel"}, {}, root_.path());

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("state 32\ncreates=1 destroys=1\n"));
  EXPECT_EQ(result.err,
            "blur-worker: the log file " + log + " is not a regular file; logging is off\n");
  EXPECT_THAT(FilesIn(LogDirectory()), ElementsAre("blur.log"));
}
#endif

#ifndef _WIN32
// Windows has no per-process file-size limit.
TEST_F(StartupProcessTest, ALogAtTheFileSizeLimitIsNotTheEndOfTheWorker) {
  // A whole line that ends 40 bytes short of the limit: the worker's first line is cut short,
  // the next is refused outright.
  constexpr long long kLimit = 4096;
  const std::string lines = std::string(kLimit - 41, 'o') + "\n";
  {
    FILE* file = std::fopen((LogDirectory() + "/blur.log").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(lines.data(), 1, lines.size(), file);
    std::fclose(file);
  }
  const ChildResult result =
      RunWorkerProcess({LogDirectory(), "channel"}, {}, root_.path(), kLimit);

  EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("state 32\ncreates=1 destroys=1\n"));
  EXPECT_EQ(ReadWholeFile(LogDirectory() + "/blur.log"), lines) << "no torn line is left behind";
}
#endif

// Whether the channel was joined is what the exchange module says when it is destroyed; the
// exit notification's argument is another library's word and is not read.
struct ExchangeEndCase {
  const char* name;
  int destroyResult;
  int32_t exitReason;
  int exitCode;
  std::vector<std::string> messages;
};

void PrintTo(const ExchangeEndCase& c, std::ostream* out) { *out << c.name; }

class ExchangeEndTest : public StartupProcessTest,
                        public ::testing::WithParamInterface<ExchangeEndCase> {};

TEST_P(ExchangeEndTest, TheExitCodeAndTheLastLinesFollowWhatTheModuleSays) {
  const ExchangeEndCase& c = GetParam();
  const ChildResult result =
      RunWorkerProcess({LogDirectory(), "channel"},
                       {"BLUR_TEST_DESTROY_RESULT=" + std::to_string(c.destroyResult),
                        "BLUR_TEST_EXIT_REASON=" + std::to_string(c.exitReason)},
                       root_.path());
  EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
  EXPECT_THAT(result.out, HasSubstr("state 32\ncreates=1 destroys=1\n"));
  EXPECT_EQ(LogMessages(LogDirectory()), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ExchangeEndTest,
    ::testing::Values(ExchangeEndCase{"AChannelThatCannotBeJoinedEndsWithOneAndSaysSo",
                                      DestroyedNeverJoined,
                                      ExitWorkEnded,
                                      1,
                                      {" OnProcessNormalExit", " Close Quelmarditon.",
                                       " The channel could not be joined, the worker ends."}},
                      ExchangeEndCase{"ACleanRunEndsWithZeroWhateverTheExitNotificationCarries",
                                      DestroyedAfterJoin,
                                      ExitChannelNotJoined,
                                      0,
                                      {" OnProcessNormalExit", " Close Quelmarditon."}}),
    [](const ::testing::TestParamInfo<ExchangeEndCase>& info) { return info.param.name; });

// The test worker's own file, its folder and its name without a folder.
const std::string kWorker = STARTUP_TEST_WORKER;
const std::string kWorkerFolder = kWorker.substr(0, kWorker.find_last_of("/\\"));
#ifdef _WIN32
const std::string kWorkerName = "startup_test_worker";
#else
const std::string kWorkerName = kWorker.substr(kWorkerFolder.size() + 1);
#endif

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the test's directory
  const char* message;
  std::vector<std::string> environment = {};
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

// The fixture's base is a plain Test, so the parameter comes in through the separate interface
// class.
class RefusedCommandLineTest : public StartupProcessTest,
                               public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommandLineTest, EndsWithTwoBeforeAnythingIsLogged) {
  std::vector<std::string> arguments;
  for (std::string argument : GetParam().arguments) {
    if (!argument.empty() && argument[0] == '@') argument = root_.path() + argument.substr(1);
    arguments.push_back(argument);
  }
  const ChildResult result = RunWorkerProcess(arguments, GetParam().environment, root_.path());
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_THAT(result.err, HasSubstr(GetParam().message));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_THAT(result.out, HasSubstr("creates=0"));
  // Neither the log nor a file named after a failed conversion appears anywhere.
  EXPECT_THAT(FilesIn(root_.path()), IsEmpty());
}

// How the log directory is found, said to whoever starts the worker by hand.
constexpr char kFirstWord[] =
    "the log directory begins at the first word the program receives, which a shell makes the "
    "program's own name";

std::vector<RefusedCase> RefusedCases() {
  return {
      {"OneArgument", {"@"}, kFirstWord},
      {"ChannelNameOf208Bytes",
       {"@", std::string(208, 'c')},
       "channel name is longer than 207 bytes"},
  };
}

INSTANTIATE_TEST_SUITE_P(CommandLines, RefusedCommandLineTest, ::testing::ValuesIn(RefusedCases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                           return info.param.name;
                         });

struct ShellStartCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* channel;  // what the exchange is asked to join
  std::vector<std::string> environment = {};
};

void PrintTo(const ShellStartCase& c, std::ostream* out) { *out << c.name; }

class ShellStartTest : public StartupProcessTest,
                       public ::testing::WithParamInterface<ShellStartCase> {};

// The program's own name first, as a shell gives it: said once on standard error, and the
// start goes on as a host's does, so its exit code is what the join makes it.
TEST_P(ShellStartTest, SaysWhereTheLogDirectoryBeginsAndGoesOn) {
  const ChildResult result =
      RunWorkerProcess(GetParam().arguments, GetParam().environment, root_.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr(kFirstWord));
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_THAT(result.out, HasSubstr(std::string("name=") + GetParam().channel + " "));
  EXPECT_THAT(result.out, HasSubstr("creates=1 destroys=1"));
}

std::vector<ShellStartCase> ShellStartCases() {
  std::vector<ShellStartCase> cases = {
      {"ByName", {kWorkerName, "channel"}, "channel", {"PATH=" + kWorkerFolder}},
      {"ByNameWithHelp", {kWorkerName, "--help"}, "--help", {"PATH=" + kWorkerFolder}},
  };
#ifndef _WIN32
  // Wine's paths are not the build's, so a path to the program is tried on POSIX only.
  cases.push_back({"ByPath", {kWorker, "@", "channel"}, "channel"});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ShellStartTest, ::testing::ValuesIn(ShellStartCases()),
                         [](const ::testing::TestParamInfo<ShellStartCase>& info) {
                           return info.param.name;
                         });

// A channel is the host's to name: one called --help or -h is joined like any other.
TEST_F(StartupProcessTest, AChannelNamedLikeAnOptionIsJoined) {
  for (const char* channel : {"--help", "-h"}) {
    const ChildResult result = RunWorkerProcess({root_.path(), channel}, {}, root_.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, IsEmpty());
    EXPECT_THAT(result.out, HasSubstr(std::string("name=") + channel + " "));
  }
}

TEST_F(StartupProcessTest, AFolderNamedAsTheProgramIsALogDirectory) {
  // A host may name a log directory in its working directory as the program is named.
  const std::string directory = root_.path() + "/" + kWorkerName;
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(directory)));
  const ChildResult result =
      RunWorkerProcess({kWorkerName, "channel"}, {"PATH=" + kWorkerFolder}, root_.path());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  EXPECT_THAT(LogMessages(directory), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
}

}  // namespace
}  // namespace app
