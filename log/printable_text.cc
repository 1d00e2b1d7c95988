/*
 * Walks the bytes by the given length, so an inner NUL is escaped too and does not end the text.
 */
#include "log/printable_text.h"

std::string PrintableText(const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // As a signed char, 0xC3 would be negative; unsigned, it splits into the digits c and 3.
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      out.push_back(static_cast<char>(byte));
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}
