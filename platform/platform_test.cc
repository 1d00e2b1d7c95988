#include "platform/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::FileExists;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

// A code point as the platform's wide strings hold it: one wide character, or a UTF-16
// surrogate pair where wchar_t has 2 bytes (Windows).
void AppendCodePoint(std::wstring* text, uint32_t c) {
  if (sizeof(wchar_t) == 2 && c > 0xFFFF) {
    text->push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
    text->push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    text->push_back(static_cast<wchar_t>(c));
  }
}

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
  WriteWholeFile(dir.File("a"), "first");
  WriteWholeFile(dir.File("b"), "second");

  EXPECT_FALSE(platform::RenameNoReplace(dir.Wide("a"), dir.Wide("b")));
#ifdef _WIN32
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
#endif
  EXPECT_EQ(ReadWholeFile(dir.File("b")), "second");
  EXPECT_EQ(ReadWholeFile(dir.File("a")), "first");

  EXPECT_TRUE(platform::RenameNoReplace(dir.Wide("a"), dir.Wide("c")));
  EXPECT_EQ(ReadWholeFile(dir.File("c")), "first");
  EXPECT_FALSE(FileExists(dir.File("a")));

  EXPECT_FALSE(platform::RenameNoReplace(dir.Wide("missing"), dir.Wide("d")));
}

TEST(WidePaths, NonAsciiNamesKeepTheirCharacters) {
  WidePathFolder dir;
  // "bl\u00fcr-\u65e5-\U0001F600", one code point outside the Basic Multilingual Plane.
  std::wstring leaf = L"bl";
  AppendCodePoint(&leaf, 0xFC);
  leaf += L"r-";
  AppendCodePoint(&leaf, 0x65E5);
  leaf += L"-";
  AppendCodePoint(&leaf, 0x1F600);
  const std::wstring name = dir.Wide("") + leaf;
  FILE* file = platform::OpenFile(name, "wb");
  ASSERT_NE(file, nullptr);
  fclose(file);
#ifdef _WIN32
  // The folder lists the name in UTF-16, the pair included.
  std::vector<std::wstring> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    listed.push_back(entry.path().filename().wstring());
  }
  EXPECT_EQ(listed, std::vector<std::wstring>{leaf});
#else
  // The system's name is the UTF-8 bytes.
  EXPECT_EQ(access((dir.path() + "/bl\xC3\xBCr-\xE6\x97\xA5-\xF0\x9F\x98\x80").c_str(), F_OK), 0);
#endif
  EXPECT_EQ(platform::RemoveFile(name), 0);
  EXPECT_NE(platform::RemoveFile(name), 0);
}

TEST(WidePaths, RemovingAFileNeverRemovesADirectory) {
  WidePathFolder dir;
  ASSERT_TRUE(fs::create_directory(dir.File("blur.12.log")));
  EXPECT_NE(platform::RemoveFile(dir.Wide("blur.12.log")), 0);
  EXPECT_TRUE(fs::is_directory(dir.File("blur.12.log"))) << "the empty directory stays";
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
  // Busy until the times move: Windows counts them in scheduler ticks (about 15.6 ms), so a
  // fixed amount of work may fall within one tick on a fast machine.
  uint64_t kernel2 = kernel, user2 = user;
  volatile uint64_t spin = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kernel2 + user2 == kernel + user && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) spin = spin + i;
    ASSERT_TRUE(platform::ProcessTimes100ns(&kernel2, &user2));
  }
  EXPECT_GT(kernel2 + user2, kernel + user) << "10 s of work did not show in the process times";
  // 100-ns units since 1970 (since 1601 on Windows) are well past 1.6e16 in this century.
  EXPECT_GT(platform::SystemTime100ns(), 16000000000000000ull);
  EXPECT_GE(platform::ProcessorCount(), 1);
}

TEST(Ids, ThreadIdsDiffer) {
  uint32_t mainId = platform::CurrentThreadId();
  uint32_t otherId = 0;
  std::thread([&] { otherId = platform::CurrentThreadId(); }).join();
  EXPECT_NE(mainId, otherId);
#ifdef _WIN32
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(GetCurrentProcessId()));
  EXPECT_NE(mainId, 0u);
#else
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(mainId, static_cast<uint32_t>(getpid()));
#endif
}

TEST(ChildProcess, ThisProcessIsRunning) {
  EXPECT_EQ(platform::StateOfProcess(static_cast<int32_t>(platform::CurrentProcessId())),
            platform::ProcessState::kRunning);
}

#ifndef _WIN32
// A real child through its life: waiting, stopped by a signal, killed (a zombie not yet reaped
// is gone too), and reaped.
TEST(ChildProcess, StateFollowsAChildFromWaitingToStoppedToGone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  EXPECT_EQ(platform::StateOfProcess(child), platform::ProcessState::kRunning);

  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(platform::StateOfProcess(child), platform::ProcessState::kStopped);

  platform::KillProcess(child);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ended.si_status, SIGKILL);
  EXPECT_EQ(platform::StateOfProcess(child), platform::ProcessState::kGone);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(platform::StateOfProcess(child), platform::ProcessState::kGone);
}
#endif

TEST(LocalTime, FieldsAreInRange) {
  platform::LocalTime now = platform::CurrentLocalTime();
  EXPECT_GE(now.year, 2020);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

// A regular file opens with its size, as "rb" with blocking reads and closed on exec; what is
// not a regular file is refused without waiting on it. (FIFOs, which would block, are tried
// with a bound beside the background picture's loading.)
TEST(OpenRegularFileForReading, OpensRegularFilesOnly) {
  WidePathFolder dir;
  WriteWholeFile(dir.File("picture.png"), "0123456789");
  uint64_t size = 0;
  FILE* file = platform::OpenRegularFileForReading(dir.Wide("picture.png"), &size);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(size, 10u);
  char bytes[16] = {};
  EXPECT_EQ(fread(bytes, 1, sizeof bytes, file), 10u);
  EXPECT_STREQ(bytes, "0123456789");
#ifndef _WIN32
  EXPECT_EQ(fcntl(fileno(file), F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
  EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
#endif
  fclose(file);

  ASSERT_TRUE(fs::create_directory(dir.File("folder")));
#ifdef _WIN32
  // A device, and a named pipe whose server waits for a client.
  const std::wstring pipe =
      L"\\\\.\\pipe\\blur-platform-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server =
      CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::wstring others[] = {std::wstring(L"NUL"), pipe};
#else
  const std::wstring others[] = {std::wstring(L"/dev/null"), std::wstring(L"/dev/zero")};
#endif
  for (const std::wstring& path : {dir.Wide("folder"), dir.Wide("missing"), others[0], others[1]}) {
    size = 7;
    EXPECT_EQ(platform::OpenRegularFileForReading(path, &size), nullptr)
        << std::string(path.begin(), path.end());
    EXPECT_EQ(size, 7u) << "untouched";
  }
#ifdef _WIN32
  CloseHandle(server);
#endif
}

// A file's stamp stays while nothing happens to it, and moves with each thing that could make
// a picture load that did not: new contents of another size, a new write time, another file
// put in its place (same size and time, another identity), and on POSIX new permissions.
TEST(RegularFileStamp, MovesWhenTheFileChanges) {
  WidePathFolder dir;
  const std::wstring path = dir.Wide("picture.png");
  const platform::FileStamp none = platform::RegularFileStamp(path);
  EXPECT_FALSE(none.regular);
  WriteWholeFile(dir.File("picture.png"), "0123456789");
  platform::FileStamp before = platform::RegularFileStamp(path);
  EXPECT_TRUE(before.regular);
  EXPECT_EQ(before.size, 10u);
  EXPECT_FALSE(platform::SameFileStamp(none, before));
  EXPECT_TRUE(platform::SameFileStamp(before, platform::RegularFileStamp(path)));

  const auto expectMoved = [&](const char* what) {
    const platform::FileStamp after = platform::RegularFileStamp(path);
    EXPECT_TRUE(after.regular) << what;
    EXPECT_FALSE(platform::SameFileStamp(before, after)) << what;
    before = after;
  };
  WriteWholeFile(dir.File("picture.png"), "01234567890");
  expectMoved("longer");
  fs::last_write_time(dir.File("picture.png"),
                      fs::last_write_time(dir.File("picture.png")) + std::chrono::seconds(5));
  expectMoved("touched");
  WriteWholeFile(dir.File("other.png"), "abcdefghijk");
  fs::last_write_time(dir.File("other.png"), fs::last_write_time(dir.File("picture.png")));
  fs::rename(dir.File("other.png"), dir.File("picture.png"));
  EXPECT_EQ(platform::RegularFileStamp(path).size, before.size);
  expectMoved("replaced");
#ifndef _WIN32
  // A change time is taken from a clock that may tick only every few milliseconds (or
  // seconds, by the file system), so it may not have moved since the rename: the permissions
  // are switched until the file's own change time has moved, whatever the stamp says.
  const auto changeTime = [&] {
    struct stat info {};
    EXPECT_EQ(stat(dir.File("picture.png").c_str(), &info), 0);
    return int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool writable = true;
  do {
    fs::permissions(dir.File("picture.png"), fs::perms::owner_write,
                    writable ? fs::perm_options::remove : fs::perm_options::add);
    writable = !writable;
  } while (changeTime() == before.changed && std::chrono::steady_clock::now() < deadline);
  expectMoved("permissions");
#endif
  fs::remove(dir.File("picture.png"));
  EXPECT_TRUE(platform::SameFileStamp(none, platform::RegularFileStamp(path)));

  ASSERT_TRUE(fs::create_directory(dir.File("folder")));
#ifdef _WIN32
  const std::wstring device = L"NUL";
#else
  const std::wstring device = L"/dev/null";
#endif
  for (const std::wstring& other : {dir.Wide("folder"), device}) {
    EXPECT_FALSE(platform::RegularFileStamp(other).regular);
  }
}

}  // namespace
