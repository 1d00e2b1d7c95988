/*
 * Turns the raw bytes of one channel message into a ParsedMessage, or refuses them with a fixed
 * reason. Both public parsers run the same Parse and differ only in which side's types they admit.
 * Parse first settles type, exact size and descriptor, and only then reads the record and checks
 * its fields, so no field is read from a message too short to hold it. Nothing is kept between
 * calls. The hash of a channel name stands apart from this path.
 */
#include "exchange/channel_protocol.h"

#include <cstring>

#include "exchange/frame_layout.h"

namespace exchange {
namespace {

// Gives 0 for a type it does not know, which no message can match, since Parse has already
// required the four bytes of the type. A new message type needs a case here and a number inside
// its sender's range below.
size_t ExpectedSize(uint32_t type) {
  switch (type) {
    case kMessageHello:
      return sizeof(HelloMessage);
    case kMessageWelcome:
      return sizeof(WelcomeMessage);
    case kMessageAddSlot:
    case kMessageRemoveSlot:
    case kMessageBufferPrepared:
    case kMessageBufferProcessed:
    case kMessageBufferRejected:
      return sizeof(SlotMessage);
    case kMessageResolution:
      return sizeof(ResolutionMessage);
    case kMessageFunction:
      return sizeof(FunctionMessage);
    case kMessageState:
      return sizeof(StateMessage);
    case kMessageSlotRefused:
      return sizeof(SlotRefusedMessage);
    case kMessageEndOfWork:
      return sizeof(EndOfWorkMessage);
    default:
      return 0;
  }
}

bool FromHost(uint32_t type) { return type >= kMessageWelcome && type <= kMessageEndOfWork; }
bool FromWorker(uint32_t type) { return type >= kMessageHello && type <= kMessageSlotRefused; }

// The record at `data`, which need not be aligned for it.
template <typename Record>
Record RecordAt(const void* data) {
  Record record;
  std::memcpy(&record, data, sizeof(record));
  return record;
}

// What a slot of the exchange can measure: its head, and frames up to the largest size.
bool SlotSizeInRange(uint64_t bytes) {
  // Both ends are included: the smallest slot is a head with no pixels behind it.
  return bytes >= kPreparedBufferPixelOffset && bytes <= MaxSlotBytes();
}

// Keeps the pointer, not a copy, so `text` must be a string literal. The -1 lets a check refuse
// and return in one statement.
int Fail(const char** why, const char* text) {
  *why = text;
  return -1;
}

int Parse(const void* data, size_t size, bool withDescriptor, bool fromHost, ParsedMessage* out,
          const char** why) {
  uint32_t type = 0;
  if (size < sizeof(type)) return Fail(why, "message shorter than its type");
  std::memcpy(&type, data, sizeof(type));
  // The direction counts as much as the number: type 5 is fine from a worker, but from a host it
  // is as unknown as type 99.
  if (fromHost ? !FromHost(type) : !FromWorker(type)) return Fail(why, "unknown message type");
  if (size != ExpectedSize(type)) return Fail(why, "message of the wrong size for its type");
  // One comparison catches both mismatches. A 16-byte message of type 17 with no descriptor passes
  // the size check and is refused here.
  if (withDescriptor != (type == kMessageAddSlot)) {
    return Fail(why, withDescriptor ? "descriptor with a message that takes none"
                                    : "slot message without its memory");
  }
  // Refusals above leave `out` untouched; those below leave it cleared and perhaps partly filled,
  // so it is to be read only after a 0.
  std::memset(out, 0, sizeof(*out));
  out->type = type;
  switch (type) {
    case kMessageHello: {
      const HelloMessage hello = RecordAt<HelloMessage>(data);
      out->version = hello.version;
      out->role = hello.role;
      // Must come before strlen, which this last zero keeps inside the field: 208 bytes, so a name
      // of at most 207.
      if (hello.name[kChannelNameFieldSize - 1] != 0) return Fail(why, "channel name not ended");
      out->nameLength = std::strlen(hello.name);
      std::memcpy(out->name, hello.name, sizeof(out->name));
      break;
    }
    case kMessageWelcome: {
      const WelcomeMessage welcome = RecordAt<WelcomeMessage>(data);
      out->version = welcome.version;
      break;
    }
    case kMessageAddSlot:
    case kMessageRemoveSlot:
    case kMessageBufferPrepared:
    case kMessageBufferProcessed:
    case kMessageBufferRejected: {
      const SlotMessage slot = RecordAt<SlotMessage>(data);
      // The slot number is unsigned, so this one bound is enough.
      if (slot.slot >= kMaxSlots) return Fail(why, "slot number out of range");
      if (type == kMessageAddSlot) {
        if (!SlotSizeInRange(slot.bytes)) return Fail(why, "slot size out of range");
      } else if (slot.bytes != 0) {
        return Fail(why, "size given with a message that takes none");
      }
      out->slot = slot.slot;
      out->bytes = slot.bytes;
      break;
    }
    case kMessageSlotRefused: {
      const SlotRefusedMessage refused = RecordAt<SlotRefusedMessage>(data);
      if (refused.slot >= kMaxSlots) return Fail(why, "slot number out of range");
      if (!SlotSizeInRange(refused.bytes)) return Fail(why, "slot size out of range");
      if (refused.reason < kRefusalMemoryLost || refused.reason > kRefusalLast) {
        return Fail(why, "unknown refusal reason");
      }
      if (refused.systemError < 0) return Fail(why, "negative error number");
      out->slot = refused.slot;
      out->bytes = refused.bytes;
      out->reason = refused.reason;
      out->systemError = refused.systemError;
      break;
    }
    case kMessageResolution: {
      const ResolutionMessage resolution = RecordAt<ResolutionMessage>(data);
      if (!ValidFrameSize(resolution.width, resolution.height)) {
        return Fail(why, "resolution out of range");
      }
      out->width = resolution.width;
      out->height = resolution.height;
      break;
    }
    case kMessageFunction: {
      const FunctionMessage function = RecordAt<FunctionMessage>(data);
      if (function.params.pathLength > kFunctionPathCapacity) {
        return Fail(why, "background path length above 256");
      }
      out->params = function.params;
      break;
    }
    case kMessageState: {
      const StateMessage state = RecordAt<StateMessage>(data);
      out->code = state.code;
      break;
    }
    // Only kMessageEndOfWork gets here, and it carries nothing beyond its type.
    default:
      break;
  }
  return 0;
}

}  // namespace

uint64_t ChannelNameHash(const char* name, size_t length) {
  // FNV-1a; the handshake compares the whole name, so a collision only refuses a worker.
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and the
    // hash would differ between platforms.
    hash ^= static_cast<uint8_t>(name[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

int ParseHostMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                     const char** why) {
  return Parse(data, size, withDescriptor, true, out, why);
}

int ParseWorkerMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                       const char** why) {
  return Parse(data, size, withDescriptor, false, out, why);
}

}  // namespace exchange
