// The worker's end of a channel on this system: reaching the host and checking who it is,
// messages with a slot's memory beside them, and mapping that memory. WorkerExchange
// (worker_exchange.cc) holds one and keeps everything that is the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange/channel_link.h"
#include "exchange/channel_protocol.h"

namespace exchange {

// A slot as the worker maps it. The host can write its memory at any moment, also while the
// worker holds the frame; so the start of the worker's view, where the head lies, is the
// worker's own memory: filled from the host's (`hostHead`) when the frame is handed over and
// checked there, copied back when it is handed back. The head the worker and the effects
// library act on is then the one that was checked. The pixels after that start are the host's
// memory itself.
struct SlotView {
  uint8_t* address = nullptr;   // the PreparedBuffer as the worker sees it
  uint64_t bytes = 0;           // of the PreparedBuffer, head and pixels
  uint8_t* hostHead = nullptr;  // the host's memory under the worker's own start
  size_t headBytes = 0;         // bytes of that start: at least the head, at most the slot
};

// Why the worker could not take a slot, as the host is told it (SlotRefusalReason, and the
// system's error number or 0).
struct SlotRefusal {
  uint32_t reason = 0;
  int32_t systemError = 0;
};

class WorkerLink {
 public:
  WorkerLink();
  ~WorkerLink();
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;

  // Makes what Stop signals; false when it cannot be made.
  bool Initialise();
  // Ends the wait in progress and every later one; from any thread.
  void Stop();

  // Reaches the host of channel `name` before `deadline` (NowMilliseconds) and checks that it
  // runs as this user. False when it cannot, with the reason logged.
  bool Reach(const char* name, size_t length, const std::string& shownName, int64_t deadline);
  // 1: a message can be received; 0: nothing within the timeout (-1: none); -1: stopped, or
  // the wait failed.
  int Wait(int timeoutMilliseconds);
  // The message that Wait announced.
  LinkMessage Receive(void* data, size_t capacity);
  // One message to the host. 0, or -1 with `error` set.
  int Send(const void* data, size_t size, std::string* error);

  // Takes the memory that came with kAddSlot for slot `slot` of `bytes`, and checks that it
  // can be mapped at that size and never shrinks under the worker. False, with the reason
  // logged and in `refusal`, when it is refused.
  bool TakeSlotMemory(SlotMemory* memory, uint32_t slot, uint64_t bytes, SlotRefusal* refusal);
  // Maps checked memory as SlotView says. False with `error` and `systemError` set.
  bool MapSlot(const SlotMemory& memory, uint64_t bytes, SlotView* view, std::string* error,
               int32_t* systemError);
  static void UnmapSlot(SlotView* view);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace exchange
