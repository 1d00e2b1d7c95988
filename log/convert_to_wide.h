// Narrow text in a named encoding to a wide string for the platform's wide-path functions.
#pragma once

#include <string>

namespace logging {

// encoding: "utf-8", "utf-16" (big-endian byte pairs), "utf-8-16" (UTF-8 to UTF-16 units), or
// a platform locale name. Text that does not convert yields L"bad conversion". A wide string
// holds one code point a character where wchar_t has 4 bytes, and UTF-16 where it has 2
// (Windows), whatever the encoding.
std::wstring ConvertToWide(const std::string& text, const std::string& encoding);

}  // namespace logging
