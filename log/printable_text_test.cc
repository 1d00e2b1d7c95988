/*
 * Checks the escaping on chosen strings with their exact results, then on all 256 byte values in
 * one string.
 */
#include "log/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrintableText, EscapesWhatCouldEndOrForgeALine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/user/beach.png", "/home/user/beach.png"},
      {"a.png\n0:[12:00:00.000 01-01-2026]      1:     1  forged",
       "a.png\\x0a0:[12:00:00.000 01-01-2026]      1:     1  forged"},
      {"cr\rtab\tesc\x1b[31m", "cr\\x0dtab\\x09esc\\x1b[31m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"quote\" back\\slash", "quote\\x22 back\\x5cslash"},
      {"\xc3\x9c"
       "ber.jpg",
       "\\xc3\\x9cber.jpg"},
      {" ~", " ~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Names the failing case by its expected text, which is printable even where the input is not.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(PrintableText(c.in), c.out);
  }
}

TEST(PrintableText, EveryByteComesOutPrintable) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  const std::string out = PrintableText(all);
  for (char c : out) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(static_cast<unsigned char>(c));
  }
  // Of the 95 bytes from 0x20 to 0x7E, 93 stay single; the other 163 take four characters each: 93
  // + 652 = 745.
  EXPECT_EQ(out.size(), 95u - 2u + (256u - 95u + 2u) * 4u);
}

}  // namespace
