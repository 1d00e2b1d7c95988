// Outside text (channel names, paths, library messages) as a log line may carry it, shown the
// same way in the exchange's lines and in the worker's.
#pragma once

#include <cstddef>
#include <string>

namespace text {

// Characters an outside name or path takes up in a log message at most: a line of the
// worker's log holds about 1000 characters and the exchange's messages stay under 500 with a
// name and a path in them.
constexpr size_t kPrintableTextLimit = 160;

// Control characters, bytes above 126, the backslash and the double quote become \xNN, so
// that no text can forge a log line or end a quoted one. A text that would be longer than
// `limit` characters keeps its start and its end around "..." (an escape is never cut);
// `limit` below 16 counts as 16.
std::string PrintableText(const char* text, size_t length, size_t limit = kPrintableTextLimit);
inline std::string PrintableText(const std::string& text, size_t limit = kPrintableTextLimit) {
  return PrintableText(text.data(), text.size(), limit);
}

}  // namespace text
