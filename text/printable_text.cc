/*
 * Measures how wide the bytes become once escaped, then writes them whole or as a start and an end
 * around the elision. Width and Append must agree on every byte, because the limit is checked with
 * one and the text written with the other.
 */
#include "text/printable_text.h"

namespace text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kElision[] = "...";
constexpr size_t kElisionLength = sizeof(kElision) - 1;
// At 16 the two ends get 7 and 6 characters, enough for a four-character escape each.
constexpr size_t kSmallestLimit = 16;

bool Plain(unsigned char byte) {
  // Escaping the backslash itself keeps a literal \x0a in the input distinct from an escaped line
  // break.
  return byte >= 0x20 && byte < 0x7f && byte != '\\' && byte != '"';
}

size_t Width(unsigned char byte) { return Plain(byte) ? 1 : 4; }

void Append(unsigned char byte, std::string* out) {
  if (Plain(byte)) {
    out->push_back(static_cast<char>(byte));
    return;
  }
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 15]);
}

}  // namespace

std::string PrintableText(const char* text, size_t length, size_t limit) {
  if (limit < kSmallestLimit) limit = kSmallestLimit;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t width = 0;
  // Stops once the limit is passed, so a very long text is not measured to its end.
  for (size_t i = 0; i < length && width <= limit; ++i) width += Width(bytes[i]);
  std::string out;
  if (width <= limit) {
    out.reserve(width);
    for (size_t i = 0; i < length; ++i) Append(bytes[i], &out);
    return out;
  }
  // The start gets the larger half of what is left beside the elision; whole escapes only.
  const size_t room = limit - kElisionLength;
  const size_t tail_room = room / 2;
  const size_t head_room = room - tail_room;
  size_t head = 0;
  size_t head_width = 0;
  while (head < length && head_width + Width(bytes[head]) <= head_room) {
    head_width += Width(bytes[head++]);
  }
  size_t tail = length;
  size_t tail_width = 0;
  // Walks backwards from the end; tail > head keeps a byte from being shown twice.
  while (tail > head && tail_width + Width(bytes[tail - 1]) <= tail_room) {
    tail_width += Width(bytes[--tail]);
  }
  out.reserve(head_width + kElisionLength + tail_width);
  for (size_t i = 0; i < head; ++i) Append(bytes[i], &out);
  out += kElision;
  for (size_t i = tail; i < length; ++i) Append(bytes[i], &out);
  return out;
}

}  // namespace text
