// Channel messages as both sides receive them: validation must refuse or accept, never crash.
#include <cstddef>
#include <cstdint>

#include "exchange/channel_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whether a descriptor came with the message.
  bool withDescriptor = (data[0] & 1) != 0;
  exchange::ParsedMessage message;
  const char* why = nullptr;
  exchange::ParseHostMessage(data + 1, size - 1, withDescriptor, &message, &why);
  exchange::ParseWorkerMessage(data + 1, size - 1, withDescriptor, &message, &why);
  return 0;
}
