/*
 * Formats messages into a stack buffer and hands them to one process-wide callback, which is held
 * in an atomic so that it can be replaced while other threads log.
 */
#include "exchange/channel_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "external/shared_buffer_exchange.h"

namespace exchange {
namespace {

std::atomic<ExchangeLogCallback> logCallback{nullptr};

}  // namespace

void Log(int32_t level, const char* format, ...) {
  ExchangeLogCallback callback = logCallback.load();
  if (callback == nullptr) return;
  // Well within a line of the worker's log; outside text in messages is shortened before.
  char text[500] = " exchange: ";
  size_t prefix = std::strlen(text);
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(text + prefix, sizeof(text) - prefix, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  size_t total = prefix + static_cast<size_t>(length);
  // vsnprintf returns the length it wanted, not what fitted: 600 characters after the 11 of the
  // prefix make 611, cut to the 499 stored.
  if (total >= sizeof(text)) total = sizeof(text) - 1;
  callback(level, text, static_cast<int32_t>(total));
}

}  // namespace exchange

int SharedBufferExchangeApi::SetLogCallback(ExchangeLogCallback callback) {
  exchange::logCallback.store(callback);
  return 0;
}
