// Text as Windows takes it: UTF-16 from UTF-8 and back, and a system error's message. Built
// on Windows only.
#pragma once

#include <string>

namespace text {

// False for text that is not UTF-8; `wide` then holds nothing of it.
bool WideFromUtf8(const std::string& text, std::wstring* wide);
// Unpaired surrogates become U+FFFD.
std::string Utf8FromWide(const std::wstring& wide);

// The system's message for an error code, in printable ASCII, with the code:
// "Access denied (error 5)".
std::string SystemErrorText(unsigned long code);
// The same for GetLastError().
std::string LastErrorText();

}  // namespace text
