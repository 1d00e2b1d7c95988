#include "log/log_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "log/convert_to_wide.h"
#include "platform/platform.h"

namespace logging {
namespace {

constexpr int kLineBufferSize = 1088;
constexpr char kHeaderFormat[] = "%d:[%02d:%02d:%02d.%03d %02d-%02d-%02d] %6u:%6u ";

std::atomic<platform::LocalTime (*)()> timeSource{nullptr};

platform::LocalTime LineTime() {
  const auto source = timeSource.load(std::memory_order_relaxed);
  return source != nullptr ? source() : platform::CurrentLocalTime();
}

// False when the directory is not valid UTF-8: every log path would then convert to the same
// failure text, and the rotation would delete the current file. (A real log path ends in
// ".log", so it never reads like the failure text.)
bool LogPath(const std::string& directory, const std::string& name, std::wstring* path) {
  *path = ConvertToWide(directory + platform::kPathSeparator + name, "utf-8");
  return *path != L"bad conversion";
}

std::wstring LogPath(const std::string& directory, const std::string& name) {
  std::wstring path;
  LogPath(directory, name, &path);
  return path;
}

std::string GenerationName(int generation) { return "blur." + std::to_string(generation) + ".log"; }

// The line clock as a count of milliseconds: not a calendar's (every month has 31 days), but
// it grows with the time, so a month's end only brings a look early.
int64_t LineClockMs(const platform::LocalTime& time) {
  const int64_t days = (int64_t{time.year} * 12 + time.month - 1) * 31 + time.day - 1;
  return (((days * 24 + time.hour) * 60 + time.minute) * 60 + time.second) * 1000 +
         time.millisecond;
}

uint32_t SaturatedCount(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void SetLogTimeForTesting(platform::LocalTime (*source)()) { timeSource.store(source); }

LogFile& LogFile::Instance() {
  // Static storage that is never destructed: a line that arrives during exit still finds a
  // live object, and Close decides what becomes of it.
  alignas(LogFile) static unsigned char storage[sizeof(LogFile)];
  static LogFile* const instance = new (storage) LogFile;
  return *instance;
}

void LogFile::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  if (file != nullptr) fclose(file);
  file = nullptr;
}

void LogFile::TurnOff(const char* reason) {
  std::lock_guard<std::mutex> hold(lock_);
  TurnOffHeld(reason);
}

void LogFile::TurnOffHeld(const char* reason) {
  std::fprintf(stderr, "blur-worker: %s; logging is off\n", reason);
  closed_ = true;
  if (file != nullptr) fclose(file);
  file = nullptr;
}

void LogFile::CloseIfMovedAway(int64_t now) {
  // A clock that went back looks at once, and counts from there.
  if (now - lastLookMs_ < kLogLookIntervalMs && now >= lastLookMs_) return;
  lastLookMs_ = now;
  if (platform::SameFile(platform::LogPathIdentity(openedPath_), opened_)) return;
  fclose(file);
  file = nullptr;
}

void LogFile::Write(int32_t level, const char* text, int32_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return;
  const platform::LocalTime now = LineTime();
  const int64_t nowMs = LineClockMs(now);
  if (file != nullptr) CloseIfMovedAway(nowMs);
  const bool opening = file == nullptr;
  if (Open() == -1) return;
  if (opening) lastLookMs_ = nowMs;

  const uint32_t threadId = platform::CurrentThreadId();

  char line[kLineBufferSize];
  int header =
      snprintf(line, kLogLineLimit + 1, kHeaderFormat, level, now.hour, now.minute, now.second,
               now.millisecond, now.month, now.day, now.year, processId, threadId);
  header = std::clamp(header, 0, kLogLineLimit);
  const int32_t taken = std::max(0, std::min(length, kLogLineLimit - header));
  if (taken > 0) memcpy(line + header, text, static_cast<size_t>(taken));
  // The line ends at its first NUL, as "%s\n" would write it.
  const size_t shown = strnlen(line, static_cast<size_t>(header + taken));
  line[shown] = '\n';

  // A line that could not be written whole left nothing behind and is not counted.
  if (!platform::AppendWhole(file, line, shown + 1)) return;

  fileSize = SaturatedCount(uint64_t{fileSize} + static_cast<uint64_t>(header + taken));
  if (fileSize > kLogRotateSize) {
    fclose(file);
    file = nullptr;
    Rotate();
  }
}

int32_t LogFile::Open() {
  if (file != nullptr) return 0;
  std::wstring path;
  if (!LogPath(directory, "blur.log", &path)) return -1;
  bool refused = false;
  file = platform::OpenLogFile(path, &refused, &opened_);
  if (file == nullptr) {
    // Someone else's link or FIFO in a shared folder: never written through, never waited on.
    if (refused) {
      const std::string reason =
          "the log file " + directory + platform::kPathSeparator + "blur.log is not a regular file";
      TurnOffHeld(reason.c_str());
    }
    return -1;
  }
  openedPath_ = std::move(path);
  uint64_t size = 0;
  platform::FileSize(file, &size);
  fileSize = SaturatedCount(size);
  return 0;
}

void LogFile::Rotate() {
  platform::RemoveFile(LogPath(directory, GenerationName(kLogGenerations)));
  for (int generation = kLogGenerations - 1; generation >= 1; --generation) {
    platform::RenameNoReplace(LogPath(directory, GenerationName(generation)),
                              LogPath(directory, GenerationName(generation + 1)));
  }
  platform::RenameNoReplace(LogPath(directory, "blur.log"), LogPath(directory, GenerationName(1)));
}

}  // namespace logging
