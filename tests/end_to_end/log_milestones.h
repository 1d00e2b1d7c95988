// The worker's log lines that an end-to-end case looks for, in the order they came.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

// The texts of `wanted` that lines of `log` contain, in order; a text that comes again on the
// lines right after its first is listed once.
inline std::vector<std::string> MilestonesIn(const std::string& log,
                                             std::initializer_list<const char*> wanted) {
  std::vector<std::string> seen;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* text : wanted) {
      if (line.find(text) != std::string::npos && (seen.empty() || seen.back() != text)) {
        seen.push_back(text);
      }
    }
  }
  return seen;
}
