// The buffer pool the element proposes upstream: each buffer is a free frame slot of the
// current worker, so that upstream writes its frame straight into shared memory.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <memory>
#include <mutex>

namespace blurgst {

class WorkerSession;

// The element's current session, which a pool follows across worker restarts.
struct SessionHolder {
  std::mutex lock;
  std::shared_ptr<WorkerSession> session;
  std::shared_ptr<WorkerSession> Get() {
    std::lock_guard<std::mutex> hold(lock);
    return session;
  }
};

// A pool for frames of `info` (the slots' own layout). It never waits: buffers of another
// size than the worker's current one, and buffers beyond upstream's share of the slots, come
// from ordinary memory.
GstBufferPool* NewSlotPool(std::shared_ptr<SessionHolder> holder, const GstVideoInfo* info);

// True when GStreamer's own I420 layout for `info` is the slots' layout, so that upstream
// writes correct frames into slots without a video meta.
bool SlotLayoutMatches(const GstVideoInfo* info);

}  // namespace blurgst
