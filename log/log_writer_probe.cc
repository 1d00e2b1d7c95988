// A log writer in a process of its own, driven one command at a time, for the tests of writers
// that share a log folder. Usage: log_writer_probe DIR. Reads commands from standard input, one
// a line, and answers each with "ok" on standard output once it is done:
//   line TEXT  writes TEXT as a level-0 line
//   tick MS    moves the line clock on by MS milliseconds (it stands still otherwise)
//   full       counts the file as full, so that the next line rotates it after it is written
// Ends at the end of its input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log_file.h"
#include "platform/platform.h"

namespace {

int64_t clockMs = 0;

platform::LocalTime ProbeTime() {
  const int64_t ms = 10 * 3600000 + clockMs;  // from 10:00 on a day of its own
  return platform::LocalTime{2030,
                             6,
                             15,
                             static_cast<int>(ms / 3600000 % 24),
                             static_cast<int>(ms / 60000 % 60),
                             static_cast<int>(ms / 1000 % 60),
                             static_cast<int>(ms % 1000)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  logging::LogFile& log = logging::LogFile::Instance();
  log.processId = platform::CurrentProcessId();
  log.directory = argv[1];
  logging::SetLogTimeForTesting(&ProbeTime);
  char command[1200];
  while (std::fgets(command, sizeof command, stdin) != nullptr) {
    std::string text(command);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("line ", 0) == 0) {
      const std::string line = " " + text.substr(5);
      log.Write(0, line.data(), static_cast<int32_t>(line.size()));
    } else if (text.rfind("tick ", 0) == 0) {
      clockMs += std::atoll(text.c_str() + 5);
    } else if (text == "full") {
      log.fileSize = logging::kLogRotateSize;
    } else {
      return 2;
    }
    std::fputs("ok\n", stdout);
    std::fflush(stdout);
  }
  return 0;
}
