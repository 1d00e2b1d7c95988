// What both ends of a channel share on this system: the memory of a slot as it travels beside
// a message, and a message as it was received.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#include "exchange/channel_pipe.h"
#else
#include "exchange/channel_socket.h"
#endif

namespace exchange {

#ifdef _WIN32
using SlotMemory = PeerHandle;  // a file mapping, named by its handle in the host
#else
using SlotMemory = Descriptor;  // a sealed memfd
#endif

struct LinkMessage {
  int64_t size = -1;  // > 0 bytes received, 0 the peer closed the channel, -1 failure (`error`)
  SlotMemory memory;  // what came beside the message, if anything
  // Why the message is not to be used ("too large"), or null.
  const char* unusable = nullptr;
  // Memory sent beside the message could not be received (on POSIX, no free descriptor), but
  // the record itself is whole; `unusable` is set too.
  bool memoryLost = false;
  std::string error;
};

// Milliseconds of a steady clock, for deadlines.
int64_t NowMilliseconds();

}  // namespace exchange
