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
  size_t nameLength;
  char name[kChannelNameFieldSize];
  FunctionParams params;
};

// Checks one datagram that the worker received from the host, and whether a descriptor came
// with it: type known, size exact, slot number in range, slot size and resolution within the
// channel's limits, pathLength at most 256, a descriptor with kAddSlot and with nothing else.
// 0 and `out` filled, or -1 and `why` pointing at a fixed text.
int ParseHostMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                     const char** why);
// The same for a datagram that the host received from the worker.
int ParseWorkerMessage(const void* data, size_t size, bool withDescriptor, ParsedMessage* out,
                       const char** why);

}  // namespace exchange
