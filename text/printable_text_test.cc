/*
 * Checks PrintableText from two sides: a table of inputs with their exact output, and one string
 * of all 256 byte values checked for its properties. The table pins the escapes and the places
 * where text is cut; the second test covers the bytes the table leaves out, both whole and
 * shortened.
 */
#include "text/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// One row of the table; what names it in a failure message.
struct Case {
  const char* what;
  std::string text;
  size_t limit;
  std::string shown;
};

TEST(PrintableTextTest, EscapesWhatCouldBreakALineAndShortensInTheMiddle) {
  const std::string long_path = "/home/user/" + std::string(300, 'a') + "/picture.png";
  // Strings holding a zero byte need an explicit length, or they would end there. For the long
  // path, 40 less the elision leaves 37: 19 for the start and 18 for the end. Twenty line breaks
  // at limit 16 give only 11 characters, since a second escape fits neither in 7 nor in 6.
  const Case cases[] = {
      {"plain text stays", "/tmp/blur-exchange-1000", 160, "/tmp/blur-exchange-1000"},
      {"a path stays", "/home/user/beach.png", 160, "/home/user/beach.png"},
      {"a line break cannot start a line of its own", "b.png\n0:[00:00:00.000 01-01-2026] x", 160,
       "b.png\\x0a0:[00:00:00.000 01-01-2026] x"},
      {"nor forge a whole log line", "a.png\n0:[12:00:00.000 01-01-2026]      1:     1  forged",
       160, "a.png\\x0a0:[12:00:00.000 01-01-2026]      1:     1  forged"},
      {"carriage return, tab, escape, delete", std::string("\r\t\x1b\x7f", 4), 160,
       "\\x0d\\x09\\x1b\\x7f"},
      {"a terminal colour sequence", "cr\rtab\tesc\x1b[31m", 160, "cr\\x0dtab\\x09esc\\x1b[31m"},
      {"zero byte", std::string("a\0b", 3), 160, "a\\x00b"},
      {"backslash and quote", "a\\\"b", 160, "a\\x5c\\x22b"},
      {"bytes above 126", "b\xc3\xa4r", 160, "b\\xc3\\xa4r"},
      {"the first and last plain bytes", " ~", 160, " ~"},
      {"exactly at the limit", std::string(16, 'x'), 16, std::string(16, 'x')},
      {"one above: start and end around the elision", "0123456789abcdefg", 16, "0123456...bcdefg"},
      {"a long path keeps its start and its file name", long_path, 40,
       "/home/user/aaaaaaaa...aaaaaa/picture.png"},
      {"an escape is never cut", std::string(20, '\n'), 16, "\\x0a...\\x0a"},
      {"a limit below 16 counts as 16", std::string(40, 'y'), 3,
       std::string(7, 'y') + "..." + std::string(6, 'y')},
      {"empty", "", 160, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = PrintableText(c.text, c.limit);
    EXPECT_EQ(shown, c.shown);
    // Limits under 16 are raised to 16, so the output may then be longer than the limit passed in.
    EXPECT_LE(shown.size(), c.limit < 16 ? 16u : c.limit);
  }
}

// Whole and shortened, no byte value comes out as anything but a printable character.
TEST(PrintableTextTest, EveryByteComesOutPrintable) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  // Of the 95 printable ASCII characters two are escaped, so 93 take one place and 163 bytes take
  // four: 745 in all, the smallest limit that shows the string whole.
  const size_t escaped_width = 95u - 2u + (256u - 95u + 2u) * 4u;
  for (const size_t limit : {escaped_width, kPrintableTextLimit}) {
    SCOPED_TRACE(limit);
    const std::string out = PrintableText(all, limit);
    for (char c : out) {
      // Where char is signed, bytes above 127 are negative and fail the first comparison.
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(static_cast<unsigned char>(c));
    }
    EXPECT_LE(out.size(), limit);
    if (limit == escaped_width) {
      EXPECT_EQ(out.size(), escaped_width);
    }
  }
}

}  // namespace
}  // namespace text
