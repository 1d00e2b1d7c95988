// The Windows side of a channel: the named pipe a channel name maps to, messages in a small
// envelope that names a slot's file mapping beside the record, the peer's user, and handles
// that close themselves. No system header here: a HANDLE is held as the pointer it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "text/windows_text.h"

namespace exchange {

using text::LastErrorText;
using text::SystemErrorText;
using text::Utf8FromWide;
using text::WideFromUtf8;

struct LinkMessage;

// Environment variable that puts this user's channels in a scope of their own, so that runs
// side by side (tests) never meet; unset, every channel of the user shares one scope.
constexpr char kScopeVariable[] = "BLUR_EXCHANGE_SCOPE";

// Every message on a pipe is this envelope, then the record of channel_protocol.h: the value of
// a file mapping's handle in the host's process (kAddSlot), or 0.
struct PipeEnvelope {
  uint64_t handle;
};
static_assert(sizeof(PipeEnvelope) == 8, "PipeEnvelope is 8 bytes");

// Windows maps views of a file mapping only at multiples of this. A slot's file mapping holds
// its PreparedBuffer from kSlotHeadOffset on, so that the head ends where a view can start:
// the worker puts the head in memory of its own and maps the pixels from kSlotGranule.
constexpr uint64_t kSlotGranule = 65536;
constexpr uint64_t kSlotHeadOffset = kSlotGranule - kPreparedBufferPixelOffset;
inline uint64_t SlotMappingBytes(uint64_t bytes) { return kSlotHeadOffset + bytes; }

// Owns a HANDLE and closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void* get() const { return handle_; }
  // Neither null nor INVALID_HANDLE_VALUE.
  bool valid() const;
  void* Release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

// A handle as the peer names it in its own process: the worker takes kAddSlot's file mapping
// out of the host into a handle of its own (`local`) only once the message has been checked.
class PeerHandle {
 public:
  bool valid() const { return value_ != 0; }
  uint64_t value() const { return value_; }
  void Reset(uint64_t value = 0) {
    value_ = value;
    local.Reset();
  }
  Handle local;

 private:
  uint64_t value_ = 0;
};

// "\\.\pipe\blur-exchange-<hash of user and scope>-<hash of the name>": the name never becomes
// part of the pipe's name as it stands, and another user's channels are never the same pipe.
int ChannelPipeName(const char* name, size_t length, std::wstring* pipe, std::string* error);

// The user a process runs as (its token's user), as a SID in its binary form, and shown as
// text (S-1-5-21-...). False with `error` set when it cannot be read.
bool ProcessUser(void* process, std::vector<uint8_t>* sid, std::string* shown, std::string* error);
// Whether `process` runs as the user this process runs as; `shown` names its user.
bool SameUser(void* process, std::string* shown, std::string* error);

// Writes one message to a pipe opened for overlapped I/O and waits until it is written;
// `event` is a manual-reset event of the caller's, used by one write at a time. 0, or -1 with
// `error` set.
int WritePipeMessage(void* pipe, void* event, const void* record, size_t size, uint64_t handle,
                     std::string* error);

// One overlapped read of a pipe, kept pending across waits: Start begins it, event() is set
// once a message (or the pipe's end) is there, Take hands it over and the next Start reads on.
class PipeReader {
 public:
  PipeReader();
  ~PipeReader();  // cancels a pending read
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool Initialise();
  // Begins a read of `pipe` unless one is under way or done. A read that fails at once is
  // done too; Take tells how.
  void Start(void* pipe);
  void* event() const;
  bool ready() const;
  // The message, without its envelope, into `data`; an envelope's handle goes to `memory`.
  void Take(void* data, size_t capacity, LinkMessage* message);
  // Ends a read under way, waiting until the system lets go of its buffer.
  void Cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace exchange
