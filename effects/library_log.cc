#include "effects/library_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "external/img_bg_blur.h"

namespace effects {
namespace {

std::atomic<int> log_level{kLogInfo};
// In a struct: as a template argument the function type would lose the attributes that
// MinGW's va_list carries (GCC warns of it).
struct LogCallback {
  ImgLogCallback function;
};
std::atomic<LogCallback> log_callback{LogCallback{nullptr}};

// Hands already formatted text to the callback, which takes a format and its arguments.
void Deliver(ImgLogCallback callback, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  callback(nullptr, level, format, args);
  va_end(args);
}

// Keeps the start and the end of an over-long message around "...", cut between UTF-8
// sequences.
std::string CutInTheMiddle(const std::string& text) {
  constexpr char kGap[] = "...";
  // 397 bytes remain beside the gap, 198 for the head and 199 for the tail. Moving a cut off a
  // continuation byte only shortens its part, so the limit holds. The text must be longer than the
  // limit.
  const size_t keep = static_cast<size_t>(kLongestMessage) - (sizeof kGap - 1);
  auto continuation = [&](size_t at) { return (static_cast<uint8_t>(text[at]) & 0xc0) == 0x80; };
  size_t head = keep / 2;
  while (head > 0 && continuation(head)) --head;
  size_t tail = text.size() - (keep - keep / 2);
  while (tail < text.size() && continuation(tail)) ++tail;
  return text.substr(0, head) + kGap + text.substr(tail);
}

}  // namespace

bool LogEnabled(int level) { return level <= log_level.load(std::memory_order_relaxed); }

void Log(int level, const char* format, ...) {
  if (!LogEnabled(level)) return;
  va_list args;
  va_start(args, format);
  va_list measured;
  va_copy(measured, args);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  std::string shortened;
  if (length > kLongestMessage) {
    // Without memory for the shortening the message goes as it is.
    try {
      std::string text(static_cast<size_t>(length) + 1, '\0');
      va_list formatted;
      va_copy(formatted, args);
      std::vsnprintf(&text[0], text.size(), format, formatted);
      va_end(formatted);
      text.resize(static_cast<size_t>(length));
      shortened = CutInTheMiddle(text);
    } catch (const std::bad_alloc&) {
      shortened.clear();
    }
  }
  ImgLogCallback callback = log_callback.load(std::memory_order_acquire).function;
  if (callback && shortened.empty()) {
    callback(nullptr, level, format, args);
  } else if (callback) {
    Deliver(callback, level, "%s", shortened.c_str());
  } else {
    std::fputs("img_bg_blur: ", stderr);
    if (shortened.empty()) {
      std::vfprintf(stderr, format, args);
    } else {
      std::fputs(shortened.c_str(), stderr);
    }
    std::fputc('\n', stderr);
  }
  va_end(args);
}

}  // namespace effects

extern "C" {

void img_log_set_level(int level) { effects::log_level.store(level, std::memory_order_relaxed); }

void img_log_set_callback(ImgLogCallback callback) {
  effects::log_callback.store(effects::LogCallback{callback}, std::memory_order_release);
}

}  // extern "C"
