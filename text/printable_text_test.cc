#include "text/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace exchange {
namespace {

struct Case {
  const char* what;
  std::string text;
  size_t limit;
  std::string shown;
};

TEST(PrintableTextTest, EscapesWhatCouldBreakALineAndShortensInTheMiddle) {
  const std::string longPath = "/home/user/" + std::string(300, 'a') + "/picture.png";
  const Case cases[] = {
      {"plain text stays", "/tmp/blur-exchange-1000", 160, "/tmp/blur-exchange-1000"},
      {"a line break cannot start a line of its own", "b.png\n0:[00:00:00.000 01-01-2026] x", 160,
       "b.png\\x0a0:[00:00:00.000 01-01-2026] x"},
      {"carriage return, tab, escape, delete", std::string("\r\t\x1b\x7f", 4), 160,
       "\\x0d\\x09\\x1b\\x7f"},
      {"zero byte", std::string("a\0b", 3), 160, "a\\x00b"},
      {"backslash and quote", "a\\\"b", 160, "a\\x5c\\x22b"},
      {"bytes above 126", "b\xc3\xa4r", 160, "b\\xc3\\xa4r"},
      {"exactly at the limit", std::string(16, 'x'), 16, std::string(16, 'x')},
      {"one above: start and end around the elision", "0123456789abcdefg", 16, "0123456...bcdefg"},
      {"a long path keeps its start and its file name", longPath, 40,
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
    EXPECT_LE(shown.size(), c.limit < 16 ? 16u : c.limit);
  }
}

}  // namespace
}  // namespace exchange
