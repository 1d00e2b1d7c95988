/*
 * Runs one worker process through an exchange channel and lends out its shared-memory slots as
 * GstBuffers. A frame goes from AcquireSlotBuffer or TakeSlotBufferForUpstream to Submit, waits in
 * inWorker_ until Take moves it to returned_, and leaves through TakeProcessed. Freeing a buffer's
 * memory only queues its slot in releases_ under releaseLock_; a later call that holds lock_ hands
 * it to the channel through DrainReleases. Buffers held in the two queues keep the session alive,
 * so End has to run before the session can be destroyed.
 */
#include "gst/worker_session.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "exchange/frame_layout.h"
#include "exchange/host_steps.h"

namespace blurgst {
namespace {

using Clock = std::chrono::steady_clock;

// How long a worker has to leave after the end of the work before it is killed, and to be
// reaped after that.
constexpr int32_t kLeaveMilliseconds = 2000;
// How long a new size may take to be applied (the effects start on the first one) before
// the worker counts as hung.
constexpr int32_t kApplyMilliseconds = 10000;

// Key under which Wrap attaches the SlotRecord to a memory and SlotOfBuffer finds it again.
GQuark SlotQuark() {
  static GQuark quark = g_quark_from_static_string("blur-worker-slot");
  return quark;
}

// Runs on whichever thread drops the last reference to the memory, so it leaves the channel alone
// and just queues the slot. The record is deleted last because it holds a session reference, and
// that may be the final one.
void FreeSlotRecord(gpointer data) {
  SlotRecord* record = static_cast<SlotRecord*>(data);
  record->session->QueueRelease(record->frame, record->downstream, record->upstream);
  delete record;
}

// Rounds down and stops at 0: with 0.9 ms left, or a deadline already past, the result is 0, so a
// wait never gets a negative timeout from here.
int32_t Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int32_t>(left.count()) : 0;
}

void CopyPlane(const uint8_t* source, int sourceStride, uint8_t* target, int targetStride,
               int rowBytes, int rows) {
  // One copy is right only when neither side pads its rows. With 640 bytes per row and a source
  // stride of 704, row 1 is read at 704 but written at 640, which needs the loop below.
  if (sourceStride == rowBytes && targetStride == rowBytes) {
    std::memcpy(target, source, static_cast<size_t>(rowBytes) * rows);
    return;
  }
  for (int row = 0; row < rows; ++row) {
    std::memcpy(target + static_cast<size_t>(row) * targetStride,
                source + static_cast<size_t>(row) * sourceStride, rowBytes);
  }
}

// The worker takes a log folder that exists. This one is private to the user, and its blur.log
// is a folder, which no one can open as a file: the worker logs nowhere and writes nothing.
std::string MakeFolderWithoutLog(std::string* error) {
  std::string pattern =
      std::string(g_get_tmp_dir()) + "/blurworker-" + std::to_string(getpid()) + "-no-log-XXXXXX";
  // g_mkdtemp_full replaces the X's inside pattern itself, so from here on pattern is the path of
  // the real folder.
  if (g_mkdtemp_full(pattern.data(), 0700) == nullptr) {
    *error = "cannot make a folder for a worker without a log after " + pattern + ": " +
             g_strerror(errno);
    return "";
  }
  if (g_mkdir((pattern + "/blur.log").c_str(), 0700) != 0) {
    *error = "cannot make " + pattern + "/blur.log: " + g_strerror(errno);
    // Nothing else remembers this folder yet, so it is removed here before the empty result
    // reports the failure.
    g_rmdir(pattern.c_str());
    return "";
  }
  return pattern;
}

}  // namespace

// Null means the buffer is not a slot: it has no memory or several, or its one memory did not come
// from Wrap. The record belongs to the memory and is valid only as long as that memory lives.
SlotRecord* SlotOfBuffer(GstBuffer* buffer) {
  if (gst_buffer_n_memory(buffer) != 1) return nullptr;
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  return static_cast<SlotRecord*>(gst_mini_object_get_qdata(GST_MINI_OBJECT(memory), SlotQuark()));
}

// Slots hold the three planes back to back without row padding. At 640x480 with 320x240 chroma, U
// starts at byte 307200 and V at 384000. The slot must have been made for the frame's size, as
// nothing here checks it.
void CopyFrameToSlot(const GstVideoFrame* frame, uint8_t* slotPixels) {
  int width = GST_VIDEO_FRAME_WIDTH(frame);
  int height = GST_VIDEO_FRAME_HEIGHT(frame);
  int chromaWidth = exchange::ChromaWidth(width);
  int chromaHeight = exchange::ChromaHeight(height);
  uint8_t* u = slotPixels + static_cast<size_t>(width) * height;
  uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
  uint8_t* targets[3] = {slotPixels, u, v};
  for (int plane = 0; plane < 3; ++plane) {
    int rowBytes = plane == 0 ? width : chromaWidth;
    CopyPlane(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane)),
              GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane), targets[plane], rowBytes, rowBytes,
              plane == 0 ? height : chromaHeight);
  }
}

void CopySlotToFrame(const uint8_t* slotPixels, GstVideoFrame* frame) {
  int width = GST_VIDEO_FRAME_WIDTH(frame);
  int height = GST_VIDEO_FRAME_HEIGHT(frame);
  int chromaWidth = exchange::ChromaWidth(width);
  int chromaHeight = exchange::ChromaHeight(height);
  const uint8_t* u = slotPixels + static_cast<size_t>(width) * height;
  const uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
  const uint8_t* sources[3] = {slotPixels, u, v};
  for (int plane = 0; plane < 3; ++plane) {
    int rowBytes = plane == 0 ? width : chromaWidth;
    CopyPlane(
        sources[plane], rowBytes, static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, plane)),
        GST_VIDEO_FRAME_PLANE_STRIDE(frame, plane), rowBytes, plane == 0 ? height : chromaHeight);
  }
}

// Expects a slot buffer, since the record is used without a null check. The caller keeps its
// reference to slotBuffer and owns the copy. The copy has GStreamer's default I420 strides, which
// round up to 4 bytes (642 becomes 644), so its size can differ from the slot's.
GstBuffer* CopySlotBuffer(GstBuffer* slotBuffer) {
  SlotRecord* record = SlotOfBuffer(slotBuffer);
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, record->frame.width,
                            record->frame.height);
  GstBuffer* copy = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame frame;
  if (gst_video_frame_map(&frame, &info, copy, GST_MAP_WRITE)) {
    CopySlotToFrame(record->frame.y, &frame);
    gst_video_frame_unmap(&frame);
  }
  // Pixels are already copied, so only flags and timestamps are asked for. Asking for the memory
  // too would share the slot's memory with the copy and keep the slot from coming free.
  gst_buffer_copy_into(
      copy, slotBuffer,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  return copy;
}

// On failure the result is null, *error has the reason, and the half-built session is destroyed on
// return, which also removes a private log folder it had recorded.
std::shared_ptr<WorkerSession> WorkerSession::Start(const Options& options, std::string* error) {
  std::shared_ptr<WorkerSession> session(new WorkerSession());
  session->options_ = options;
  session->channelName_ = exchange::FreshChannelName("gst-blurworker");
  exchange::HostChannel::Options channelOptions;
  channelOptions.slotsPerResolution = options.slots;
  session->channel_ = exchange::HostChannel::Create(session->channelName_, channelOptions, error);
  if (session->channel_ == nullptr) return nullptr;
  std::string logDirectory = options.logDirectory;
  if (logDirectory.empty()) {
    // Recording the path in privateLogFolder_ marks the folder as the session's own to delete; a
    // folder given in the options is never recorded and so never removed.
    session->privateLogFolder_ = logDirectory = MakeFolderWithoutLog(error);
    if (logDirectory.empty()) return nullptr;
  }
  exchange::HostChannel& channel = *session->channel_;
  if (channel.StartWorker(options.worker, logDirectory) != 0 ||
      channel.WaitForWorker(options.joinMilliseconds) != 0) {
    *error = channel.LastError();
    session->ended_ = true;
    return nullptr;
  }
  return session;
}

// Frames inside hold a reference to the session, so End() has dropped them all by the time
// it goes; the channel's destructor ends a worker that is still there and unmaps the slots.
// A private log folder goes once the worker that had it is reaped.
WorkerSession::~WorkerSession() {
  channel_.reset();
  if (privateLogFolder_.empty()) return;
  // The inner folder goes first, as g_rmdir removes only empty folders.
  g_rmdir((privateLogFolder_ + "/blur.log").c_str());
  g_rmdir(privateLogFolder_.c_str());
}

// The caller owns the returned buffer. The record's session reference keeps the channel, and with
// it the mapped pixels, alive for as long as anyone holds the memory, even after the element has
// let go of the session.
GstBuffer* WorkerSession::Wrap(const exchange::FrameSlot& frame) {
  SlotRecord* record = new SlotRecord();
  record->session = shared_from_this();
  record->frame = frame;
  gsize size = exchange::I420FrameBytes(frame.width, frame.height);
  GstMemory* memory = gst_memory_new_wrapped(static_cast<GstMemoryFlags>(0), frame.y, size, 0, size,
                                             record, FreeSlotRecord);
  // No destroy function is given, because FreeSlotRecord already deletes the record with the
  // memory; a second one would free it twice.
  gst_mini_object_set_qdata(GST_MINI_OBJECT(memory), SlotQuark(), record, nullptr);
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, memory);
  return buffer;
}

// Takes releaseLock_ and not lock_, so a thread that already holds lock_ can still drop a buffer,
// as Take does with an abandoned frame.
void WorkerSession::QueueRelease(const exchange::FrameSlot& frame, bool downstream, bool upstream) {
  if (downstream) --downstream_;
  if (upstream) --upstream_;
  {
    std::lock_guard<std::mutex> hold(releaseLock_);
    releases_.push_back(frame);
  }
  released_.notify_all();
}

// A counter rather than a flag: AcquireSlotBuffer compares it with the value it read before trying
// for a slot, so a wake-up between that read and the wait is not lost.
void WorkerSession::WakeWaiters() {
  {
    std::lock_guard<std::mutex> hold(releaseLock_);
    ++wakeups_;
  }
  released_.notify_all();
}

// The caller holds lock_, which guards the channel; the order is always lock_ first, then
// releaseLock_. Swapping the list out keeps releaseLock_ short, so threads that free buffers do
// not wait for the channel.
void WorkerSession::DrainReleases() {
  std::vector<exchange::FrameSlot> releases;
  {
    std::lock_guard<std::mutex> hold(releaseLock_);
    releases.swap(releases_);
  }
  for (const exchange::FrameSlot& frame : releases) channel_->Release(frame);
}

// Handles at most one event, with lock_ held. The result is 0 when an event was taken, negative on
// failure, and otherwise WaitEvent's positive value, meaning nothing came in time. A worker's exit
// also gives 0, so callers have to look at gone_ afterwards.
int WorkerSession::Pump(int32_t timeout) {
  if (gone_) return -1;
  exchange::HostEvent event;
  int result = channel_->WaitEvent(&event, timeout);
  if (result != 0) {
    if (result < 0) error_ = channel_->LastError();
    return result;
  }
  return Take(event);
}

int WorkerSession::Take(const exchange::HostEvent& event) {
  switch (event.type) {
    case exchange::HostEventType::kFrameProcessed:
    case exchange::HostEventType::kFrameRejected: {
      // A refusal names its cause, which is the news even when it comes out of order: the
      // worker could not take the frame's slot, and has dropped what it was sent in it.
      if (event.type == exchange::HostEventType::kFrameRejected &&
          (inWorker_.empty() || SlotOfBuffer(inWorker_.front())->frame.slot != event.frame.slot)) {
        error_ = exchange::DescribeRejection(event);
        channel_->Release(event.frame);
        return -1;
      }
      // Frames must come back in the order they were submitted, so only the front of inWorker_ can
      // match. If the front holds slot 3 and the event names slot 5, the session reports an error.
      if (inWorker_.empty() || SlotOfBuffer(inWorker_.front())->frame.slot != event.frame.slot) {
        error_ = "the worker handed back a frame out of order";
        channel_->Release(event.frame);
        return -1;
      }
      GstBuffer* buffer = inWorker_.front();
      if (SlotOfBuffer(buffer)->abandoned) {
        // Given up on: it went downstream unprocessed already. The caller holds the session,
        // so the last reference to the slot can go under the lock.
        inWorker_.pop_front();
        --abandoned_;
        gst_buffer_unref(buffer);
        return 0;
      }
      // A refused frame stays at the front of inWorker_, so its buffer is still owned there and is
      // dropped by End.
      if (event.type == exchange::HostEventType::kFrameRejected) {
        error_ = exchange::DescribeRejection(event);
        return -1;
      }
      // The queue's reference moves along with the pointer, so no reference is added or dropped.
      returned_.push_back(buffer);
      inWorker_.pop_front();
      return 0;
    }
    case exchange::HostEventType::kState:
      // A late answer to a size that was given up on.
      if (event.state == StateEffectsInitFailed) effectsFailed_ = true;
      return 0;
    case exchange::HostEventType::kWorkerExited:
      // Later calls to Pump return -1 at once, while frames already in returned_ can still be
      // taken.
      gone_ = true;
      exit_ = event.exit;
      error_ = "the worker ended (" + exchange::DescribeWorkerExit(event.exit) + ")";
      return 0;
  }
  return 0;
}

// Always returns -1, so callers can return its result directly. The channel's message is stored
// first and is replaced by the exit's description if AwaitExit sees the worker end.
int WorkerSession::ChannelFailed() {
  error_ = channel_->LastError();
  // A worker that died makes sending fail; its exit tells why, and comes within moments.
  AwaitExit();
  return -1;
}

void WorkerSession::AwaitExit() {
  if (gone_) return;
  // Events that arrive before the exit go through Take as usual, so frames finished at the last
  // moment still reach returned_.
  auto take = [this](const exchange::HostEvent& event) { return Take(event) >= 0; };
  if (exchange::AwaitWorkerExit(channel_.get(), kLeaveMilliseconds, nullptr, take) < 0) {
    error_ = channel_->LastError();
  }
}

// Holds lock_ until the worker answers, so other calls that need it wait too. A negative answer is
// a channel failure, 0 means the size was not applied and error says why, and anything else is the
// worker's state.
int WorkerSession::SetResolution(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_ || ended_) return -1;
  DrainReleases();
  std::string error;
  int answer = exchange::ApplyResolutionWithin(channel_.get(), width, height, kApplyMilliseconds,
                                               nullptr, &error);
  if (answer < 0) return ChannelFailed();
  if (answer == 0) {
    error_ = error;
    return -1;
  }
  // Recorded only after the worker has answered, because IsSubmittable and the slot pool compare
  // frames with this size. A failure to start the effects still counts as applied and is reported
  // through TakeEffectsFailure.
  width_ = width;
  height_ = height;
  if (answer == StateEffectsInitFailed) effectsFailed_ = true;
  return 0;
}

// Reads both values under one lock, so a caller never sees the width of one size with the height
// of another.
void WorkerSession::Resolution(int32_t* width, int32_t* height) {
  std::lock_guard<std::mutex> hold(lock_);
  *width = width_;
  *height = height_;
}

int WorkerSession::SetSettings(const FunctionParams& params) {
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_ || ended_) return -1;
  if (channel_->SetFunctionParams(params) != 0) return ChannelFailed();
  return 0;
}

// Returns a buffer the caller owns, or null when the session is gone or ended, the channel fails,
// cancel is set or the deadline has passed. A negative timeout sets no deadline. With streaming
// set, processed frames nobody has taken yet may be copied to ordinary memory to free their slots.
GstBuffer* WorkerSession::AcquireSlotBuffer(int32_t timeoutMilliseconds,
                                            const std::atomic<bool>* cancel, bool streaming) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    std::vector<GstBuffer*> drop;  // unreferenced outside the lock: that queues releases
    uint32_t wakeups;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (gone_ || ended_) return nullptr;
      {
        std::lock_guard<std::mutex> holdReleases(releaseLock_);
        // Read before the attempt to get a slot, so that a WakeWaiters call made during the
        // attempt ends the wait below at once.
        wakeups = wakeups_;
      }
      DrainReleases();
      exchange::FrameSlot frame;
      int result = channel_->AcquireSlot(&frame);
      if (result < 0) {
        ChannelFailed();
        return nullptr;
      }
      if (result == 0) return Wrap(frame);
      if (streaming && !returned_.empty()) {
        // Downstream has not taken these yet; copies free their slots.
        for (GstBuffer*& buffer : returned_) {
          // buffer refers to the entry in returned_, so the copy takes the original's place and
          // the frames stay in order. The original is dropped further down, which queues its slot.
          GstBuffer* copy = CopySlotBuffer(buffer);
          drop.push_back(buffer);
          buffer = copy;
        }
      } else if (!inWorker_.empty()) {
        // A frame coming back frees nothing by itself, but it may let downstream move on.
        if (Pump(std::min<int32_t>(timeoutMilliseconds < 0 ? 100 : Remaining(deadline), 100)) < 0) {
          return nullptr;
        }
        // Starting over lets go of lock_ for a moment and checks gone_ again, in case the event
        // just taken was the worker's exit.
        continue;
      }
    }
    for (GstBuffer* buffer : drop) gst_buffer_unref(buffer);
    // The unreferenced buffers have queued their slots unless someone else still holds them, so
    // try again before waiting.
    if (!drop.empty()) continue;
    if (cancel != nullptr && cancel->load()) return nullptr;
    if (timeoutMilliseconds >= 0 && Clock::now() >= deadline) {
      // lock_ was released at the end of the block above and is needed again to write error_.
      std::lock_guard<std::mutex> hold(lock_);
      error_ = "no frame slot came free within " + std::to_string(timeoutMilliseconds) + " ms";
      return nullptr;
    }
    // Wait for a dropped slot buffer (or a wake-up), at most a slice so that the deadline and
    // the end of the session are seen.
    std::unique_lock<std::mutex> waitReleases(releaseLock_);
    released_.wait_for(waitReleases, std::chrono::milliseconds(100),
                       [&] { return !releases_.empty() || wakeups_ != wakeups; });
  }
}

// Never waits: null tells the pool to use ordinary memory. With upstreamSlots at 2 and two such
// buffers out, the third call gets null until one is submitted or freed.
GstBuffer* WorkerSession::TakeSlotBufferForUpstream() {
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_ || ended_ || upstream_.load() >= options_.upstreamSlots) return nullptr;
  DrainReleases();
  exchange::FrameSlot frame;
  if (channel_->AcquireSlot(&frame) != 0) return nullptr;
  GstBuffer* buffer = Wrap(frame);
  // The flag makes the count fall exactly once: Submit clears it and lowers the count, otherwise
  // the release of the memory does.
  SlotOfBuffer(buffer)->upstream = true;
  ++upstream_;
  return buffer;
}

// True only for an unsubmitted slot of this very session, so a buffer left from a worker before a
// restart is refused. Nobody else may hold the buffer or memory, as the worker is about to use
// those pixels. The memory must also span the whole frame: for 1280x720 that is offset 0 and
// 1382400 bytes.
bool WorkerSession::IsSubmittable(GstBuffer* buffer) {
  SlotRecord* record = SlotOfBuffer(buffer);
  if (record == nullptr || record->session.get() != this || record->submitted) return false;
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  if (!gst_buffer_is_writable(buffer) || !gst_memory_is_writable(memory) || memory->offset != 0 ||
      memory->size != exchange::I420FrameBytes(record->frame.width, record->frame.height)) {
    return false;
  }
  std::lock_guard<std::mutex> hold(lock_);
  return record->frame.width == width_ && record->frame.height == height_;
}

// Takes over the caller's reference whatever the result. The buffer must have passed
// IsSubmittable, as its record is used unchecked.
int WorkerSession::Submit(GstBuffer* buffer) {
  SlotRecord* record = SlotOfBuffer(buffer);
  std::unique_lock<std::mutex> hold(lock_);
  if (gone_ || ended_) {
    // Unlocked before the buffer is dropped, because its record may hold the last session
    // reference and lock_ must not be destroyed while locked.
    hold.unlock();
    gst_buffer_unref(buffer);
    return -1;
  }
  DrainReleases();
  if (channel_->Submit(&record->frame) != 0) {
    ChannelFailed();
    hold.unlock();
    gst_buffer_unref(buffer);
    return -1;
  }
  record->submitted = true;
  record->submittedAt = Clock::now();
  // Upstream's share is given back as soon as the worker has the frame, not when the slot comes
  // free.
  if (record->upstream) {
    record->upstream = false;
    --upstream_;
  }
  inWorker_.push_back(buffer);
  return 0;
}

// Returns 0 with a buffer the caller then owns, 1 when there is none to give yet, and -1 when the
// session is over or has failed. Processed frames are handed out first, even if the worker is
// already gone.
int WorkerSession::TakeProcessed(int32_t timeoutMilliseconds, GstBuffer** buffer) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  std::lock_guard<std::mutex> hold(lock_);
  DrainReleases();
  for (;;) {
    if (!returned_.empty()) {
      *buffer = returned_.front();
      returned_.pop_front();
      return 0;
    }
    if (gone_ || ended_) return -1;
    // Only abandoned frames, or none, are left in the worker, so waiting could bring nothing to
    // hand out. With three inside and all three abandoned, this returns 1 at once.
    if (inWorker_.size() == static_cast<size_t>(abandoned_)) return 1;
    int result = Pump(Remaining(deadline));
    if (result < 0) return -1;
    // A wait that ended early goes round again; only a used-up deadline gives 1.
    if (result == 1 && Remaining(deadline) == 0) return 1;
  }
}

// Abandoned frames are still in inWorker_ but count as gone: three in the worker, one of them
// abandoned, and two returned make 4.
int32_t WorkerSession::framesInside() {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(inWorker_.size() + returned_.size()) - abandoned_;
}

// Does nothing while processed frames wait to be taken. The marked buffers keep their slots and
// their places in inWorker_ until the worker hands them back and Take drops them. Only new marks
// are counted: with three inside and one already marked, it returns 2 and abandoned_ becomes 3.
int32_t WorkerSession::AbandonInside() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!returned_.empty()) return 0;
  int32_t given = 0;
  for (GstBuffer* buffer : inWorker_) {
    SlotRecord* record = SlotOfBuffer(buffer);
    if (record->abandoned) continue;
    record->abandoned = true;
    ++given;
  }
  abandoned_ += given;
  return given;
}

int32_t WorkerSession::abandonedInside() {
  std::lock_guard<std::mutex> hold(lock_);
  return abandoned_;
}

int WorkerSession::Collect() {
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_ || ended_) return -1;
  DrainReleases();
  int result = 0;
  // Takes what has already arrived without waiting. A positive result means there was nothing
  // more, which counts as success below.
  while (!inWorker_.empty() && (result = Pump(0)) == 0) {
  }
  return result < 0 || gone_ ? -1 : 0;
}

// Measured from Submit for the front of the queue, abandoned or not. An empty worker gives 0.
int32_t WorkerSession::OldestInsideMilliseconds() {
  std::lock_guard<std::mutex> hold(lock_);
  if (inWorker_.empty()) return 0;
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  Clock::now() - SlotOfBuffer(inWorker_.front())->submittedAt)
                                  .count());
}

void WorkerSession::EndStuck(int32_t milliseconds) {
  std::lock_guard<std::mutex> hold(lock_);
  if (gone_ || ended_) return;
  // The check matters because kill with 0 would signal this process's own group, and with -1
  // nearly every process of the user.
  if (channel_->workerProcessId() > 0) kill(channel_->workerProcessId(), SIGKILL);
  AwaitExit();
  // Set even if no exit was seen, so that no later call waits for this worker. The message
  // replaces the one Take stored, and its whole seconds are rounded down: 4500 ms reads as 4 s.
  gone_ = true;
  error_ = "the worker handed no frame back within " + std::to_string(milliseconds / 1000) +
           " s and was ended (" + exchange::DescribeWorkerExit(exit_) + ")";
}

// Reading clears the flag, so each failure is reported to one caller only.
bool WorkerSession::TakeEffectsFailure() {
  std::lock_guard<std::mutex> hold(lock_);
  bool failed = effectsFailed_;
  effectsFailed_ = false;
  return failed;
}

// Buffers without a record, such as copies, are not counted. The flag on the record keeps a buffer
// from being counted twice and tells QueueRelease to lower the count when the memory is freed.
void WorkerSession::NoteDownstream(GstBuffer* buffer) {
  SlotRecord* record = SlotOfBuffer(buffer);
  if (record == nullptr || record->downstream) return;
  record->downstream = true;
  ++downstream_;
}

// May be called again: the worker is ended only the first time, while held buffers are dropped on
// every call.
void WorkerSession::End() {
  std::deque<GstBuffer*> drop;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ended_) {
      ended_ = true;
      if (!gone_ && channel_->EndWork() == 0) {
        AwaitExit();
      }
      // The worker did not leave when asked, or could not be asked, so it is killed and its exit
      // awaited once more.
      if (!gone_ && channel_->workerProcessId() > 0) {
        kill(channel_->workerProcessId(), SIGKILL);
        AwaitExit();
      }
    }
    // Moved out so that the references are dropped after lock_ is released, as each buffer may
    // give up a reference to the session.
    drop.swap(inWorker_);
    for (GstBuffer* buffer : returned_) drop.push_back(buffer);
    returned_.clear();
    abandoned_ = 0;
  }
  for (GstBuffer* buffer : drop) gst_buffer_unref(buffer);
  // A thread waiting in AcquireSlotBuffer goes round again, sees ended_ and returns null without
  // sitting out its wait.
  WakeWaiters();
}

bool WorkerSession::gone() {
  std::lock_guard<std::mutex> hold(lock_);
  return gone_;
}

exchange::WorkerExit WorkerSession::exit() {
  std::lock_guard<std::mutex> hold(lock_);
  return exit_;
}

std::string WorkerSession::error() {
  std::lock_guard<std::mutex> hold(lock_);
  return error_;
}

int32_t WorkerSession::workerProcessId() {
  std::lock_guard<std::mutex> hold(lock_);
  return channel_->workerProcessId();
}

}  // namespace blurgst
