// The worker's real log, pointed at a temporary folder, read back by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/temporary_folder.h"

namespace logging::testing {

// Points the process's log at `directory` (empty: nowhere), its file closed and counted from
// zero, its lines stamped with `processId`.
void PointLogAt(const std::string& directory, uint32_t processId);

// The log tests' fixture: a fresh log directory that the log writes into, counted from zero;
// removed after, the log pointed nowhere.
class LogDirectory {
 public:
  explicit LogDirectory(uint32_t processId) { PointLogAt(folder_.path(), processId); }
  ~LogDirectory() { PointLogAt("", 0); }
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;
  const std::string& path() const { return folder_.path(); }
  bool Exists(const std::string& name) const;
  void Put(const std::string& name, const std::string& content) const;

 private:
  test_support::TemporaryFolder folder_;
};

struct LogLine {
  int level = 0;
  unsigned processId = 0;
  unsigned threadId = 0;
  std::string message;  // everything after the header's closing blank
};

// Parses the lines of a log file's text. A line without a header (the empty line after a
// message that ends with its own line break) comes back with `level` -1 and no message.
std::vector<LogLine> ParseLogLines(const std::string& text);

// The process's log, in a temporary folder of its own for the tests of the folders that log:
// set up on first use, before any line is written.
class TestLog {
 public:
  static TestLog& Instance();

  const std::string& directory() const { return directory_.path(); }
  std::string FilePath() const;
  // Opens blur.log now, so that a test's first line does not add a descriptor of its own.
  void Open() const;
  // The current size of blur.log: lines after it are the ones a test writes.
  size_t Mark() const;
  std::string TextSince(size_t mark) const;
  std::vector<LogLine> LinesSince(size_t mark) const;
  // Messages of level 0 since `mark`, in order.
  std::vector<std::string> MessagesSince(size_t mark) const;

 private:
  TestLog();
  test_support::TemporaryFolder directory_;
};

// Reads what is appended to the test log after a mark: the messages (text after each whole
// line's header, whatever its level) and how much the writer counted.
class LogCapture {
 public:
  LogCapture();
  // Messages of the lines written since construction or the last call.
  std::vector<std::string> NewMessages();
  // The writer's count of bytes since construction or the last NewMessages call, minus the
  // bytes of the lines actually in the file (each counted without its line end).
  int64_t CountedMinusWritten() const { return countedMinusWritten_; }

 private:
  size_t fileOffset_ = 0;
  uint32_t countedSize_ = 0;
  int64_t countedMinusWritten_ = 0;
};

}  // namespace logging::testing
