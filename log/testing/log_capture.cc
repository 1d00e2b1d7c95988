/*
 * Points the process-wide log at a temporary folder and reads back from disk what was written
 * there. The setup code changes the fields of the one shared log directly, so its state carries
 * over from test to test. Readers therefore work from a byte offset taken beforehand: the text
 * past it is split into lines, and each header is parsed or stripped. LogCapture also sets the
 * growth of the log's own counter against the bytes found.
 */
#include "log/testing/log_capture.h"

#include <cstdio>
#include <regex>

#include "log/log_file.h"
#include "testing/files.h"

namespace logging::testing {
namespace {

using test_support::ReadWholeFile;
using test_support::SplitLines;

// The message of a line: what follows "] pid:tid ".
std::string MessageOf(const std::string& line) {
  size_t at = line.find("] ");
  if (at == std::string::npos) return line;
  at += 2;
  while (at < line.size() && line[at] == ' ') ++at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at < line.size() && line[at] == ':') ++at;
  while (at < line.size() && line[at] == ' ') ++at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  // Only one blank closes the header; further blanks belong to the message, so "] 12:34   x" gives
  // "  x".
  if (at < line.size() && line[at] == ' ') ++at;
  return line.substr(at);
}

}  // namespace

void PointLogAt(const std::string& directory, uint32_t processId) {
  LogFile& log = LogFile::Instance();
  // Closed before the pointer is cleared, or the stream would leak.
  if (log.file != nullptr) fclose(log.file);
  log.file = nullptr;
  log.fileSize = 0;
  log.processId = processId;
  log.directory = directory;
}

bool LogDirectory::Exists(const std::string& name) const {
  return test_support::FileExists(folder_.File(name));
}

void LogDirectory::Put(const std::string& name, const std::string& content) const {
  test_support::WriteWholeFile(folder_.File(name), content);
}

std::vector<LogLine> ParseLogLines(const std::string& text) {
  static const std::regex header(
      R"(^(-?\d+):\[\d\d:\d\d:\d\d\.\d\d\d \d\d-\d\d-\d{4,}\] ( *\d+):( *\d+) )");
  std::vector<LogLine> lines;
  for (const std::string& line : SplitLines(text)) {
    LogLine parsed;
    std::smatch match;
    if (std::regex_search(line, match, header)) {
      parsed.level = std::stoi(match[1].str());
      // The captured id keeps its padding; stoul skips leading blanks, so "  12" gives 12.
      parsed.processId = static_cast<unsigned>(std::stoul(match[2].str()));
      parsed.threadId = static_cast<unsigned>(std::stoul(match[3].str()));
      // The pattern is anchored at the line's start, so the match's length is also the message's
      // offset.
      parsed.message = line.substr(static_cast<size_t>(match.length(0)));
    } else {
      parsed.level = -1;
      parsed.message = line;
    }
    lines.push_back(parsed);
  }
  return lines;
}

TestLog& TestLog::Instance() {
  static TestLog log;
  return log;
}

TestLog::TestLog() { PointLogAt(directory_.path(), LogFile::Instance().processId); }

std::string TestLog::FilePath() const { return directory_.File("blur.log"); }

void TestLog::Open() const { LogFile::Instance().Open(); }

size_t TestLog::Mark() const { return ReadWholeFile(FilePath()).size(); }

std::string TestLog::TextSince(size_t mark) const {
  const std::string text = ReadWholeFile(FilePath());
  // substr throws for an offset past the end, so a file now shorter than the mark gives empty text
  // instead.
  return mark < text.size() ? text.substr(mark) : std::string();
}

std::vector<LogLine> TestLog::LinesSince(size_t mark) const {
  return ParseLogLines(TextSince(mark));
}

std::vector<std::string> TestLog::MessagesSince(size_t mark) const {
  std::vector<std::string> messages;
  for (const LogLine& line : LinesSince(mark)) {
    if (line.level == 0) messages.push_back(line.message);
  }
  return messages;
}

LogCapture::LogCapture() {
  // Opening comes first, so that both baselines already include whatever it does to the file and
  // the counter.
  TestLog::Instance().Open();
  fileOffset_ = TestLog::Instance().Mark();
  countedSize_ = LogFile::Instance().fileSize;
}

std::vector<std::string> LogCapture::NewMessages() {
  const std::string all = ReadWholeFile(TestLog::Instance().FilePath());
  std::vector<std::string> messages;
  int64_t written = 0;
  const std::string appended = fileOffset_ < all.size() ? all.substr(fileOffset_) : std::string();
  for (const std::string& line : SplitLines(appended, false)) {
    written += static_cast<int64_t>(line.size());
    messages.push_back(MessageOf(line));
  }
  const uint32_t counted = LogFile::Instance().fileSize;
  // Widened to 64 bits, so a counter that went down gives a negative result instead of wrapping.
  // From 100 to 150 with lines of 20 and 28 bytes, the result is 2.
  countedMinusWritten_ = int64_t{counted} - countedSize_ - written;
  fileOffset_ = all.size();
  countedSize_ = counted;
  return messages;
}

}  // namespace logging::testing
