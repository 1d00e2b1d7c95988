// Callbacks that route both libraries' log messages into the worker's log.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace logging {

// Given to img_log_set_callback: prefixes "FFmpeg:" and drops messages that format to
// nothing or to more than 504 characters.
void ImgLogBridge(void* context, int level, const char* format, va_list args);

// Given to SharedBufferExchangeApi::SetLogCallback: passes the text on unchanged.
void ExchangeLogBridge(int32_t level, const char* text, int32_t length);

}  // namespace logging
