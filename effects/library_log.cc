#include "effects/library_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "external/img_bg_blur.h"

namespace effects {
namespace {

std::atomic<int> log_level{kLogInfo};
std::atomic<ImgLogCallback> log_callback{nullptr};

}  // namespace

bool LogEnabled(int level) { return level <= log_level.load(std::memory_order_relaxed); }

void Log(int level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  if (ImgLogCallback callback = log_callback.load(std::memory_order_acquire)) {
    callback(nullptr, level, format, args);
  } else {
    std::fputs("img_bg_blur: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
  va_end(args);
}

}  // namespace effects

extern "C" {

void img_log_set_level(int level) { effects::log_level.store(level, std::memory_order_relaxed); }

void img_log_set_callback(ImgLogCallback callback) {
  effects::log_callback.store(callback, std::memory_order_release);
}

}  // extern "C"
