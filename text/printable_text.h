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

// A file path as the worker's log shows it: valid UTF-8 and backslashes stay as they are, so
// that "Straße.jpg" and "C:\Users\..." read as the user wrote them. Only what could end a line
// or forge one becomes \xNN, one escape a byte: control characters (C0, DEL, C1), the line and
// paragraph separators U+2028 and U+2029, and bytes that are not part of valid UTF-8. A path
// that would be longer than `limit` bytes keeps its start and its end around "..."; neither a
// character nor an escape is ever cut. `limit` below 16 counts as 16.
std::string LoggedPathText(const char* text, size_t length, size_t limit);
inline std::string LoggedPathText(const std::string& text, size_t limit) {
  return LoggedPathText(text.data(), text.size(), limit);
}

}  // namespace text
