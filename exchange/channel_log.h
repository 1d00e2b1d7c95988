// The exchange library's own log messages, handed to the callback given to
// SharedBufferExchangeApi::SetLogCallback (exchange_log.h names the levels).
#pragma once

#include <cstdint>

#ifdef _WIN32
// The format checks of MinGW's own printf, which the library's vsnprintf is.
#define EXCHANGE_PRINTF_FORMAT(text, first) __attribute__((format(gnu_printf, text, first)))
#else
#define EXCHANGE_PRINTF_FORMAT(text, first) __attribute__((format(printf, text, first)))
#endif

namespace exchange {

// Formats and hands a message to the callback, if any; " exchange: " leads every message.
void Log(int32_t level, const char* format, ...) EXCHANGE_PRINTF_FORMAT(2, 3);

}  // namespace exchange
