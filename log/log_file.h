// The worker's process-wide log: stamped lines appended to blur.log in the log directory,
// rotated through twelve older generations once the file passes 20 MiB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace logging {

class LogFile {
 public:
  // The one log, created on first use and never destroyed: library threads may still log
  // while the process exits.
  static LogFile& Instance();

  // Appends one line: header, then `length` bytes of `text` (cut at a NUL inside them, and
  // cut to fit 1056 characters in all). A line reaches the file whole or not at all. Safe to
  // call from any thread.
  void Write(int32_t level, const char* text, int32_t length);

  // Closes the file for good: every later line is dropped. Start-up calls it at exit, or
  // before the first line when the log cannot be used at all.
  void Close();
  // Says on standard error, in one line, that logging is off and why (`reason`), then closes
  // the log for good as Close does.
  void TurnOff(const char* reason);

  // Used by Write: 0 when the current file is open, -1 when it cannot be opened.
  int32_t Open();
  // Used by Write once the current file is closed: moves every generation up by one.
  void Rotate();

  FILE* file = nullptr;
  uint32_t processId = 0;
  // Saturates at its maximum, so that a file of 4 GiB or more still counts as above the limit.
  uint32_t fileSize = 0;
  std::string directory;

 private:
  LogFile() = default;
  ~LogFile() = delete;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void TurnOffHeld(const char* reason);
  void CloseIfMovedAway(int64_t now);

  std::mutex lock_;
  bool closed_ = false;
  // What was opened, to see whether blur.log still names it: another writer in the same folder
  // may have rotated it away or removed it.
  std::wstring openedPath_;
  platform::FileIdentity opened_;
  int64_t lastLookMs_ = 0;  // on the line clock, see kLogLookIntervalMs
};

// Replaces the clock that stamps the lines; null restores the local time. For tests only.
void SetLogTimeForTesting(platform::LocalTime (*source)());

constexpr uint32_t kLogRotateSize = 20971520;  // 20 MiB; a file above it is rotated
constexpr int kLogLineLimit = 1056;
// What a level-0 message always has of a line, whatever its header: the longest header is 50
// characters ("0:[hh:mm:ss.mmm MM-DD-YYYY] " and two ten-digit ids).
constexpr int kLogMessageRoom = kLogLineLimit - 50;
constexpr int kLogGenerations = 12;
// How often, at most, a writer looks whether blur.log is still the file it has open (one look
// at the path's file), on the clock that stamps the lines, read for the header anyway. A time
// and not a count of lines: a running worker writes a line or two a second, so a count would
// leave a quiet writer in the old file for minutes. Lines written in between go to the file
// that was blur.log, now blur.1.log: kept, and a second of them at most.
constexpr int64_t kLogLookIntervalMs = 1000;

// Writes a fixed text with a length that counts its terminating NUL.
template <size_t N>
inline void LogFixed(const char (&text)[N]) {
  LogFile::Instance().Write(0, text, static_cast<int32_t>(N));
}

}  // namespace logging
