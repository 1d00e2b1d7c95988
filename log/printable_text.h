// Outside text made safe for one log line.
#pragma once

#include <cstddef>
#include <string>

// Bytes 0x20 to 0x7E stay as they are, except the backslash and the double quote; every other
// byte (control characters, line ends, bytes above 0x7E) becomes \xNN, so that the text can
// neither end a line nor forge one. The same rule as the exchange's channel name in its log.
std::string PrintableText(const char* text, size_t length);
inline std::string PrintableText(const std::string& text) {
  return PrintableText(text.data(), text.size());
}
