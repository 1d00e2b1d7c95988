// One blur-worker process and its channel, as the element drives it: frame slots shown as
// GstBuffers, frames in the worker and back, settings, sizes, and the worker's end.
//
// The streaming thread drives the session; a pool's buffers may be taken on another thread,
// and slot buffers are dropped on any thread. Every channel call happens under one lock; a
// dropped buffer only queues its slot, which the next channel call gives back. A session lives
// until its last slot buffer is gone, so a buffer held downstream stays readable after End().
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/host_channel.h"

namespace blurgst {

class WorkerSession : public std::enable_shared_from_this<WorkerSession> {
 public:
  struct Options {
    std::string worker;
    // Empty: the worker runs without a log (in a private folder of its own, gone afterwards).
    std::string logDirectory;
    int32_t slots = 16;  // per resolution
    // Slots that upstream may hold through the pool at once; beyond them it gets ordinary
    // memory. A decoder may keep the buffers it decodes into (avdec_h264 on a 640x360 clip
    // held every slot), and those slots never reach the worker.
    int32_t upstreamSlots = 4;
    int32_t joinMilliseconds = 10000;
  };

  // Creates the channel, starts the worker and waits until it joined. Null with `error` set.
  static std::shared_ptr<WorkerSession> Start(const Options& options, std::string* error);
  ~WorkerSession();
  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  // Announces a new frame size and waits until the worker applied it (or could not start its
  // effects for it).
  int SetResolution(int32_t width, int32_t height);
  int SetSettings(const FunctionParams& params);
  void Resolution(int32_t* width, int32_t* height);

  // A buffer over a free slot of the current size, to be written and submitted. Waits for a
  // slot up to `timeoutMilliseconds` (-1: until `cancel` is set or the session ends). Null on
  // failure, timeout or cancel. On the streaming thread (`streaming`), frames already back
  // from the worker are copied out of their slots when no slot is otherwise free.
  GstBuffer* AcquireSlotBuffer(int32_t timeoutMilliseconds, const std::atomic<bool>* cancel,
                               bool streaming);
  // For upstream (the pool): a free slot of the current size, without waiting, while upstream
  // holds fewer than Options::upstreamSlots; else null.
  GstBuffer* TakeSlotBufferForUpstream();
  int32_t upstreamSlots() const { return upstream_.load(); }
  // A slot buffer of this session at the current size that nobody else holds, not yet
  // submitted: it can go to the worker as it is.
  bool IsSubmittable(GstBuffer* buffer);
  // Hands the slot buffer to the worker, taking the caller's reference (also on failure).
  int Submit(GstBuffer* buffer);
  // The oldest frame back from the worker, processed in place: 0 and `buffer` set; 1 nothing
  // came within the timeout (or nothing is in the worker); -1 failure (see gone(), error()).
  int TakeProcessed(int32_t timeoutMilliseconds, GstBuffer** buffer);
  // Frames submitted and not yet taken, but for those given up on.
  int32_t framesInside();
  // Gives up on every frame in the worker (only when none is back and untaken): each comes back
  // to be dropped, its slot freed. How many.
  int32_t AbandonInside();
  // Frames given up on that the worker has not handed back yet.
  int32_t abandonedInside();
  // Takes in what the worker handed back meanwhile, without waiting. -1 on failure.
  int Collect();
  // How long the oldest frame in the worker has been there; 0 when none is.
  int32_t OldestInsideMilliseconds();
  // Kills a worker that handed nothing back for `milliseconds` and waits until it is reaped;
  // the session then counts as gone, with an error that says so.
  void EndStuck(int32_t milliseconds);
  // True once after the worker reported that its effects could not start.
  bool TakeEffectsFailure();

  // A slot buffer is going downstream: counted until it is dropped, so that the element can
  // copy frames out before downstream holds so many slots that none is left to fill.
  void NoteDownstream(GstBuffer* buffer);
  int32_t downstreamSlots() const { return downstream_.load(); }
  int32_t slots() const { return options_.slots; }

  // Ends the work: the worker leaves (or is killed after a grace time) and is reaped. Frames
  // still inside are dropped.
  void End();
  // Wakes waits for a slot.
  void WakeWaiters();

  bool gone();
  exchange::WorkerExit exit();
  std::string error();
  int32_t workerProcessId();
  const std::string& channelName() const { return channelName_; }

  // Called when a slot buffer's memory is freed.
  void QueueRelease(const exchange::FrameSlot& frame, bool downstream, bool upstream);

 private:
  WorkerSession() = default;
  GstBuffer* Wrap(const exchange::FrameSlot& frame);
  void DrainReleases();                        // with lock_
  int Pump(int32_t timeout);                   // with lock_: one event
  int Take(const exchange::HostEvent& event);  // with lock_: what Pump got
  int ChannelFailed();  // with lock_: notes the failure, learns a dead worker's exit
  void AwaitExit();     // with lock_: a while for the exit of a worker that is ending

  Options options_;
  std::string channelName_;
  std::string privateLogFolder_;  // made for a worker without a log, removed with the channel
  std::mutex lock_;
  std::unique_ptr<exchange::HostChannel> channel_;
  std::deque<GstBuffer*> inWorker_;
  std::deque<GstBuffer*> returned_;
  int32_t abandoned_ = 0;  // of the frames at the front of inWorker_
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool gone_ = false;
  bool ended_ = false;
  bool effectsFailed_ = false;
  std::string error_;
  exchange::WorkerExit exit_;

  std::mutex releaseLock_;
  std::condition_variable released_;
  std::vector<exchange::FrameSlot> releases_;
  std::atomic<int32_t> downstream_{0};
  std::atomic<int32_t> upstream_{0};
  std::atomic<uint32_t> wakeups_{0};
};

// The slot a buffer's memory shows, when it is a slot buffer.
struct SlotRecord {
  std::shared_ptr<WorkerSession> session;
  exchange::FrameSlot frame;
  bool submitted = false;
  bool downstream = false;
  bool upstream = false;   // handed to upstream by the pool and not submitted yet
  bool abandoned = false;  // given up on while in the worker: dropped when it comes back
  std::chrono::steady_clock::time_point submittedAt;
};
SlotRecord* SlotOfBuffer(GstBuffer* buffer);

// Copies an I420 frame between a mapped GstVideoFrame and the slot layout (luma stride =
// width, chroma stride = ceil(width / 2), planes one after another).
void CopyFrameToSlot(const GstVideoFrame* frame, uint8_t* slotPixels);
void CopySlotToFrame(const uint8_t* slotPixels, GstVideoFrame* frame);

// A new buffer in GStreamer's own layout with a slot buffer's pixels, flags and timestamps;
// the slot buffer is left as it is.
GstBuffer* CopySlotBuffer(GstBuffer* slotBuffer);

}  // namespace blurgst
