// The library's log: messages go to the callback set with img_log_set_callback (or to
// standard error without one), only those at or below the set level, formatted only then.
// A message longer than kLongestMessage characters is cut in the middle to that length.
#pragma once

#include "effects/printf_format.h"

namespace effects {

// Well inside the 504 characters a host's log bridge takes whole (it drops longer lines).
constexpr int kLongestMessage = 400;

enum LogLevel : int {
  kLogFatal = 8,
  kLogError = 16,
  kLogWarning = 24,
  kLogInfo = 32,
  kLogVerbose = 40,
  kLogDebug = 48,
};

bool LogEnabled(int level);
void Log(int level, const char* format, ...) EFFECTS_PRINTF_FORMAT(2, 3);

}  // namespace effects
