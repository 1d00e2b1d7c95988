// The host side of the exchange: a channel that a host application creates, a worker process
// that it starts on that channel, and the frames, settings and states that travel between the
// two. One thread drives a HostChannel; nothing here starts threads of its own.
//
//   auto channel = exchange::HostChannel::Create("my-channel", {}, &error);
//   channel->StartWorker("/usr/bin/blur-worker", "/var/log/blur");
//   channel->WaitForWorker(10000);
//   channel->SetFunctionParams(params);
//   channel->ApplyResolution(1280, 720, 10000);  // 16 applied, 128 effects off; before frames
//   exchange::FrameSlot frame;
//   channel->AcquireSlot(&frame);     // write the I420 picture into frame.y, frame.u, frame.v
//   channel->Submit(&frame);
//   exchange::HostEvent event;
//   channel->WaitEvent(&event, 1000);  // kFrameProcessed: read event.frame, then Release it
//   channel->EndWork();                // then WaitEvent until kWorkerExited
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "exchange/exchange_export.h"
#include "exchange/exchange_log.h"
#include "exchange/frame_layout.h"
#include "external/function_params.h"
#include "external/shared_buffer_exchange.h"

namespace exchange {

// A frame slot in shared memory, as the host sees it.
struct FrameSlot {
  int32_t slot = -1;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t sequence = 0;  // set by Submit, counting from 1
  PreparedBuffer* buffer = nullptr;
  uint8_t* y = nullptr;  // stride width
  uint8_t* u = nullptr;  // stride ChromaWidth(width)
  uint8_t* v = nullptr;
};

// How a worker process ended.
struct WorkerExit {
  bool known = false;   // false when the worker was not started by this channel
  bool exited = false;  // it returned from main or called exit
  int32_t exitCode = -1;
  int32_t signal = 0;  // the signal that killed it, when it did not exit
};

// "exit status 0", "killed by signal 9", "unknown".
BLUR_EXCHANGE_API std::string DescribeWorkerExit(const WorkerExit& exit);

enum class HostEventType {
  kFrameProcessed,  // `frame` came back processed; Release it when done with it
  kFrameRejected,   // the worker refused `frame` (`rejection` says why); Release it
  kState,           // the worker reported `state`
  kWorkerExited,    // the worker has gone; `exit` tells how
};

// Why the worker refused a frame.
enum class FrameRejection {
  kHeadUnfit,        // the size in its head did not fit its slot
  kSlotMemoryLost,   // the slot's memory never reached the worker (it had no free descriptor)
  kSlotMemoryUnfit,  // the slot's memory was smaller than announced, or could shrink
  kSlotMapFailed,    // the worker could not map the slot (out of address space, say)
};

struct HostEvent {
  HostEventType type = HostEventType::kState;
  FrameSlot frame;
  int32_t state = 0;
  WorkerExit exit;
  // kFrameRejected: why, and the worker's system error number (errno, or a Windows error
  // code) or 0. A slot the worker could not take is dropped when it is released.
  FrameRejection rejection = FrameRejection::kHeadUnfit;
  int32_t systemError = 0;
};

// One line for a kFrameRejected event: "the worker could not map frame slot 2 (Cannot allocate
// memory)".
BLUR_EXCHANGE_API std::string DescribeRejection(const HostEvent& event);

class BLUR_EXCHANGE_API HostChannel {
 public:
  struct Options {
    // Slots made for each resolution (1 to kMaxSlotsPerResolution); the host can have this
    // many frames acquired, in the worker, or processed and not yet released.
    int32_t slotsPerResolution = 4;
  };

  // Makes the channel's socket in the private directory and listens on it. Names are 1 to 207
  // bytes without a zero byte. Null with `error` set on failure.
  static std::unique_ptr<HostChannel> Create(const std::string& name, const Options& options,
                                             std::string* error);
  // Ends the work if it is still going, gives the worker two seconds to leave and then kills
  // it, reaps it, and removes the socket.
  ~HostChannel();
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;

  const std::string& name() const;

  // Starts `workerPath` with the command line the worker expects: the log directory first (as
  // argv[0], in one piece even with blanks in it), then the channel name. Standard input comes
  // from /dev/null and standard output goes to standard error, so the worker can never write
  // into a host's output stream. The worker gets its own process group. A log directory that
  // does not exist is refused: the worker would run without a log and could not say so.
  int StartWorker(const std::string& workerPath, const std::string& logDirectory);
  // The started worker's process id, or -1.
  int32_t workerProcessId() const;

  // Waits until a worker has joined: same user, and the process started by StartWorker if
  // there is one. 0 joined; -1 on timeout, on failure or when the worker died first
  // (workerExit() then tells how).
  int WaitForWorker(int32_t timeoutMilliseconds);

  // Announces a new frame size (0 to kMaxFrameDimension each) and waits until the worker has
  // applied it, which every host needs before it sends a frame of that size: the worker takes
  // a frame that is already waiting before the size, so a frame sent at once can pass before
  // its effects are started. Returns the worker's answer, StateResolutionApplied (16) or
  // StateEffectsInitFailed (128: frames pass unchanged); the answer is not also an event.
  // Frames and other states that come back meanwhile, and the worker's exit, are kept in order
  // for WaitEvent (framesInWorker() counts such frames until WaitEvent gives them). 0: no answer
  // within the timeout (-1: none), or a signal came first; WaitForResolution waits on, and an
  // answer that comes later arrives through WaitEvent as a kState event. -1: failure, such as
  // the worker ending first (workerGone(); its kWorkerExited is kept for WaitEvent as well).
  int ApplyResolution(int32_t width, int32_t height, int32_t timeoutMilliseconds);
  // Waits on for the answer to the last ApplyResolution that returned 0; the same results, and
  // -1 when no answer is outstanding. A state does not say which size it answers, so after a 0
  // wait here (or end the worker) before another ApplyResolution: a late answer to the first
  // would be taken for the second's.
  int WaitForResolution(int32_t timeoutMilliseconds);
  // Announces a new frame size without waiting for the answer, for a host that reads the
  // worker's states itself; the worker reports 16 or 128 for it, but several sizes sent
  // quickly may be answered once. Slots of the old size stay valid until released, then go;
  // new ones are made as they are needed.
  int SetResolution(int32_t width, int32_t height);
  // Sends the whole effect settings record; pathLength at most 256.
  int SetFunctionParams(const FunctionParams& params);

  // 0: `frame` is a free slot of the current resolution, to be written and submitted (or
  // released); 1: no slot is free until a frame comes back; -1: failure.
  int AcquireSlot(FrameSlot* frame);
  // Hands an acquired slot to the worker, setting its head and its sequence number. A slot
  // the worker has said it could not take is not sent: its frame comes back at once from
  // WaitEvent as kFrameRejected, with the worker's reason.
  int Submit(FrameSlot* frame);
  // Gives a processed, rejected or unused acquired slot back to the pool.
  int Release(const FrameSlot& frame);

  // 0: `event` is filled; 1: nothing happened within the timeout (or a signal came);
  // -1: failure. Events that came during ApplyResolution come first. After kWorkerExited only
  // -1 follows.
  int WaitEvent(HostEvent* event, int32_t timeoutMilliseconds);

  // Tells the worker that the work is over; it answers with state 32 and leaves.
  int EndWork();

  // Frames submitted and not yet given back by WaitEvent.
  int32_t framesInWorker() const;
  bool workerGone() const;
  const WorkerExit& workerExit() const;
  // The reason of the last failure.
  const std::string& LastError() const;

  struct BLUR_EXCHANGE_INTERNAL State;

 private:
  explicit HostChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace exchange
