#include "log/log_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "log/convert_to_wide.h"
#include "platform/platform.h"

namespace {

constexpr int kLineBufferSize = 1088;
constexpr char kHeaderFormat[] = "%d:[%02d:%02d:%02d.%03d %02d-%02d-%02d] %6u:%6u ";

// Both outlive the LogFile: lines that libraries deliver during exit find the log gone and are
// dropped instead of reaching a destroyed object.
std::mutex& WriteLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::atomic<bool> log_destroyed{false};

std::wstring LogPath(const std::string& directory, const std::string& name) {
  return ConvertToWide(directory + platform::kPathSeparator + name, "utf-8");
}

std::string GenerationName(int generation) { return "blur." + std::to_string(generation) + ".log"; }

}  // namespace

LogFile& LogFile::Instance() {
  static LogFile instance;
  return instance;
}

LogFile::~LogFile() {
  std::lock_guard<std::mutex> hold(WriteLock());
  log_destroyed.store(true);
  if (file != nullptr) fclose(file);
  file = nullptr;
}

void LogFile::Write(int32_t level, const char* text, int32_t length) {
  std::lock_guard<std::mutex> hold(WriteLock());
  if (log_destroyed.load()) return;
  if (Open() == -1) return;

  const platform::LocalTime now = platform::CurrentLocalTime();
  const uint32_t thread_id = platform::CurrentThreadId();

  char line[kLineBufferSize];
  int header =
      snprintf(line, kLogLineLimit + 1, kHeaderFormat, level, now.hour, now.minute, now.second,
               now.millisecond, now.month, now.day, now.year, processId, thread_id);
  header = std::clamp(header, 0, kLogLineLimit);
  const int32_t taken = std::max(0, std::min(length, kLogLineLimit - header));
  if (taken > 0) memcpy(line + header, text, static_cast<size_t>(taken));
  line[header + taken] = '\0';

  fprintf(file, "%s\n", line);
  fflush(file);

  fileSize += static_cast<uint32_t>(header + taken);
  if (fileSize > kLogRotateSize) {
    fclose(file);
    file = nullptr;
    Rotate();
  }
}

int32_t LogFile::Open() {
  if (file != nullptr) return 0;
  file = platform::OpenFile(LogPath(directory, "blur.log"), "a+");
  if (file == nullptr) return -1;
  fseek(file, 0, SEEK_END);
  fileSize = static_cast<uint32_t>(ftell(file));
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
