/*
 * Converts between UTF-8 and UTF-16 and turns Windows error codes into log text. Each conversion
 * calls the system twice, first for the length and then to fill a buffer of that size.
 */
#include "text/windows_text.h"

#include <windows.h>

namespace text {

bool WideFromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of being replaced. Empty text returns
  // earlier because the call rejects a length of zero.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return false;
  wide->resize(static_cast<size_t>(length));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), wide->data(), length) != length) {
    wide->clear();
    return false;
  }
  return true;
}

std::string Utf8FromWide(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  // A failed conversion looks the same to the caller as empty input.
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

std::string SystemErrorText(unsigned long code) {
  char message[256] = {};
  // No arguments are passed for placeholders in the message, so inserts must be ignored. An
  // unknown code gives length 0 and ends as "system error (error N)".
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, message, sizeof(message), nullptr);
  // System messages usually end in a full stop and a line break, which would split the line before
  // the code.
  while (length > 0 && (message[length - 1] == '\r' || message[length - 1] == '\n' ||
                        message[length - 1] == ' ' || message[length - 1] == '.')) {
    --length;
  }
  // Printable ASCII only, so that the text is safe in a log line whatever the system's
  // language.
  std::string shown;
  for (DWORD i = 0; i < length; ++i) {
    char c = message[i];
    shown += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (shown.empty()) shown = "system error";
  return shown + " (error " + std::to_string(code) + ")";
}

std::string LastErrorText() { return SystemErrorText(GetLastError()); }

}  // namespace text
