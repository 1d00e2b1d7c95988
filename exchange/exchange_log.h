// Levels of the exchange library's own log messages, as given to the callback registered with
// SharedBufferExchangeApi::SetLogCallback (by the worker and by hosts alike).
#pragma once

#include <cstdint>

namespace exchange {

enum : int32_t {
  kLogError = 1,    // the channel cannot work (missing, unreachable, refused peer)
  kLogWarning = 2,  // a message was refused and dropped
  kLogInfo = 3,     // connection milestones
};

}  // namespace exchange
