#include "gst/slot_pool.h"

#include "exchange/frame_layout.h"
#include "gst/worker_session.h"

namespace blurgst {

struct SlotPoolParts {
  std::shared_ptr<SessionHolder> holder;
  GstVideoInfo info;
};

}  // namespace blurgst

G_BEGIN_DECLS
#define BLUR_TYPE_SLOT_POOL (blur_slot_pool_get_type())
G_DECLARE_FINAL_TYPE(BlurSlotPool, blur_slot_pool, BLUR, SLOT_POOL, GstBufferPool)
G_END_DECLS

struct _BlurSlotPool {
  GstBufferPool parent;
  blurgst::SlotPoolParts* parts;
};

G_DEFINE_TYPE(BlurSlotPool, blur_slot_pool, GST_TYPE_BUFFER_POOL)

namespace {

GstFlowReturn AcquireBuffer(GstBufferPool* pool, GstBuffer** buffer, GstBufferPoolAcquireParams*) {
  blurgst::SlotPoolParts* parts = BLUR_SLOT_POOL(pool)->parts;
  std::shared_ptr<blurgst::WorkerSession> session = parts->holder->Get();
  int32_t width = 0, height = 0;
  // Between two workers (a restart) there is no session; upstream goes on with memory of
  // its own, which the element copies in.
  if (session != nullptr) session->Resolution(&width, &height);
  *buffer = nullptr;
  if (session != nullptr && width == GST_VIDEO_INFO_WIDTH(&parts->info) &&
      height == GST_VIDEO_INFO_HEIGHT(&parts->info)) {
    *buffer = session->TakeSlotBufferForUpstream();
  }
  // Upstream never waits for a slot: the streaming thread that would wait is the one that
  // takes frames back from the worker and frees slots. Without a slot (upstream holds its
  // share, or all are in the worker and downstream), ordinary memory, which the element
  // copies in.
  if (*buffer == nullptr) {
    *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&parts->info), nullptr);
  }
  return GST_FLOW_OK;
}

// Slot buffers are not kept: the slot goes back to the channel when the buffer is freed.
void ReleaseBuffer(GstBufferPool* pool, GstBuffer* buffer) {
  GST_BUFFER_POOL_CLASS(blur_slot_pool_parent_class)->free_buffer(pool, buffer);
}

void Finalize(GObject* object) {
  // This also drops the pool's share of the holder; the parent's finalize comes last because it
  // takes down the instance itself.
  delete BLUR_SLOT_POOL(object)->parts;
  G_OBJECT_CLASS(blur_slot_pool_parent_class)->finalize(object);
}

}  // namespace

static void blur_slot_pool_class_init(BlurSlotPoolClass* klass) {
  GST_BUFFER_POOL_CLASS(klass)->acquire_buffer = AcquireBuffer;
  GST_BUFFER_POOL_CLASS(klass)->release_buffer = ReleaseBuffer;
  G_OBJECT_CLASS(klass)->finalize = Finalize;
}

// Runs inside g_object_new, so parts exists before NewSlotPool fills it in.
static void blur_slot_pool_init(BlurSlotPool* pool) { pool->parts = new blurgst::SlotPoolParts(); }

namespace blurgst {

GstBufferPool* NewSlotPool(std::shared_ptr<SessionHolder> holder, const GstVideoInfo* info) {
  BlurSlotPool* pool = BLUR_SLOT_POOL(g_object_new(BLUR_TYPE_SLOT_POOL, nullptr));
  // A new GstObject starts with a floating reference; sinking it gives the caller a reference of
  // its own to drop.
  gst_object_ref_sink(pool);
  pool->parts->holder = std::move(holder);
  pool->parts->info = *info;
  return GST_BUFFER_POOL(pool);
}

// GStreamer rounds strides up to 4 bytes and I420 heights up to 2 rows, while slots are packed.
// 1280x720 matches with strides 1280 and 640. A width of 644 fails on chroma, where 322 becomes
// 324, and an odd height fails on the plane offsets.
bool SlotLayoutMatches(const GstVideoInfo* info) {
  int width = GST_VIDEO_INFO_WIDTH(info);
  int height = GST_VIDEO_INFO_HEIGHT(info);
  int chromaWidth = exchange::ChromaWidth(width);
  int chromaHeight = exchange::ChromaHeight(height);
  size_t lumaBytes = static_cast<size_t>(width) * height;
  size_t chromaBytes = static_cast<size_t>(chromaWidth) * chromaHeight;
  return GST_VIDEO_INFO_FORMAT(info) == GST_VIDEO_FORMAT_I420 &&
         GST_VIDEO_INFO_PLANE_STRIDE(info, 0) == width &&
         GST_VIDEO_INFO_PLANE_STRIDE(info, 1) == chromaWidth &&
         GST_VIDEO_INFO_PLANE_STRIDE(info, 2) == chromaWidth &&
         GST_VIDEO_INFO_PLANE_OFFSET(info, 1) == lumaBytes &&
         GST_VIDEO_INFO_PLANE_OFFSET(info, 2) == lumaBytes + chromaBytes &&
         GST_VIDEO_INFO_SIZE(info) == exchange::I420FrameBytes(width, height);
}

}  // namespace blurgst
