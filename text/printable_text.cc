#include "text/printable_text.h"

#include <vector>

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

// The length of the valid UTF-8 sequence at the start of `bytes` (shortest form, no
// surrogates, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(const unsigned char* bytes, size_t left) {
  const unsigned char lead = bytes[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

// One unit of a logged path: a character shown as it is, or a byte shown as an escape.
struct PathUnit {
  size_t bytes;  // of the text
  size_t width;  // in the log
  bool escaped;
};

PathUnit PathUnitAt(const unsigned char* bytes, size_t left) {
  const size_t length = Utf8SequenceLength(bytes, left);
  const bool control = (length == 1 && (bytes[0] < 0x20 || bytes[0] == 0x7F)) ||
                       (length == 2 && bytes[0] == 0xC2 && bytes[1] < 0xA0) ||
                       (length == 3 && bytes[0] == 0xE2 && bytes[1] == 0x80 &&
                        (bytes[2] == 0xA8 || bytes[2] == 0xA9));
  if (length == 0) return {1, 4, true};
  if (control) return {length, 4 * length, true};
  return {length, length, false};
}

void AppendPathUnit(const unsigned char* bytes, const PathUnit& unit, std::string* out) {
  if (!unit.escaped) {
    out->append(reinterpret_cast<const char*>(bytes), unit.bytes);
    return;
  }
  for (size_t i = 0; i < unit.bytes; ++i) {
    out->push_back('\\');
    out->push_back('x');
    out->push_back(kHexDigits[bytes[i] >> 4]);
    out->push_back(kHexDigits[bytes[i] & 15]);
  }
}

// `count` units of text too wide for `limit`, shortened in the middle to whole units around
// the elision: the start gets the larger half of what is left beside it.
template <typename WidthOf, typename AppendUnit>
std::string Elided(size_t count, size_t limit, WidthOf widthOf, AppendUnit append) {
  const size_t room = limit - kElisionLength;
  const size_t tailRoom = room / 2;
  const size_t headRoom = room - tailRoom;
  size_t head = 0;
  size_t headWidth = 0;
  while (head < count && headWidth + widthOf(head) <= headRoom) headWidth += widthOf(head++);
  size_t tail = count;
  size_t tailWidth = 0;
  while (tail > head && tailWidth + widthOf(tail - 1) <= tailRoom) {
    tailWidth += widthOf(--tail);
  }
  std::string out;
  out.reserve(headWidth + kElisionLength + tailWidth);
  for (size_t i = 0; i < head; ++i) append(i, &out);
  out += kElision;
  for (size_t i = tail; i < count; ++i) append(i, &out);
  return out;
}

}  // namespace

std::string LoggedPathText(const char* text, size_t length, size_t limit) {
  if (limit < kSmallestLimit) limit = kSmallestLimit;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::vector<size_t> starts;  // of each unit, and the end
  std::vector<PathUnit> units;
  size_t width = 0;
  for (size_t at = 0; at < length;) {
    const PathUnit unit = PathUnitAt(bytes + at, length - at);
    starts.push_back(at);
    units.push_back(unit);
    width += unit.width;
    at += unit.bytes;
  }
  if (width <= limit) {
    std::string out;
    out.reserve(width);
    for (size_t i = 0; i < units.size(); ++i) AppendPathUnit(bytes + starts[i], units[i], &out);
    return out;
  }
  return Elided(
      units.size(), limit, [&](size_t i) { return units[i].width; },
      [&](size_t i, std::string* into) { AppendPathUnit(bytes + starts[i], units[i], into); });
}

std::string PrintableText(const char* text, size_t length, size_t limit) {
  if (limit < kSmallestLimit) limit = kSmallestLimit;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t width = 0;
  for (size_t i = 0; i < length && width <= limit; ++i) width += Width(bytes[i]);
  if (width <= limit) {
    std::string out;
    out.reserve(width);
    for (size_t i = 0; i < length; ++i) Append(bytes[i], &out);
    return out;
  }
  // Whole escapes only.
  return Elided(
      length, limit, [&](size_t i) { return Width(bytes[i]); },
      [&](size_t i, std::string* into) { Append(bytes[i], into); });
}

}  // namespace text
