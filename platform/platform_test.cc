#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace {

using test_support::ReadWholeFile;

// A fresh folder whose names the tests pass as wide paths.
class WidePathFolder : public test_support::TemporaryFolder {
 public:
  std::wstring Wide(const std::string& name) const {
    std::string full = File(name);
    return std::wstring(full.begin(), full.end());
  }
};

TEST(RenameNoReplace, MovesAndNeverReplaces) {
  WidePathFolder dir;
  std::ofstream(dir.path() + "/a") << "first";
  std::ofstream(dir.path() + "/b") << "second";

  EXPECT_FALSE(platform::RenameNoReplace(dir.Wide("a"), dir.Wide("b")));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/b"), "second");
  EXPECT_EQ(ReadWholeFile(dir.path() + "/a"), "first");

  EXPECT_TRUE(platform::RenameNoReplace(dir.Wide("a"), dir.Wide("c")));
  EXPECT_EQ(ReadWholeFile(dir.path() + "/c"), "first");
  EXPECT_NE(access((dir.path() + "/a").c_str(), F_OK), 0);

  EXPECT_FALSE(platform::RenameNoReplace(dir.Wide("missing"), dir.Wide("d")));
}

TEST(WidePaths, NonAsciiNamesAreEncodedAsUtf8) {
  WidePathFolder dir;
  // "bl\u00fcr-\u65e5-\U0001F600" written as code points, one per wide character.
  std::wstring name = dir.Wide("");
  name += L"bl";
  name += wchar_t(0xFC);
  name += L"r-";
  name += wchar_t(0x65E5);
  name += L"-";
  name += wchar_t(0x1F600);
  FILE* file = platform::OpenFile(name, "wb");
  ASSERT_NE(file, nullptr);
  fclose(file);
  EXPECT_EQ(access((dir.path() + "/bl\xC3\xBCr-\xE6\x97\xA5-\xF0\x9F\x98\x80").c_str(), F_OK), 0);
  EXPECT_EQ(platform::RemoveFile(name), 0);
  EXPECT_NE(platform::RemoveFile(name), 0);
}

TEST(WidePaths, RemovingAFileNeverRemovesADirectory) {
  WidePathFolder dir;
  ASSERT_EQ(mkdir((dir.path() + "/blur.12.log").c_str(), 0700), 0);
  EXPECT_NE(platform::RemoveFile(dir.Wide("blur.12.log")), 0);
  struct stat info {};
  ASSERT_EQ(stat((dir.path() + "/blur.12.log").c_str(), &info), 0) << "the empty directory stays";
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(Clocks, ProcessClockIsWallTimeNotCpuTime) {
  // A thread that blocks uses no CPU; the process clock must still advance.
  int32_t before = platform::ProcessClockMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int32_t after = platform::ProcessClockMilliseconds();
  EXPECT_GE(after - before, 29);
  EXPECT_GE(before, 0);
}

TEST(Clocks, SystemAndProcessTimesAreReadable) {
  uint64_t kernel = 0, user = 0;
  ASSERT_TRUE(platform::ProcessTimes100ns(&kernel, &user));
  volatile uint64_t spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + i;
  uint64_t kernel2 = 0, user2 = 0;
  ASSERT_TRUE(platform::ProcessTimes100ns(&kernel2, &user2));
  EXPECT_GT(kernel2 + user2, kernel + user);
  // 100-ns units since 1970 are well past 1.6e16 in this century.
  EXPECT_GT(platform::SystemTime100ns(), 16000000000000000ull);
  EXPECT_GE(platform::ProcessorCount(), 1);
}

TEST(Ids, ThreadIdsDiffer) {
  uint32_t main_id = platform::CurrentThreadId();
  uint32_t other_id = 0;
  std::thread([&] { other_id = platform::CurrentThreadId(); }).join();
  EXPECT_NE(main_id, other_id);
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(main_id, static_cast<uint32_t>(getpid()));
}

TEST(LocalTime, FieldsAreInRange) {
  platform::LocalTime now = platform::CurrentLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

// A regular file opens with its size, as "rb" with blocking reads and closed on exec; what is
// not a regular file is refused. (FIFOs, which would block, are tried with a bound beside the
// background picture's loading.)
TEST(OpenRegularFileForReading, OpensRegularFilesOnly) {
  WidePathFolder dir;
  std::ofstream(dir.path() + "/picture.png") << "0123456789";
  uint64_t size = 0;
  FILE* file = platform::OpenRegularFileForReading(dir.Wide("picture.png"), &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 10u);
  char bytes[16] = {};
  EXPECT_EQ(fread(bytes, 1, sizeof bytes, file), 10u);
  EXPECT_STREQ(bytes, "0123456789");
  EXPECT_EQ(fcntl(fileno(file), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
  fclose(file);

  ASSERT_EQ(mkdir((dir.path() + "/folder").c_str(), 0700), 0);
  for (const std::wstring& path : {dir.Wide("folder"), dir.Wide("missing"),
                                   std::wstring(L"/dev/null"), std::wstring(L"/dev/zero")}) {
    size = 7;
    EXPECT_EQ(platform::OpenRegularFileForReading(path, &size), nullptr)
        << std::string(path.begin(), path.end());
    EXPECT_EQ(size, 7u) << "untouched";
  }
}

}  // namespace
