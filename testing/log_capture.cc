/*
 * Points the process's log at a fresh temporary directory and reads it back as parsed lines. A
 * test takes Mark() before the work it checks and hands the result to one of the methods ending in
 * Since, which build on each other: MessagesSince filters LinesSince, which parses TextSince. Each
 * call reads the log file anew, so a line counts once it has reached the file, and a log that does
 * not exist yet reads as empty.
 */
#include "testing/log_capture.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <stdexcept>

#include "log/log_file.h"

namespace doubles {
namespace {

// A nonzero return ends nftw's walk, so the first entry that cannot be removed leaves the rest in
// place.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blur-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // FTW_DEPTH visits a directory after its contents, as remove() needs it empty; FTW_PHYS removes
  // a link itself, not what it points to.
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<LogLine> ParseLogLines(const std::string& text) {
  // For example "0:[12:34:56.789 01-02-2024]   12:  34 text" gives level 0, process 12, thread 34
  // and the message "text".
  static const std::regex header(
      R"(^(-?\d+):\[\d\d:\d\d:\d\d\.\d\d\d \d\d-\d\d-\d{4,}\] ( *\d+):( *\d+) )");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    LogLine parsed;
    std::smatch match;
    if (std::regex_search(line, match, header)) {
      parsed.level = std::stoi(match[1].str());
      parsed.processId = static_cast<unsigned>(std::stoul(match[2].str()));
      parsed.threadId = static_cast<unsigned>(std::stoul(match[3].str()));
      parsed.message = line.substr(static_cast<size_t>(match.length(0)));
    } else {
      parsed.level = -1;
      parsed.message = line;
    }
    lines.push_back(parsed);
    start = end + 1;
  }
  return lines;
}

std::string ReadWholeFile(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
  fclose(file);
  return text;
}

TestLog& TestLog::Instance() {
  static TestLog log;
  return log;
}

TestLog::TestLog() { LogFile::Instance().directory = directory_.path(); }

std::string TestLog::FilePath() const { return directory_.path() + "/blur.log"; }

size_t TestLog::Mark() const { return ReadWholeFile(FilePath()).size(); }

std::string TestLog::TextSince(size_t mark) const {
  const std::string text = ReadWholeFile(FilePath());
  // The comparison also covers a mark beyond the end, for which substr would throw.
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

}  // namespace doubles
