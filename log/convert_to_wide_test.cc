/*
 * Checks ConvertToWide mostly through a table, in which each row becomes a test of its own that
 * converts one text and compares the whole wide string. Expected values that depend on the width
 * of wchar_t come from Grinning, so the same rows hold for 2-byte and 4-byte wide characters.
 * Names that are not built-in encodings have a separate test, because the text of their failure
 * belongs to the runtime.
 */
#include "log/convert_to_wide.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace logging {
namespace {

struct ConversionCase {
  const char* name;
  std::string text;
  std::string encoding;
  std::wstring expected;
};

// GoogleTest finds this overload by argument type and prints the row's name; without it a failure
// would show the struct as raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class ConvertToWideTable : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertToWideTable, Converts) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(ConvertToWide(c.text, c.encoding), c.expected);
}

const std::wstring kBad = L"bad conversion";

// U+1F600 as a wide string: one character where wchar_t has 4 bytes, a surrogate pair where it
// has 2 (Windows).
std::wstring Grinning() {
  const uint32_t c = 0x1F600;
  // 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00.
  if (sizeof(wchar_t) == 2) return {wchar_t(0xD83D), wchar_t(0xDE00)};
  return std::wstring(1, static_cast<wchar_t>(c));
}

// Literals are split where a hex digit follows an escape, as between \x80 and abc, and the UTF-16
// texts carry a length because they contain zero bytes. Utf16OddLength decodes its A but leaves
// one byte of three unconverted, which counts as bad. The utf-8-16 row expects two surrogates even
// where wchar_t has 4 bytes. Row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConvertToWideTable,
    testing::Values(ConversionCase{"Utf8Ascii", "/tmp/logs", "utf-8", L"/tmp/logs"},
                    ConversionCase{"Utf8TwoAndThreeBytes", "\xC3\xBC\xE6\x97\xA5", "utf-8",
                                   std::wstring{wchar_t(0xFC), wchar_t(0x65E5)}},
                    ConversionCase{"Utf8FourBytesIsOneCodePoint", "\xF0\x9F\x98\x80", "utf-8",
                                   Grinning()},
                    ConversionCase{"Utf8KeepsTheByteOrderMark", "\xEF\xBB\xBFx", "utf-8",
                                   std::wstring{wchar_t(0xFEFF), L'x'}},
                    ConversionCase{"Utf8ContinuationByteFirst",
                                   "\x80"
                                   "abc",
                                   "utf-8", kBad},
                    ConversionCase{"Utf8ContinuationByteInside", "ab\xBF", "utf-8", kBad},
                    ConversionCase{"Utf8CutOffAtTheEnd", "ab\xE6\x97", "utf-8", kBad},
                    ConversionCase{"Utf8Empty", "", "utf-8", L""},
                    ConversionCase{"Utf16BigEndian",
                                   std::string("\x00"
                                               "A\x00\xFC",
                                               4),
                                   "utf-16", std::wstring{L'A', wchar_t(0xFC)}},
                    ConversionCase{"Utf16SurrogatePairCombined", std::string("\xD8\x3D\xDE\x00", 4),
                                   "utf-16", Grinning()},
                    ConversionCase{"Utf16LoneSurrogate",
                                   std::string("\x00"
                                               "A\xD8\x3D",
                                               4),
                                   "utf-16", kBad},
                    ConversionCase{"Utf8FourBytesCutOff", "a\xF0\x9F\x98", "utf-8", kBad},
                    ConversionCase{"Utf16OddLength",
                                   std::string("\x00"
                                               "A\x00",
                                               3),
                                   "utf-16", kBad},
                    ConversionCase{"Utf8To16SurrogatePair", "a\xF0\x9F\x98\x80", "utf-8-16",
                                   std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00)}},
                    ConversionCase{"Utf8To16Invalid", "\xC3", "utf-8-16", kBad},
                    ConversionCase{"LocaleByName", "plain", "C", L"plain"}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST(ConvertToWide, NamesAreCaseSensitiveAndOthersAreLocaleNames) {
  // In capitals the name is no converter's; it is looked up as a locale, which this platform
  // does not know, and the failure's own message comes back.
  const std::wstring capitals = ConvertToWide("\xC3\xBC", "UTF-8");
  EXPECT_NE(capitals, std::wstring{wchar_t(0xFC)});
  EXPECT_FALSE(capitals.empty());
  const std::wstring unknown = ConvertToWide("text", "no-such-locale");
  EXPECT_NE(unknown, L"text");
  // An unknown locale fails while the facet is constructed, not with a range_error, so the
  // runtime's message comes back instead of the fixed text.
  EXPECT_NE(unknown, kBad);
}

}  // namespace
}  // namespace logging
