// The worker's real log, pointed at a temporary directory, read back by tests.
#pragma once

#include <string>
#include <vector>

namespace doubles {

// A directory made for one test process and removed with everything in it at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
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

std::string ReadWholeFile(const std::string& path);

// The process's log, in a temporary directory of its own: set up on first use, before any
// line is written.
class TestLog {
 public:
  static TestLog& Instance();

  const std::string& directory() const { return directory_.path(); }
  std::string FilePath() const;
  // The current size of blur.log: lines after it are the ones a test writes.
  size_t Mark() const;
  std::string TextSince(size_t mark) const;
  std::vector<LogLine> LinesSince(size_t mark) const;
  // Messages of level 0 since `mark`, in order.
  std::vector<std::string> MessagesSince(size_t mark) const;

 private:
  TestLog();
  TemporaryDirectory directory_;
};

}  // namespace doubles
