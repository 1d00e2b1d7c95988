#include "log/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#ifdef _WIN32
#include <process.h>
#else
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/testing/log_capture.h"
#include "platform/platform.h"
#include "testing/files.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using logging::testing::LogDirectory;
using test_support::kTextLineEnd;
using test_support::ReadLines;
using test_support::ReadWholeFile;

// The header of a level-0 line written by this thread, as the writer formats it.
std::string HeaderPattern(int level, uint32_t pid) {
  char ids[32];
  // Ids are padded to six places but grow when longer, so the header has no fixed length. Two
  // ten-digit ids with colon, space and NUL need 23 bytes, which fits.
  snprintf(ids, sizeof ids, "%6u:%6u ", pid, platform::CurrentThreadId());
  return std::to_string(level) + R"(:\[\d\d:\d\d:\d\d\.\d{3} \d\d-\d\d-\d{4}\] )" +
         std::regex_replace(ids, std::regex(R"(\s)"), " ");
}

TEST(LogLine, HeaderFieldsAndTextAreExact) {
  LogDirectory dir(312);
  LogFixed(" UpdateResolution.");
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(HeaderPattern(0, 312) + " UpdateResolution\\.")))
      << lines[0];
  // The date reads month-day-year: the year has four digits at the end of the bracket.
  platform::LocalTime now = platform::CurrentLocalTime();
  EXPECT_NE(lines[0].find("-" + std::to_string(now.year) + "]"), std::string::npos);
}

// The line's clock, set by a test: every field differs from every other, so a field printed
// in another's place shows.
platform::LocalTime injectedTime{};
// The clock hook takes a plain function, which can capture nothing, so the wanted time travels
// through injectedTime.
platform::LocalTime InjectedTime() { return injectedTime; }

struct HeaderTimeCase {
  const char* name;
  platform::LocalTime time;
  // The header stops before the two ids, because the thread id differs from run to run; the test
  // appends them itself.
  const char* header;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const HeaderTimeCase& c, std::ostream* out) { *out << c.name; }

class LogHeaderTime : public ::testing::TestWithParam<HeaderTimeCase> {};

TEST_P(LogHeaderTime, FieldsStandInTheirOwnPlaces) {
  LogDirectory dir(312);
  injectedTime = GetParam().time;
  SetLogTimeForTesting(&InjectedTime);
  LogFixed(" UpdateResolution.");
  // The hook is cleared before the ASSERT below can return early; otherwise later tests would log
  // with this case's time.
  SetLogTimeForTesting(nullptr);
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  char ids[32];
  snprintf(ids, sizeof ids, "%6u:%6u ", 312u, platform::CurrentThreadId());
  EXPECT_EQ(lines[0], std::string(GetParam().header) + ids + " UpdateResolution.");
}

INSTANTIATE_TEST_SUITE_P(
    Times, LogHeaderTime,
    ::testing::Values(
        // year, month, day, hour, minute, second, millisecond
        HeaderTimeCase{
            "EveryFieldDistinct", {2031, 11, 4, 7, 53, 9, 81}, "0:[07:53:09.081 11-04-2031] "},
        HeaderTimeCase{"LastDayOfJanuaryAtNight",
                       {1999, 1, 31, 23, 5, 58, 999},
                       "0:[23:05:58.999 01-31-1999] "}),
    [](const ::testing::TestParamInfo<HeaderTimeCase>& info) { return info.param.name; });

// The bytes on disk: each line ends with the platform's text-mode line end (CR LF on Windows),
// which the count leaves out; a fixed text's NUL is counted and not written.
TEST(LogLine, FileHoldsExactlyTheLinesWithThePlatformsLineEnd) {
  LogDirectory dir(312);
  injectedTime = {2031, 11, 4, 7, 53, 9, 81};
  SetLogTimeForTesting(&InjectedTime);
  LogFixed(" UpdateResolution.");
  // Write takes the length as given: 3 leaves the literal's NUL out of the count, unlike LogFixed.
  LogFile::Instance().Write(0, "abc", 3);
  SetLogTimeForTesting(nullptr);
  char header[64];
  snprintf(header, sizeof header, "0:[07:53:09.081 11-04-2031] %6u:%6u ", 312u,
           platform::CurrentThreadId());
  EXPECT_EQ(
      ReadWholeFile(dir.path() + "/blur.log"),
      std::string(header) + " UpdateResolution." + kTextLineEnd + header + "abc" + kTextLineEnd);
  // The 19 is the 18 characters of the fixed text plus its NUL, and the 3 is "abc". With ids of up
  // to six digits a header has 42 bytes, so the total is 84 + 22 = 106, line ends not included.
  EXPECT_EQ(LogFile::Instance().fileSize, 2 * strlen(header) + 19 + 3);
}

TEST(LogLine, LevelsArePrintedAsTheyCome) {
  LogDirectory dir(7);
  for (int level : {-5, 2147483647, 32}) LogFile::Instance().Write(level, "x", 1);
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("-5:["));
  EXPECT_THAT(lines[1], ::testing::StartsWith("2147483647:["));
  EXPECT_THAT(lines[2], ::testing::StartsWith("32:["));
}

struct LengthCase {
  const char* name;
  std::string text;
  // Passed to Write as it stands, independent of the text's real size: it may be shorter, zero or
  // negative, but must not run past the text's bytes.
  int32_t length;
  std::string written;  // what follows the header in the file
  uint32_t counted;     // what fileSize grows by beyond the header
};

class LogLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LogLength, WrittenAndCountedBytes) {
  const LengthCase& c = GetParam();
  LogDirectory dir(1);
  // A header-only line is written first to measure the header, whose length depends on the ids.
  // The same thread then writes the second line, so its header is equally long.
  LogFile::Instance().Write(0, "", 0);
  std::string first = ReadLines(dir.path() + "/blur.log").at(0);
  const uint32_t header = static_cast<uint32_t>(first.size());
  const uint32_t before = LogFile::Instance().fileSize;
  EXPECT_EQ(before, header);  // a header-only line counts its header and not the line end

  LogFile::Instance().Write(0, c.text.data(), c.length);
  std::string line = ReadLines(dir.path() + "/blur.log").at(1);
  EXPECT_EQ(line.substr(header), c.written);
  // Subtracting the first line's count leaves the second line alone: its header plus what the case
  // says is counted.
  EXPECT_EQ(LogFile::Instance().fileSize - before, header + c.counted);
}

const std::string kLong(2000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLength,
    ::testing::Values(LengthCase{"Zero", "ignored", 0, "", 0},
                      LengthCase{"Negative", "ignored", -7, "", 0},
                      LengthCase{"Exact", "abc", 3, "abc", 3},
                      LengthCase{"Prefix", "abcdef", 2, "ab", 2},
                      LengthCase{"CountsItsNul", std::string(" Close Quelmarditon.", 21), 21,
                                 " Close Quelmarditon.", 21},
                      LengthCase{"StopsAtInnerNul", std::string("ab\0cd", 5), 5, "ab", 5}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

TEST(LogLine, LongTextIsCutToExactlyTheLineLimit) {
  LogDirectory dir(1);
  LogFile::Instance().Write(0, kLong.data(), static_cast<int32_t>(kLong.size()));
  std::string line = ReadLines(dir.path() + "/blur.log").at(0);
  // The limit covers header and text together, without the line end, so a longer header leaves
  // less room for text.
  EXPECT_EQ(line.size(), static_cast<size_t>(kLogLineLimit));
  EXPECT_EQ(LogFile::Instance().fileSize, static_cast<uint32_t>(kLogLineLimit));
  // The last kept byte is still text: the cut adds no marker and spends no byte of the limit on a
  // NUL.
  EXPECT_EQ(line.back(), 'x');
}

TEST(LogOpen, MissingDirectoryWritesNothingUntilItAppears) {
  LogDirectory dir(1);
  const std::string later = dir.path() + "/later";
  LogFile::Instance().directory = later;
  LogFixed(" lost.");
  EXPECT_EQ(LogFile::Instance().file, nullptr);
  ASSERT_TRUE(fs::create_directory(later));
  LogFixed(" kept.");
  std::vector<std::string> lines = ReadLines(later + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" kept."));
}

#ifndef _WIN32
// Raw bytes as a folder name are a POSIX file system's.
TEST(LogOpen, DirectoryThatIsNotUtf8WritesNoFileAnywhere) {
  LogDirectory dir(1);
  const std::string raw = dir.path() + "/\xff";
  ASSERT_EQ(mkdir(raw.c_str(), 0700), 0);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);  // where a failed conversion's name would land
  LogFile::Instance().directory = raw;
  LogFixed(" lost.");
  EXPECT_EQ(LogFile::Instance().file, nullptr);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_FALSE(dir.Exists("bad conversion"));
  EXPECT_FALSE(dir.Exists("\xff/blur.log"));
}
#endif

TEST(LogOpen, AppendsToAnExistingFileAndCountsItsSize) {
  LogDirectory dir(1);
  const std::string oldLine = std::string("old line") + kTextLineEnd;
  dir.Put("blur.log", oldLine);
  LogFixed(" new.");
  EXPECT_EQ(ReadLines(dir.path() + "/blur.log").at(0), "old line");
  // The old bytes, then the new line with its NUL counted.
  EXPECT_EQ(LogFile::Instance().fileSize,
            oldLine.size() + ReadLines(dir.path() + "/blur.log").at(1).size() + 1);
}

// Brings the writer's count to exactly `target` after the next header-only line.
void CountUpTo(uint32_t target) {
  LogFile::Instance().Write(0, "", 0);
  const uint32_t header = LogFile::Instance().fileSize;  // fresh file: one header so far
  // Only the count is changed; the file still holds a single line. With a 42-byte header the count
  // becomes target - 42, and the next header-only line brings it to target. A line with text goes
  // past target by its counted text. It needs a fresh LogDirectory, since the first count is taken
  // as one header.
  LogFile::Instance().fileSize = target - header;
}

TEST(LogRotation, AtTheLimitStaysAboveItRotatesAfterTheLine) {
  LogDirectory dir(1);
  CountUpTo(kLogRotateSize - 0);
  LogFile::Instance().Write(0, "", 0);  // lands exactly on the limit: no rotation
  EXPECT_EQ(LogFile::Instance().fileSize, kLogRotateSize);
  EXPECT_NE(LogFile::Instance().file, nullptr);
  EXPECT_FALSE(dir.Exists("blur.1.log"));

  LogFixed(" crosses.");
  EXPECT_EQ(LogFile::Instance().file, nullptr);
  EXPECT_FALSE(dir.Exists("blur.log"));
  std::vector<std::string> rotated = ReadLines(dir.path() + "/blur.1.log");
  EXPECT_THAT(rotated.back(), ::testing::EndsWith(" crosses."));

  LogFixed(" fresh.");
  std::vector<std::string> fresh = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_THAT(fresh[0], ::testing::EndsWith(" fresh."));
}

TEST(LogRotation, ThirteenFilesMoveUpAndTheOldestGoes) {
  LogDirectory dir(1);
  for (int g = 1; g <= kLogGenerations; ++g)
    dir.Put("blur." + std::to_string(g) + ".log", "gen " + std::to_string(g) + "\n");
  CountUpTo(kLogRotateSize);
  LogFixed(" crosses.");
  EXPECT_FALSE(dir.Exists("blur.log"));
  for (int g = 2; g <= kLogGenerations; ++g) {
    EXPECT_EQ(ReadWholeFile(dir.path() + "/blur." + std::to_string(g) + ".log"),
              "gen " + std::to_string(g - 1) + "\n");
  }
  EXPECT_THAT(ReadWholeFile(dir.path() + "/blur.1.log"), ::testing::HasSubstr(" crosses."));
}

TEST(LogRotation, AMissingGenerationMovesTheGapUp) {
  LogDirectory dir(1);
  // Generation 3 is absent. Files 4 and 5 still move to 5 and 6, and 2 moves to 3, so the hole
  // ends up at 4; a rotation does not stop at a gap or close it.
  for (int g : {1, 2, 4, 5})
    dir.Put("blur." + std::to_string(g) + ".log", "gen " + std::to_string(g) + "\n");
  CountUpTo(kLogRotateSize);
  LogFixed(" crosses.");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/blur.2.log"), "gen 1\n");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/blur.3.log"), "gen 2\n");
  EXPECT_FALSE(dir.Exists("blur.4.log"));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/blur.5.log"), "gen 4\n");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/blur.6.log"), "gen 5\n");
}

TEST(LogRotation, BigFileAtStartIsAppendedThenRotated) {
  LogDirectory dir(1);
  const uintmax_t big = 30 * 1024 * 1024;
  dir.Put("blur.log", "");
  // Growing the file this way fills it with zero bytes without writing 30 MiB. The writer has to
  // learn the size when it opens the file, as nothing was counted before.
  fs::resize_file(dir.path() + "/blur.log", big);
  LogFixed(" first.");
  EXPECT_FALSE(dir.Exists("blur.log"));
  EXPECT_GT(fs::file_size(dir.path() + "/blur.1.log"), big);
}

// A directory in the oldest generation's place, with or without something in it.
class LogBlockedRotation : public ::testing::TestWithParam<bool> {};

TEST_P(LogBlockedRotation, KeepsEveryLineInTheCurrentFile) {
  LogDirectory dir(1);
  for (int g = 1; g < kLogGenerations; ++g) dir.Put("blur." + std::to_string(g) + ".log", "g\n");
  // The oldest generation cannot be removed, so no rename finds its destination free. An
  // empty directory is not a log file either: it stays.
  ASSERT_TRUE(fs::create_directory(dir.path() + "/blur.12.log"));
  if (GetParam()) dir.Put("blur.12.log/keep", "");
  CountUpTo(kLogRotateSize);
  LogFixed(" one.");
  LogFixed(" two.");
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], ::testing::EndsWith(" one."));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" two."));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/blur.1.log"), "g\n");
  EXPECT_TRUE(fs::is_directory(dir.path() + "/blur.12.log"));
}

INSTANTIATE_TEST_SUITE_P(Directories, LogBlockedRotation, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "NotEmpty" : "Empty";
                         });

// Files of 4 GiB and more: the count must not wrap below the limit. They are sparse, but Wine
// refuses a size the disk has no room for: a case without that room is skipped, not failed.
class LogHugeFileAtStart : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LogHugeFileAtStart, RotatesAfterTheFirstLine) {
  LogDirectory dir(1);
  dir.Put("blur.log", "");
  std::error_code error;
  fs::resize_file(dir.path() + "/blur.log", GetParam(), error);
  if (error) {
    std::error_code spaceError;
    const fs::space_info space = fs::space(dir.path(), spaceError);
    if (!spaceError && space.available < GetParam() + (uint64_t{1} << 30))
      GTEST_SKIP() << "no room for a " << GetParam() << "-byte file that is not sparse here ("
                   << space.available << " bytes free): " << error.message();
    FAIL() << "cannot make a " << GetParam() << "-byte file: " << error.message();
  }

  LogFixed(" first.");
  EXPECT_FALSE(dir.Exists("blur.log"));
  EXPECT_GT(fs::file_size(dir.path() + "/blur.1.log"), GetParam());
  EXPECT_GT(LogFile::Instance().fileSize, kLogRotateSize);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogHugeFileAtStart,
                         ::testing::Values(uint64_t{1} << 32, (uint64_t{1} << 32) + 5,
                                           (uint64_t{1} << 32) + 20971520 - 1000, uint64_t{5} << 32,
                                           (uint64_t{1} << 32) - 200),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

#ifndef _WIN32
// Lowers the file-size limit of this process for one test; SIGXFSZ is ignored meanwhile, so a
// write past the limit fails or comes up short instead of killing the process.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  bool Set(uint64_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  bool Lift() { return setrlimit(RLIMIT_FSIZE, &saved_) == 0; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

// Gives -1 when the file cannot be examined, a value no real size has.
off_t SizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST(LogFullDisk, ALineCutShortIsTakenBackAndTheNextOneIsWhole) {
  LogDirectory dir(1);
  const std::string path = dir.path() + "/blur.log";
  LogFixed(" before.");
  const off_t whole = SizeOf(path);
  const uint32_t counted = LogFile::Instance().fileSize;
  const std::string text(" this line does not fit: " + std::string(60, 'x'));

  FileSizeLimit limit;
  // Room for half a line, then for none at all.
  for (off_t room : {off_t{30}, off_t{0}}) {
    ASSERT_TRUE(limit.Set(static_cast<uint64_t>(whole + room)));
    LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
    EXPECT_EQ(SizeOf(path), whole) << "room " << room;
    EXPECT_EQ(LogFile::Instance().fileSize, counted)
        << "a line that was not written is not counted";
  }
  ASSERT_TRUE(limit.Lift());
  LogFixed(" after.");

  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" before."));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(0:\[[^]]+\] +1: +[0-9]+  after\.)"));
  EXPECT_EQ(ReadWholeFile(path).back(), '\n');
  EXPECT_EQ(LogFile::Instance().fileSize, counted + lines[1].size() + 1);
}
#endif  // Windows has no per-process file-size limit to make a write fail with.

// The line clock of the tests that follow: it moves only when they move it.
int64_t steppedClockMs = 0;
platform::LocalTime SteppedTime() {
  const int64_t ms = 10 * 3600000 + steppedClockMs;
  return platform::LocalTime{2030,
                             6,
                             15,
                             static_cast<int>(ms / 3600000),
                             static_cast<int>(ms / 60000 % 60),
                             static_cast<int>(ms / 1000 % 60),
                             static_cast<int>(ms % 1000)};
}

// Another writer's rotation, then other moves and a removal, all while the file is open here.
TEST(LogReopen, AFileMovedAwayIsLeftAtTheFirstLookAndBlurLogMadeAgain) {
  LogDirectory dir(1);
  const std::string log = dir.path() + "/blur.log";
  steppedClockMs = 0;
  SetLogTimeForTesting(&SteppedTime);
  LogFixed(" one.");
  fs::rename(log, dir.path() + "/blur.1.log");
  steppedClockMs += kLogLookIntervalMs - 1;
  LogFixed(" two.");  // no look yet: the line follows the open file
  steppedClockMs += 1;
  LogFixed(" three.");
  steppedClockMs -= 5000;  // a clock set back looks at once
  fs::rename(log, dir.path() + "/elsewhere");
  LogFixed(" four.");
  std::string last = " four.";
#ifndef _WIN32
  // Windows keeps a removed file's name while a handle holds it.
  steppedClockMs += kLogLookIntervalMs;
  ASSERT_TRUE(fs::remove(log));
  LogFixed(" five.");
  last = " five.";
#endif
  SetLogTimeForTesting(nullptr);
  EXPECT_THAT(ReadLines(dir.path() + "/blur.1.log"),
              ::testing::ElementsAre(::testing::EndsWith(" one."), ::testing::EndsWith(" two.")));
  EXPECT_THAT(ReadLines(dir.path() + "/elsewhere"),
              ::testing::ElementsAre(::testing::EndsWith(" three.")));
  EXPECT_THAT(ReadLines(log), ::testing::ElementsAre(::testing::EndsWith(last)));
  EXPECT_EQ(LogFile::Instance().fileSize, ReadLines(log).at(0).size() + 1);
}

#ifndef _WIN32
// How a forked child ended: within the bound or not, its exit code, its standard error.
struct ChildEnd {
  bool finished = false;
  int code = -1;
  std::string err;
};

// Runs `body` in a forked child with its standard error captured, and waits for its end at
// most `limitMs`: a child still running then is killed, so a writer that blocks fails the
// test instead of hanging it.
ChildEnd RunInChild(const std::function<int()>& body, int limitMs) {
  ChildEnd end;
  int ends[2];
  if (pipe(ends) != 0) return end;
  const pid_t child = fork();
  if (child < 0) return end;
  if (child == 0) {
    dup2(ends[1], STDERR_FILENO);
    close(ends[0]);
    close(ends[1]);
    _exit(body());
  }
  close(ends[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd ready{ends[0], POLLIN, 0};
    const int events = poll(&ready, 1, static_cast<int>(left));
    if (events < 0 && errno == EINTR) continue;
    if (events <= 0) break;
    char buffer[512];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got > 0) {
      end.err.append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      end.finished = true;  // the child's end of the pipe closed: it has exited
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  close(ends[0]);
  if (!end.finished) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (end.finished && WIFEXITED(status)) end.code = WEXITSTATUS(status);
  return end;
}

// Long enough for a writer that hangs to show, whatever the machine's load.
constexpr int kChildLimitMs = 30000;

// Writes more than a pipe holds: a writer that takes a FIFO for the log blocks on it.
int WriteManyLines() {
  const std::string text = " " + std::string(1000, 'w');
  for (int i = 0; i < 200; ++i) {
    LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
  }
  return LogFile::Instance().file == nullptr ? 0 : 1;
}

std::string OffLine(const std::string& directory) {
  return "blur-worker: the log file " + directory +
         "/blur.log is not a regular file; logging is off\n";
}

constexpr char kVictimContent[] = "the victim's own lines\n";

// Something other than a regular file in blur.log's place, made by another user of a shared
// folder; "victim" is a file of the worker's own beside it.
struct RefusedCase {
  const char* name;
  int (*make)(const std::string& log, const std::string& folder);
  fs::file_type stays;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class LogRefusedFile : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LogRefusedFile, IsNeverWrittenAndLoggingGoesOffWithOneLine) {
  LogDirectory dir(1);
  dir.Put("victim", kVictimContent);
  const std::string log = dir.path() + "/blur.log";
  ASSERT_EQ(GetParam().make(log, dir.path()), 0) << strerror(errno);

  const ChildEnd end = RunInChild(WriteManyLines, kChildLimitMs);
  ASSERT_TRUE(end.finished) << "the writer blocked";
  EXPECT_EQ(end.code, 0) << "the log stayed open";
  EXPECT_EQ(end.err, OffLine(dir.path()));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/victim"), kVictimContent);
  EXPECT_FALSE(dir.Exists("absent"));
  EXPECT_EQ(fs::symlink_status(log).type(), GetParam().stays);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogRefusedFile,
    ::testing::Values(RefusedCase{"LinkToAnotherFile",
                                  [](const std::string& log, const std::string& folder) {
                                    return symlink((folder + "/victim").c_str(), log.c_str());
                                  },
                                  fs::file_type::symlink},
                      // Followed, it would make the file it names.
                      RefusedCase{"LinkToNothing",
                                  [](const std::string& log, const std::string& folder) {
                                    return symlink((folder + "/absent").c_str(), log.c_str());
                                  },
                                  fs::file_type::symlink},
                      RefusedCase{"FifoWithNoReader",
                                  [](const std::string& log, const std::string&) {
                                    return mkfifo(log.c_str(), 0600);
                                  },
                                  fs::file_type::fifo},
                      RefusedCase{"Directory",
                                  [](const std::string& log, const std::string&) {
                                    return mkdir(log.c_str(), 0700);
                                  },
                                  fs::file_type::directory}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(LogReopen, ALinkPutInTheOpenFilesPlaceIsSeenAtTheNextLook) {
  LogDirectory dir(1);
  dir.Put("victim", kVictimContent);
  const std::string log = dir.path() + "/blur.log";
  const ChildEnd end = RunInChild(
      [&] {
        SetLogTimeForTesting(&SteppedTime);
        LogFixed(" first.");
        if (rename(log.c_str(), (dir.path() + "/moved").c_str()) != 0) return 2;
        if (symlink((dir.path() + "/victim").c_str(), log.c_str()) != 0) return 2;
        steppedClockMs += kLogLookIntervalMs;
        return WriteManyLines();
      },
      kChildLimitMs);
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, OffLine(dir.path()));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/victim"), kVictimContent);
  EXPECT_THAT(ReadLines(dir.path() + "/moved"),
              ::testing::ElementsAre(::testing::EndsWith(" first.")));
}

TEST(LogRotation, LinksAmongTheGenerationsAreMovedAndRemovedThemselves) {
  LogDirectory dir(1);
  dir.Put("oldest", "oldest's own\n");
  dir.Put("third", "third's own\n");
  ASSERT_EQ(symlink((dir.path() + "/oldest").c_str(), (dir.path() + "/blur.12.log").c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/third").c_str(), (dir.path() + "/blur.3.log").c_str()), 0);
  CountUpTo(kLogRotateSize);
  LogFixed(" crosses.");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/oldest"), "oldest's own\n");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/third"), "third's own\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/blur.12.log")));
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/blur.4.log"));
  EXPECT_THAT(ReadWholeFile(dir.path() + "/blur.1.log"), ::testing::HasSubstr(" crosses."));
}

// A writer in a child process of its own, given commands one at a time (log_writer_probe).
class WriterProcess {
 public:
  explicit WriterProcess(const std::string& folder) {
    int commands[2];
    int answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      dup2(commands[0], STDIN_FILENO);
      dup2(answers[1], STDOUT_FILENO);
      for (int end : {commands[0], commands[1], answers[0], answers[1]}) close(end);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execl(LOG_WRITER_PROBE, LOG_WRITER_PROBE, folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    in_ = commands[1];
    out_ = answers[0];
  }
  ~WriterProcess() {
    if (in_ >= 0) close(in_);  // the end of its input ends the probe
    if (out_ >= 0) close(out_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

  // Sends one command and waits, bounded, for the probe to say it is done.
  bool Do(const std::string& command) {
    const std::string line = command + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, kChildLimitMs) <= 0) return false;
      char buffer[16];
      const ssize_t got = read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      answer.append(buffer, static_cast<size_t>(got));
    }
    return answer == "ok\n";
  }

 private:
  pid_t child_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The messages of a file's lines, which hold no two blanks in a row.
std::vector<std::string> MessagesIn(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : ReadLines(path))
    messages.push_back(line.substr(line.rfind("  ") + 2));
  return messages;
}

TEST(LogReopen, AWriterFollowsBlurLogThatAnotherProcessRotated) {
  LogDirectory dir(1);
  WriterProcess older(dir.path());
  WriterProcess rotating(dir.path());
  for (const char* command : {"line a1", "line b1"})
    ASSERT_TRUE((command[5] == 'a' ? older : rotating).Do(command)) << command;
  ASSERT_TRUE(rotating.Do("full"));
  ASSERT_TRUE(rotating.Do("line b2"));  // written, then blur.log becomes blur.1.log
  ASSERT_TRUE(rotating.Do("line b3"));
  ASSERT_TRUE(older.Do("line a2"));  // before its next look: still the file it has open
  ASSERT_TRUE(older.Do("tick " + std::to_string(kLogLookIntervalMs)));
  ASSERT_TRUE(older.Do("line a3"));
  ASSERT_TRUE(older.Do("line a4"));

  EXPECT_THAT(MessagesIn(dir.path() + "/blur.1.log"),
              ::testing::ElementsAre("a1", "b1", "b2", "a2"));
  EXPECT_THAT(MessagesIn(dir.path() + "/blur.log"), ::testing::ElementsAre("b3", "a3", "a4"));
}
#endif  // links, FIFOs and fork are POSIX's here

TEST(LogConcurrency, WritersAcrossARotationLoseAndTearNoLine) {
  LogDirectory dir(1);
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 3000;  // about 25 MB of lines: one rotation on the way
  const std::string payload(980, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &payload] {
      for (int i = 0; i < kLinesEach; ++i) {
        std::string text = " w" + std::to_string(t) + "-" + std::to_string(i) + " " + payload;
        LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::set<std::string> seen;
  const std::regex lineForm(R"(0:\[[^\]]+\] +\d+: +\d+  w(\d+-\d+) p{980})");
  int files = 0;
  for (const char* name : {"blur.1.log", "blur.log"}) {
    if (!dir.Exists(name)) continue;
    ++files;
    for (const std::string& line : ReadLines(dir.path() + "/" + name)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, lineForm)) << line.substr(0, 80);
      EXPECT_TRUE(seen.insert(match[1]).second) << "duplicate " << match[1];
    }
  }
  EXPECT_EQ(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
}

TEST(LogExit, LinesAfterTheCloseAndDuringExitAreDropped) {
  LogDirectory dir(1);
#ifdef _WIN32
  // With _P_WAIT the call returns the probe's exit code once it has ended, so the file is complete
  // when it is read below.
  const intptr_t code =
      _spawnl(_P_WAIT, LOG_EXIT_PROBE, LOG_EXIT_PROBE, dir.path().c_str(), nullptr);
  EXPECT_EQ(code, 0) << "3: a line reached the file after the close";
#else
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The leak check at exit cannot stop a thread that never ends; it is not what this tests.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // A fresh program replaces the child, so the exit under test is the probe's own and not that
    // of a copy of this test process.
    execl(LOG_EXIT_PROBE, LOG_EXIT_PROBE, dir.path().c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stream buffers inherited
    // from the parent, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so a death by signal is ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "probe died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a line reached the file after the close";
#endif
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  // One line is the " main returns." counted below, which leaves at least 100 others.
  ASSERT_GE(lines.size(), 101u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find(" main returns.") != std::string::npos;
                          }),
            1);
  // Every line must be whole and of one of the two known texts, so a line torn by the exit would
  // show.
  for (const std::string& line : lines) {
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(0:\[[^\]]+\] +1: +\d+  (late line|main returns\.))")))
        << line;
  }
}

}  // namespace
}  // namespace logging
