#include "log/log_bridges.h"

#include <cstdio>
#include <cstring>

#include "log/log_file.h"

namespace logging {
namespace {
constexpr int kBridgeBufferSize = 512;
constexpr int kPrefixLength = 7;                                     // "FFmpeg:"
constexpr int kMessageRoom = kBridgeBufferSize - kPrefixLength - 1;  // 504 characters
}  // namespace

void ImgLogBridge(void* /*context*/, int level, const char* format, va_list args) {
  char buffer[kBridgeBufferSize];
  snprintf(buffer, kBridgeBufferSize - 1, "%s", "FFmpeg:");
  const int formatted = vsnprintf(buffer + kPrefixLength, kMessageRoom + 1, format, args);
  // A message that would not fit is dropped whole rather than cut.
  if (formatted <= 0 || formatted > kMessageRoom) return;
  LogFile::Instance().Write(level, buffer, static_cast<int32_t>(strlen(buffer)));
}

void ExchangeLogBridge(int32_t level, const char* text, int32_t length) {
  LogFile::Instance().Write(level, text, length);
}

}  // namespace logging
