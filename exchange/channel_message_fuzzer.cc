// Channel messages as both sides receive them: validation must refuse or accept, never crash.
// The same bytes as outside text for a log line: never longer than asked, never a character
// that could break or forge a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/channel_protocol.h"
#include "text/printable_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whether a descriptor came with the message, and the text's limit.
  bool withDescriptor = (data[0] & 1) != 0;
  exchange::ParsedMessage message;
  const char* why = nullptr;
  exchange::ParseHostMessage(data + 1, size - 1, withDescriptor, &message, &why);
  exchange::ParseWorkerMessage(data + 1, size - 1, withDescriptor, &message, &why);

  const size_t limit = data[0] >> 1;
  const std::string text =
      text::PrintableText(reinterpret_cast<const char*>(data + 1), size - 1, limit);
  if (text.size() > (limit < 16 ? 16 : limit)) std::abort();
  for (char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"') std::abort();
  }
  return 0;
}
