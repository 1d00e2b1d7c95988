// The messages that travel over a channel's socket, and their validation. Every message is one
// SOCK_SEQPACKET datagram holding exactly one of the records below; its first word is the
// type. A slot's shared memory travels as a file descriptor beside kAddSlot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/frame_layout.h"
#include "external/function_params.h"
#include "external/shared_buffer_exchange.h"

namespace exchange {

constexpr uint32_t kProtocolVersion = 1;
// Room for the largest record and more, so that an oversized message is seen as such.
constexpr size_t kMaxMessageBytes = 512;

enum MessageType : uint32_t {
  // worker to host
  kMessageHello = 1,
  kMessageBufferProcessed = 2,
  kMessageBufferRejected = 3,
  kMessageState = 4,
  kMessageSlotRefused = 5,
  // host to worker
  kMessageWelcome = 16,
  kMessageAddSlot = 17,
  kMessageRemoveSlot = 18,
  kMessageBufferPrepared = 19,
  kMessageResolution = 20,
  kMessageFunction = 21,
  kMessageEndOfWork = 22,
};

// The worker's first message: it names the channel it meant to join, so that two names whose
// socket files collide are told apart.
struct HelloMessage {
  uint32_t type;
  uint32_t version;
  int32_t role;
  char name[kChannelNameFieldSize];
};
static_assert(sizeof(HelloMessage) == 220, "HelloMessage is 220 bytes");
static_assert(offsetof(HelloMessage, name) == 12, "name at 12");

struct WelcomeMessage {
  uint32_t type;
  uint32_t version;
};
static_assert(sizeof(WelcomeMessage) == 8, "WelcomeMessage is 8 bytes");

// kAddSlot (with the slot's memory as a descriptor of at least `bytes`), kRemoveSlot,
// kBufferPrepared, kBufferProcessed and kBufferRejected; `bytes` is 0 but for kAddSlot.
struct SlotMessage {
  uint32_t type;
  uint32_t slot;
  uint64_t bytes;
};
static_assert(sizeof(SlotMessage) == 16, "SlotMessage is 16 bytes");
static_assert(offsetof(SlotMessage, bytes) == 8, "bytes at 8");

// Why the worker could not take a slot that came with kAddSlot.
enum SlotRefusalReason : uint32_t {
  kRefusalMemoryLost = 1,   // the memory beside the message did not arrive (no free descriptor)
  kRefusalMemoryUnfit = 2,  // smaller than announced, or could shrink under the worker
  kRefusalMapFailed = 3,    // mapping it failed; systemError says why
  kRefusalLast = kRefusalMapFailed,
};

// The worker's answer to a kAddSlot it could not take: the slot, its size as announced (so that
// a refusal that crosses a newer slot of the same number is told apart), the reason and the
// system's error number (errno, or a Windows error code; 0 when there is none).
struct SlotRefusedMessage {
  uint32_t type;
  uint32_t slot;
  uint32_t reason;
  int32_t systemError;
  uint64_t bytes;
};
static_assert(sizeof(SlotRefusedMessage) == 24, "SlotRefusedMessage is 24 bytes");
static_assert(offsetof(SlotRefusedMessage, bytes) == 16, "bytes at 16");

struct ResolutionMessage {
  uint32_t type;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(ResolutionMessage) == 12, "ResolutionMessage is 12 bytes");

struct FunctionMessage {
  uint32_t type;
  FunctionParams params;
};
static_assert(sizeof(FunctionMessage) == 280, "FunctionMessage is 280 bytes");
static_assert(offsetof(FunctionMessage, params) == 4, "params at 4");

struct StateMessage {
  uint32_t type;
  int32_t code;
};
static_assert(sizeof(StateMessage) == 8, "StateMessage is 8 bytes");

struct EndOfWorkMessage {
  uint32_t type;
};
static_assert(sizeof(EndOfWorkMessage) == 4, "EndOfWorkMessage is 4 bytes");

// The channel a name maps to is found by this hash of its bytes, never by the name as it stands.
uint64_t ChannelNameHash(const char* name, size_t length);

// A message taken apart after validation.
struct ParsedMessage {
  uint32_t type;
  uint32_t slot;
  uint64_t bytes;
  int32_t width;
  int32_t height;
  int32_t code;
  int32_t role;
  uint32_t version;
  uint32_t reason;
  int32_t systemError;
  size_t nameLength;
  char name[kChannelNameFieldSize];
  FunctionParams params;
};

// Checks one datagram that the worker received from the host, and whether a descriptor came
// with it: type known, size exact, slot number in range, slot size and resolution within the
// channel's limits, pathLength at most 256, a descriptor with kAddSlot and with nothing else,
// a refusal's reason known and its error number not negative.
// 0 and `out` filled, or -1 and `why` pointing at a fixed text.
int ParseHostMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                     const char** why);
// The same for a datagram that the host received from the worker.
int ParseWorkerMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                       const char** why);

}  // namespace exchange
