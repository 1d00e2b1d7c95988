#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// Wide paths carry one code point per wide character; the system wants UTF-8 bytes.
std::string EncodePath(const std::wstring& path) {
  std::string out;
  out.reserve(path.size());
  for (wchar_t wide : path) {
    uint32_t c = static_cast<uint32_t>(wide);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The stream of a regular file's descriptor opened with O_NONBLOCK: reads and writes of a
// regular file never wait, and the stream gets the blocking ones fopen would give. The
// descriptor is closed when no stream can be made of it.
FILE* BlockingStream(int descriptor, const char* mode) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags != -1) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  FILE* file = fdopen(descriptor, mode);
  if (file == nullptr) close(descriptor);
  return file;
}

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.regular = true;
  identity.device = static_cast<uint64_t>(info.st_dev);
  identity.fileId = static_cast<uint64_t>(info.st_ino);
  return identity;
}

int64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Taken during static initialisation, which is as close to process start as we can see.
const int64_t process_start_ms = MonotonicMilliseconds();

uint64_t TimevalTo100ns(const timeval& value) {
  return static_cast<uint64_t>(value.tv_sec) * 10000000u +
         static_cast<uint64_t>(value.tv_usec) * 10u;
}

}  // namespace

const char kPathSeparator[] = "/";

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool NamesThisProgram(const std::string& word) {
  struct stat self {};
  if (word.empty() || stat("/proc/self/exe", &self) != 0) return false;
  auto isSelf = [&self](const std::string& path) {
    struct stat named {};
    return stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == self.st_dev && named.st_ino == self.st_ino;
  };
  if (word.find('/') != std::string::npos) return isSelf(word);
  struct stat here {};
  if (stat(word.c_str(), &here) == 0 && S_ISDIR(here.st_mode)) return false;
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return false;
  const std::string entries = searchPath;
  for (size_t begin = 0; begin <= entries.size();) {
    size_t end = entries.find(':', begin);
    if (end == std::string::npos) end = entries.size();
    // An empty entry is the working directory.
    const std::string folder = end > begin ? entries.substr(begin, end - begin) : ".";
    if (isSelf(folder + "/" + word)) return true;
    begin = end + 1;
  }
  return false;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? name : "";
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

LocalTime CurrentLocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  return LocalTime{local.tm_year + 1900,
                   local.tm_mon + 1,
                   local.tm_mday,
                   local.tm_hour,
                   local.tm_min,
                   local.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000)};
}

int32_t ProcessClockMilliseconds() {
  // Wraps like a 32-bit clock(); callers compare differences.
  return static_cast<int32_t>(static_cast<uint32_t>(MonotonicMilliseconds() - process_start_ms));
}

uint64_t SystemTime100ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

bool ProcessTimes100ns(uint64_t* kernel, uint64_t* user) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  *kernel = TimevalTo100ns(usage.ru_stime);
  *user = TimevalTo100ns(usage.ru_utime);
  return true;
}

int32_t ProcessorCount() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int32_t>(count) : 1;
}

FILE* OpenRegularFileForReading(const std::wstring& path, uint64_t* size) {
  const std::string name = EncodePath(path);
  // Opening a device can have effects of its own, so only a regular file is opened at all;
  // the check on the open file covers a path that changes in between.
  struct stat info {};
  if (stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever if none comes.
  const int descriptor = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) return nullptr;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return nullptr;
  }
  FILE* file = BlockingStream(descriptor, "rb");
  if (file != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return file;
}

FileStamp RegularFileStamp(const std::wstring& path) {
  FileStamp stamp;
  struct stat info {};
  if (stat(EncodePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return stamp;
  stamp.regular = true;
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.fileId = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.modified = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  stamp.changed = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return stamp;
}

FILE* OpenFile(const std::wstring& path, const char* mode) {
  return OpenFile(EncodePath(path), mode);
}

FILE* OpenFile(const std::string& path, const char* mode) {
  // "e": O_CLOEXEC, so that a worker started meanwhile never holds the file.
  return fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

FILE* OpenLogFile(const std::wstring& path, bool* refused, FileIdentity* identity) {
  const std::string name = EncodePath(path);
  *refused = false;
  // Opening a device can have effects of its own, so what is there already is looked at first;
  // the check on the open file covers a path that changes in between.
  struct stat info {};
  if (lstat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    *refused = true;
    return nullptr;
  }
  // Without O_NONBLOCK a FIFO would take the lines until its pipe is full, then stop the writer.
  const int descriptor =
      open(name.c_str(),
           O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (descriptor < 0) {
    // A link, a directory, or a FIFO or socket with no reader that came since the look.
    *refused = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return nullptr;
  }
  const bool read = fstat(descriptor, &info) == 0;
  if (!read || !S_ISREG(info.st_mode)) {
    *refused = read;
    close(descriptor);
    return nullptr;
  }
  FILE* file = BlockingStream(descriptor, "a+");
  if (file == nullptr) return nullptr;
  *identity = IdentityOf(info);
  return file;
}

FileIdentity LogPathIdentity(const std::wstring& path) {
  struct stat info {};
  if (lstat(EncodePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return FileIdentity{};
  return IdentityOf(info);
}

// remove() would also delete an empty directory of that name. A symbolic link is removed
// itself; the file it names is untouched.
int RemoveFile(const std::wstring& path) { return RemoveFile(EncodePath(path)); }

int RemoveFile(const std::string& path) { return unlink(path.c_str()); }

int ResolveReadableFile(const std::string& path, std::string* resolved, std::string* error) {
  char absolute[PATH_MAX];
  if (realpath(path.c_str(), absolute) == nullptr || access(absolute, R_OK) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  struct stat status {};
  if (stat(absolute, &status) != 0 || !S_ISREG(status.st_mode)) return kNotARegularFile;
  *resolved = absolute;
  return 0;
}

bool RenameNoReplace(const std::wstring& from, const std::wstring& to) {
  const std::string source = EncodePath(from);
  const std::string target = EncodePath(to);
#ifdef SYS_renameat2
  constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
              kRenameNoReplace) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without the flag: a hard link fails on an existing target as well. Without
  // AT_SYMLINK_FOLLOW a link in the source's place is itself linked, never the file it names.
  if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) return false;
  unlink(source.c_str());
  return true;
}

void IgnoreFileSizeLimitSignal() { signal(SIGXFSZ, SIG_IGN); }

bool FileSize(FILE* file, uint64_t* size) {
  struct stat info {};
  if (fstat(fileno(file), &info) != 0) return false;
  *size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool AppendWhole(FILE* file, const char* data, size_t size) {
  const int descriptor = fileno(file);
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(descriptor, data + done, size - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == size) return true;
  // Appended bytes sit at the end: take the file back to where it stood before them.
  if (done > 0) {
    struct stat info {};
    if (fstat(descriptor, &info) == 0 && static_cast<uint64_t>(info.st_size) >= done) {
      if (ftruncate(descriptor, info.st_size - static_cast<off_t>(done)) != 0) return false;
    }
  }
  return false;
}

ProcessState StateOfProcess(int32_t process) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(process));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return ProcessState::kGone;
  char line[512];
  const bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  // "pid (name) S ...": the name may hold blanks and parentheses, the state follows the last.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  if (close == nullptr || close[1] != ' ') return ProcessState::kRunning;
  switch (close[2]) {
    case 'Z':
    case 'X':
      return ProcessState::kGone;
    case 'T':
    case 't':
      return ProcessState::kStopped;
    default:
      return ProcessState::kRunning;
  }
}

void KillProcess(int32_t process) {
  if (process > 0) kill(static_cast<pid_t>(process), SIGKILL);
}

}  // namespace platform
