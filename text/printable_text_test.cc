/*
 * Checks how the two text functions escape and shorten what goes into a log line. Tables of input,
 * limit and expected text go through one helper, which compares the result and its length. Two
 * further tests feed in all 256 byte values, at limits that keep the text whole and limits that
 * shorten it. PrintableText must give plain ASCII, while LoggedPathText may keep valid UTF-8, so
 * the tables differ mainly in backslashes, quotes and bytes above 126.
 */
#include "text/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// `what` appears only in the trace of a failure. `text` is a std::string because some inputs hold
// a zero byte; those are built with an explicit length, as a bare literal would end at the zero.
struct Case {
  const char* what;
  std::string text;
  size_t limit;
  std::string shown;
};

// Each case through `shorten`, which keeps to its limit (16 at the least).
template <size_t N, typename Shorten>
void ExpectEachShown(const Case (&cases)[N], Shorten shorten) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = shorten(c.text, c.limit);
    EXPECT_EQ(shown, c.shown);
    // Checked apart from the text, so that an expected text that is itself too long is noticed.
    // The limit is raised to 16 here just as the functions raise it.
    EXPECT_LE(shown.size(), c.limit < 16 ? 16u : c.limit);
  }
}

TEST(PrintableTextTest, EscapesWhatCouldBreakALineAndShortensInTheMiddle) {
  // Limit 40 leaves 37 characters beside the "...": 19 for the start and 18 for the end. That is
  // "/home/user/" with 8 letters, and 6 letters with "/picture.png". Limit 16 splits into 7 and 6
  // the same way, so one four-character escape fits on either side and a second does not.
  const std::string longPath = "/home/user/" + std::string(300, 'a') + "/picture.png";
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
      {"a long path keeps its start and its file name", longPath, 40,
       "/home/user/aaaaaaaa...aaaaaa/picture.png"},
      {"an escape is never cut", std::string(20, '\n'), 16, "\\x0a...\\x0a"},
      {"a limit below 16 counts as 16", std::string(40, 'y'), 3,
       std::string(7, 'y') + "..." + std::string(6, 'y')},
      {"empty", "", 160, ""},
  };
  // The lambda picks the overload: the bare name of an overloaded function cannot be deduced as a
  // template argument.
  ExpectEachShown(cases,
                  [](const std::string& text, size_t limit) { return PrintableText(text, limit); });
}

// Whole and shortened, no byte value comes out as anything but a printable character.
TEST(PrintableTextTest, EveryByteComesOutPrintable) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  // Of the 95 printable ASCII characters the backslash and the quote are escaped, so 93 take one
  // place and the other 163 bytes take four: 93 + 652 = 745.
  const size_t escapedWidth = 95u - 2u + (256u - 95u + 2u) * 4u;
  // The first limit fits exactly and keeps the text whole; the second forces the elision.
  for (const size_t limit : {escapedWidth, kPrintableTextLimit}) {
    SCOPED_TRACE(limit);
    const std::string out = PrintableText(all, limit);
    for (char c : out) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(static_cast<unsigned char>(c));
    }
    EXPECT_LE(out.size(), limit);
    // A shortened text may stay below its limit, since escapes are not cut: at 160 it is 19
    // escapes, "..." and 19 escapes, 155 characters.
    if (limit == escapedWidth) {
      EXPECT_EQ(out.size(), escapedWidth);
    }
  }
}

TEST(LoggedPathTextTest, KeepsUtf8AndBackslashesAndEscapesWhatCouldBreakALine) {
  const std::string deep = "C:\\Users\\" + std::string(300, 'a') + "\\picture.png";
  // Some literals are split after an escape because `\x` takes in every hex digit that follows:
  // "\x9fe" would be read as one number. At limit 16 the end has room for 6 bytes, so a three-byte
  // character fits before "bcd" but not before "bcde".
  const Case cases[] = {
      {"a plain path stays", "/home/user/beach.png", 160, "/home/user/beach.png"},
      {"UTF-8 stays",
       "/home/user/Stra\xc3\x9f"
       "e.jpg",
       160,
       "/home/user/Stra\xc3\x9f"
       "e.jpg"},
      {"three- and four-byte characters stay", "\xe6\x9d\xb1\xe4\xba\xac/\xf0\x9f\x8c\x85.png", 160,
       "\xe6\x9d\xb1\xe4\xba\xac/\xf0\x9f\x8c\x85.png"},
      {"a Windows path keeps its backslashes", "C:\\Users\\Ann\\Pictures\\b.png", 160,
       "C:\\Users\\Ann\\Pictures\\b.png"},
      {"quotes stay", "it's \"here\".png", 160, "it's \"here\".png"},
      {"a line break cannot forge a line",
       "a.png\n0:[12:00:00.000 01-01-2026]      1:     1  forged", 160,
       "a.png\\x0a0:[12:00:00.000 01-01-2026]      1:     1  forged"},
      {"C0 controls and delete", std::string("\r\t\x1b\x7f\0", 5), 160,
       "\\x0d\\x09\\x1b\\x7f\\x00"},
      {"C1 controls, as their two bytes",
       "a\xc2\x85"
       "b\xc2\x9b"
       "c",
       160, "a\\xc2\\x85b\\xc2\\x9bc"},
      {"the first character after C1 stays", "\xc2\xa0", 160, "\xc2\xa0"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       160, "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      {"a byte that begins nothing",
       "a\xff"
       "b\x80",
       160, "a\\xffb\\x80"},
      {"an overlong form", "\xc0\xaf\xe0\x80\xaf", 160, "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", 160, "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 160, "\\xf4\\x90\\x80\\x80"},
      {"a sequence cut short, then a character", "\xe2\x82z", 160, "\\xe2\\x82z"},
      {"a sequence cut by the end", "ab\xf0\x9f\x8c", 160, "ab\\xf0\\x9f\\x8c"},
      {"exactly at the limit", std::string(16, 'x'), 16, std::string(16, 'x')},
      {"a long path keeps its start and its file name", deep, 40,
       "C:\\Users\\aaaaaaaaaa...aaaaaa\\picture.png"},
      {"a character at the cut goes whole",
       std::string(20, 'a') + "\xe6\x9d\xb1\xe6\x9d\xb1"
                              "bcd",
       16,
       "aaaaaaa...\xe6\x9d\xb1"
       "bcd"},
      {"or not at all",
       std::string(20, 'a') + "\xe6\x9d\xb1"
                              "bcde",
       16, "aaaaaaa...bcde"},
      {"an escape is never cut", std::string(20, '\n'), 16, "\\x0a...\\x0a"},
      {"empty", "", 160, ""},
  };
  ExpectEachShown(
      cases, [](const std::string& text, size_t limit) { return LoggedPathText(text, limit); });
}

// No byte value comes out as a control character, and the shortened text fits its limit.
TEST(LoggedPathTextTest, NoByteComesOutAsAControlCharacter) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  // The whole text takes 739 bytes, so 2000 keeps it whole while 100 and 17 shorten it.
  for (const size_t limit : {size_t{2000}, size_t{100}, size_t{17}}) {
    SCOPED_TRACE(limit);
    const std::string out = LoggedPathText(all, limit);
    for (char c : out) {
      const auto byte = static_cast<unsigned char>(c);
      // `byte < 0x80` holds because of the rising order of the input: no lead byte is followed by
      // a continuation byte, so all bytes from 0x80 up are escaped. Valid UTF-8 in the input would
      // come out unescaped.
      EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte < 0x80) << int(byte);
    }
    EXPECT_LE(out.size(), limit);
  }
}

}  // namespace
}  // namespace text
