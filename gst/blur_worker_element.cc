#include "gst/blur_worker_element.h"

#include <dlfcn.h>
#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_settings.h"
#include "gst/slot_pool.h"
#include "gst/worker_session.h"

GST_DEBUG_CATEGORY_STATIC(blur_worker_debug);
#define GST_CAT_DEFAULT blur_worker_debug

namespace {

// Frames handed to the worker before the element waits for the first to come back: the worker
// never idles while the streaming thread brings the next frame, at the price of this many
// frames of latency less one. Live video has no next frame to bring yet: each frame goes out
// as soon as it is back.
constexpr int kDefaultFramesInFlight = 2;
constexpr int kMaxFramesInFlight = 8;
// Slots of one size: those in flight, the one being filled, and room for frames that
// downstream still holds (encoders keep a few).
constexpr int32_t kSlots = 16;
// Once downstream holds this many slots, frames are copied out of their slots instead, so
// that upstream and the worker always find free ones.
constexpr int32_t kSlotsDownstream = kSlots - kMaxFramesInFlight - 2;
// Slots that upstream may hold at once (a source writing ahead, a queue); a decoder may keep
// the buffers it decodes into as long as it needs, so beyond these it gets ordinary memory.
constexpr int32_t kSlotsUpstream = 4;
// With upstream and downstream at their shares a slot is still free, or comes free as the
// worker hands a frame back, so the element never waits for upstream or downstream.
static_assert(kSlotsUpstream + kSlotsDownstream < kSlots, "slots stay for the frames in flight");
// A frame that waits this long for a slot is a stall that the bus hears of, before the
// longer wait ends in an error.
constexpr int32_t kSlotWarningMilliseconds = 1000;
// How long the worker may take to hand a frame back before it counts as hung, and is ended.
constexpr int32_t kReplyMilliseconds = 10000;
// Live video does not wait that long. A frame the worker has not handed back within this
// budget (a hundred times what a frame takes) goes downstream unprocessed, and so do the frames
// after it until the worker catches up: the picture never freezes.
constexpr int32_t kLiveFrameBudgetMilliseconds = 1000;
// A worker that has still not handed a frame back after this long is stuck, and is ended.
constexpr int32_t kLiveStuckMilliseconds = 3000;

struct ElementParts {
  // One holder serves the element for its whole life, while the session inside it is swapped at
  // every start and end. Slot pools are given the holder and not a session, so a pool negotiated
  // before a restart can still reach the new session.
  std::shared_ptr<blurgst::SessionHolder> holder = std::make_shared<blurgst::SessionHolder>();
  std::shared_ptr<blurgst::WorkerSession> session;

  // Properties, under the object lock.
  exchange::EffectSettings effects;
  std::string worker;
  std::string logDirectory;
  bool restartOnFailure = false;
  int framesInFlight = kDefaultFramesInFlight;
  // Starts true so that the first frame sends the settings even when no property was ever set.
  bool settingsChanged = true;
  // Set by a new worker path or log directory, cleared by StartSession.
  bool workerChanged = false;
  // Copies of the rate in `info`, which belongs to the streaming thread. A numerator of 0, also
  // the value before any caps, makes Query add no latency.
  int32_t rateNumerator = 0;  // of the current caps, for latency queries
  int32_t rateDenominator = 1;

  // Streaming state.
  GstVideoInfo info;
  bool haveInfo = false;
  bool slotLayout = false;           // GStreamer's own layout for `info` is the slots' layout
  bool downstreamVideoMeta = false;  // downstream reads frames with their own strides
  int64_t framesSinceStart = 0;
  // Live video: every frame in the worker has an unprocessed copy (in `spares`, in order) from
  // `sparePool`; frames given up on, and frames that pass while the worker is late, wait in
  // `unprocessed` to go downstream.
  bool live = false;
  GstBufferPool* sparePool = nullptr;
  std::deque<GstBuffer*> spares;
  std::deque<GstBuffer*> unprocessed;
  bool late = false;  // frames given up on are still in the worker
  bool warnedLate = false;
  // Warnings about property values that came before the element had a bus, posted at start.
  std::vector<std::string> heldWarnings;
  std::string runningWorker;
  std::string runningLogDirectory;
  // Where the running worker's log is, for messages: "its log is in ..." or that it has none.
  std::string logPlace;
  // How frames came in and went out, for the debug log.
  int64_t framesWrittenInPlace = 0;  // upstream wrote into a slot
  int64_t framesCopiedIn = 0;
  int64_t framesCopiedOut = 0;
};

}  // namespace

// The parent must stay the first member, since GObject casts between the instance and its parent
// types by address.
struct _BlurWorker {
  GstVideoFilter parent;
  ElementParts* parts;
};

// Also declares blur_worker_parent_class, through which the overrides below chain up, and the
// class_init and init functions defined at the end.
G_DEFINE_TYPE(BlurWorker, blur_worker, GST_TYPE_VIDEO_FILTER)

namespace {

// Numbering starts at 1 because GObject reserves property id 0.
enum Property {
  kPropertyBlur = 1,
  kPropertyBackground,
  kPropertyBeauty,
  kPropertyLowLight,
  kPropertyWorker,
  kPropertyLogDir,
  kPropertyRestartOnFailure,
  kPropertyFramesInFlight,
};

// The largest frame a channel carries is exchange::kMaxFrameDimension on each side.
#define BLUR_CAPS                                                                                \
  "video/x-raw, format = (string) I420, width = (int) [ 1, 8192 ], height = (int) [ 1, 8192 ], " \
  "framerate = " GST_VIDEO_FPS_RANGE

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(BLUR_CAPS));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(BLUR_CAPS));

// The regular-file test matters because a folder also passes X_OK, where it means search
// permission. stat follows links, so a link to a program is accepted.
bool IsExecutable(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// The installed blur-worker: found from the plugin's own place (so an unpacked or moved
// prefix works), else at the configured prefix; in the build tree it sits one folder up.
std::string InstalledWorker() {
  Dl_info self{};
  // The address of this very function tells the dynamic linker which shared object holds it, and
  // so where the plugin was loaded from.
  if (dladdr(reinterpret_cast<void*>(&InstalledWorker), &self) != 0 && self.dli_fname != nullptr) {
    char resolved[PATH_MAX];
    // Links are resolved before the folder is taken, so a plugin reached through a link is
    // searched for next to its real file.
    if (realpath(self.dli_fname, resolved) != nullptr) {
      std::string folder(resolved);
      folder = folder.substr(0, folder.rfind('/'));
      // The installed layout is tried before the build tree, and the first executable found wins.
      for (const char* relative : {BLUR_GST_WORKER_FROM_PLUGIN_DIR, "../blur-worker"}) {
        std::string candidate = folder + "/" + relative;
        if (IsExecutable(candidate) && realpath(candidate.c_str(), resolved) != nullptr) {
          // `resolved` now holds the candidate's path; `folder` is a copy, so reusing the array
          // does not disturb it.
          return resolved;
        }
      }
    }
  }
  return BLUR_GST_INSTALLED_WORKER;
}

// Usually ~/.local/state/blur, or the blur folder under XDG_STATE_HOME when that is set.
std::string DefaultLogDirectory() { return std::string(g_get_user_state_dir()) + "/blur"; }

ElementParts& Parts(gpointer object) { return *BLUR_WORKER(object)->parts; }

// Asks the pipeline to work out its latency again. Call it without the object lock, because
// posting a message takes that lock itself.
void PostLatencyChange(GstElement* element) {
  gst_element_post_message(element, gst_message_new_latency(GST_OBJECT(element)));
}

// Starts a worker with the current properties; posts the error and returns false on failure.
bool StartSession(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  GST_OBJECT_LOCK(self);
  parts.runningWorker = parts.worker;
  parts.runningLogDirectory = parts.logDirectory;
  parts.workerChanged = false;
  parts.settingsChanged = true;
  GST_OBJECT_UNLOCK(self);
  blurgst::WorkerSession::Options options;
  options.worker = parts.runningWorker;
  options.slots = kSlots;
  options.upstreamSlots = kSlotsUpstream;
  // The worker can work without a log: a folder that cannot be made or written in (a home
  // that is read-only or not there) is a warning, and the video goes on.
  const char* folder = parts.runningLogDirectory.c_str();
  if (g_mkdir_with_parents(folder, 0700) == 0 && access(folder, W_OK | X_OK) == 0) {
    options.logDirectory = parts.runningLogDirectory;
    parts.logPlace = "its log is in " + parts.runningLogDirectory;
  } else {
    int failure = errno;
    GST_ELEMENT_WARNING(self, RESOURCE, OPEN_WRITE,
                        ("Cannot use the blur worker's log directory %s: %s; the worker runs "
                         "without a log",
                         folder, g_strerror(failure)),
                        (nullptr));
    parts.logPlace = "it runs without a log";
  }
  std::string error;
  parts.session = blurgst::WorkerSession::Start(options, &error);
  if (parts.session == nullptr) {
    GST_ELEMENT_ERROR(
        self, RESOURCE, FAILED,
        ("Could not start the blur worker %s: %s", parts.runningWorker.c_str(), error.c_str()),
        ("%s", parts.logPlace.c_str()));
    return false;
  }
  parts.framesSinceStart = 0;
  parts.warnedLate = false;
  {
    std::lock_guard<std::mutex> hold(parts.holder->lock);
    parts.holder->session = parts.session;
  }
  GST_INFO_OBJECT(self, "worker %s started (process %d, channel %s)", parts.runningWorker.c_str(),
                  parts.session->workerProcessId(), parts.session->channelName().c_str());
  if (parts.haveInfo && parts.session->SetResolution(GST_VIDEO_INFO_WIDTH(&parts.info),
                                                     GST_VIDEO_INFO_HEIGHT(&parts.info)) != 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED,
                      ("The blur worker failed: %s", parts.session->error().c_str()), (nullptr));
    return false;
  }
  return true;
}

void EndSession(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  if (parts.session == nullptr) return;
  GST_INFO_OBJECT(self,
                  "frames written into slots upstream: %" G_GINT64_FORMAT
                  ", copied in: %" G_GINT64_FORMAT ", copied out: %" G_GINT64_FORMAT,
                  parts.framesWrittenInPlace, parts.framesCopiedIn, parts.framesCopiedOut);
  {
    std::lock_guard<std::mutex> hold(parts.holder->lock);
    parts.holder->session.reset();
  }
  parts.session->End();
  parts.session.reset();
  for (GstBuffer* spare : parts.spares) {
    if (spare != nullptr) gst_buffer_unref(spare);
  }
  parts.spares.clear();
  parts.late = false;
}

void DropUnprocessed(ElementParts& parts) {
  for (GstBuffer* buffer : parts.unprocessed) gst_buffer_unref(buffer);
  parts.unprocessed.clear();
}

void DropSparePool(ElementParts& parts) {
  if (parts.sparePool == nullptr) return;
  gst_buffer_pool_set_active(parts.sparePool, FALSE);
  gst_object_unref(parts.sparePool);
  parts.sparePool = nullptr;
}

// A worker that failed: an error that stops the stream, or a new worker when asked for (and
// when the one that failed had worked at all, so that a worker that cannot work is not
// started over and over).
GstFlowReturn HandleFailure(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  std::string why = parts.session != nullptr ? parts.session->error() : "no worker";
  bool gone = parts.session != nullptr && parts.session->gone();
  GST_OBJECT_LOCK(self);
  bool restart = parts.restartOnFailure;
  GST_OBJECT_UNLOCK(self);
  if (gone && restart && parts.framesSinceStart > 0) {
    int32_t lost = parts.session->framesInside();
    GST_ELEMENT_WARNING(
        self, RESOURCE, FAILED, ("The blur worker failed (%s); starting a new one", why.c_str()),
        ("%d frames inside the worker were dropped; %s", lost, parts.logPlace.c_str()));
    EndSession(self);
    return StartSession(self) ? GST_FLOW_OK : GST_FLOW_ERROR;
  }
  GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("The blur worker failed: %s", why.c_str()),
                    ("worker %s; %s", parts.runningWorker.c_str(), parts.logPlace.c_str()));
  return GST_FLOW_ERROR;
}

void WarnIfEffectsFailed(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  if (parts.session != nullptr && parts.session->TakeEffectsFailure()) {
    GST_ELEMENT_WARNING(self, LIBRARY, INIT,
                        ("The blur worker could not start its effects (state 128); frames "
                         "pass unchanged"),
                        ("%s", parts.logPlace.c_str()));
  }
}

// A processed slot buffer on its way downstream: as it is, or copied out when downstream
// already holds many slots.
GstBuffer* Deliver(BlurWorker* self, GstBuffer* buffer) {
  // Takes over the caller's reference: the buffer is either returned or, once copied, released,
  // which lets its slot be used again.
  ElementParts& parts = *self->parts;
  blurgst::SlotRecord* record = blurgst::SlotOfBuffer(buffer);
  ++parts.framesSinceStart;
  // Downstream can find the planes in a slot either because GStreamer's default layout is the same
  // or because it reads the video meta added below. Otherwise the frame has to be copied.
  bool readable = parts.slotLayout || parts.downstreamVideoMeta;
  if (readable && record->session->downstreamSlots() < kSlotsDownstream) {
    if (!parts.slotLayout) {
      // Odd sizes: the slot's planes are tighter than GStreamer's default, so say where.
      gsize offsets[GST_VIDEO_MAX_PLANES] = {};
      gint strides[GST_VIDEO_MAX_PLANES] = {};
      int32_t chromaWidth = exchange::ChromaWidth(record->frame.width);
      // For a 5x3 frame the chroma planes are 3x2, so U starts at 5 * 3 = 15 and V at 15 + 3 * 2 =
      // 21, with strides 5, 3 and 3. GStreamer's default would pad the luma stride to 8 and put U
      // at 32.
      offsets[1] = static_cast<gsize>(record->frame.width) * record->frame.height;
      offsets[2] = offsets[1] +
                   static_cast<gsize>(chromaWidth) * exchange::ChromaHeight(record->frame.height);
      strides[0] = record->frame.width;
      strides[1] = strides[2] = chromaWidth;
      gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420,
                                     record->frame.width, record->frame.height, 3, offsets,
                                     strides);
    }
    // Tells the session that this slot is with downstream, which is what the limit above is
    // compared against. Copies are not noted, as they occupy no slot.
    record->session->NoteDownstream(buffer);
    return buffer;
  }
  ++parts.framesCopiedOut;
  GstBuffer* copy = blurgst::CopySlotBuffer(buffer);
  gst_buffer_unref(buffer);
  return copy;
}

// Live video: gives up on the frames in the worker, whose unprocessed copies go downstream in
// their place; frames pass unprocessed until the worker has handed them back.
void GiveUpOnWorker(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  int32_t given = parts.session->AbandonInside();
  for (int32_t i = 0; i < given && !parts.spares.empty(); ++i) {
    GstBuffer* spare = parts.spares.front();
    parts.spares.pop_front();
    if (spare != nullptr) parts.unprocessed.push_back(spare);
  }
  if (given == 0) return;
  parts.late = true;
  // Once a worker: one that is often late would fill the bus.
  if (!parts.warnedLate) {
    parts.warnedLate = true;
    GST_ELEMENT_WARNING(self, RESOURCE, FAILED,
                        ("The blur worker did not hand a frame back within %d ms; frames pass "
                         "unprocessed until it does",
                         kLiveFrameBudgetMilliseconds),
                        ("%s", parts.logPlace.c_str()));
  } else {
    GST_WARNING_OBJECT(self, "the worker is late again; frames pass unprocessed");
  }
}

// The next frame to go downstream, with GST_FLOW_OK and null when there is none now: frames
// that pass unprocessed first, then the oldest from the worker. With `wait`, a frame in the
// worker is waited for; in live video only within its budget.
GstFlowReturn NextOutput(BlurWorker* self, bool wait, GstBuffer** output) {
  ElementParts& parts = *self->parts;
  *output = nullptr;
  if (!parts.unprocessed.empty()) {
    *output = parts.unprocessed.front();
    parts.unprocessed.pop_front();
    return GST_FLOW_OK;
  }
  if (parts.session == nullptr || parts.session->framesInside() == 0) return GST_FLOW_OK;
  int32_t timeout = 0;
  if (wait) {
    timeout =
        parts.live
            ? std::max(0, kLiveFrameBudgetMilliseconds - parts.session->OldestInsideMilliseconds())
            : kReplyMilliseconds;
  }
  GstBuffer* buffer = nullptr;
  int result = parts.session->TakeProcessed(timeout, &buffer);
  WarnIfEffectsFailed(self);
  if (result < 0) return HandleFailure(self);
  if (result == 1) {
    if (!wait) return GST_FLOW_OK;
    if (!parts.live) {
      parts.session->EndStuck(kReplyMilliseconds);
      return HandleFailure(self);
    }
    GiveUpOnWorker(self);
    return NextOutput(self, false, output);
  }
  if (!parts.spares.empty()) {
    if (parts.spares.front() != nullptr) gst_buffer_unref(parts.spares.front());
    parts.spares.pop_front();
  }
  *output = Deliver(self, buffer);
  return GST_FLOW_OK;
}

// Frames still in the worker, and those waiting to pass unprocessed: pushed downstream before a
// serialized event, so that the event stays behind them (`push`), or dropped after a flush.
GstFlowReturn Drain(BlurWorker* self, bool push) {
  GstFlowReturn flow = GST_FLOW_OK;
  for (;;) {
    GstBuffer* buffer = nullptr;
    GstFlowReturn next = NextOutput(self, true, &buffer);
    if (next != GST_FLOW_OK) return next;
    if (buffer == nullptr) break;
    if (!push) {
      gst_buffer_unref(buffer);
      continue;
    }
    GstFlowReturn pushed = gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), buffer);
    if (pushed != GST_FLOW_OK && flow == GST_FLOW_OK) flow = pushed;
  }
  WarnIfEffectsFailed(self);
  return flow;
}

// Property changes made since the last frame: settings go to the worker; a new worker path or
// log directory starts a new worker.
bool ApplyChanges(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  GST_OBJECT_LOCK(self);
  bool workerChanged = parts.workerChanged;
  GST_OBJECT_UNLOCK(self);
  if (workerChanged) {
    if (Drain(self, true) == GST_FLOW_ERROR) return false;
    EndSession(self);
    if (!StartSession(self)) return false;
  }
  GST_OBJECT_LOCK(self);
  bool settingsChanged = parts.settingsChanged;
  parts.settingsChanged = false;
  exchange::EffectSettings effects = parts.effects;
  GST_OBJECT_UNLOCK(self);
  if (!settingsChanged) return true;
  if (!effects.background.empty()) {
    std::string resolved, why;
    if (exchange::CheckPicture(effects.background, &resolved, &why) != 0) {
      GST_ELEMENT_WARNING(self, RESOURCE, NOT_FOUND,
                          ("Cannot use the background picture %s; no background replacement",
                           effects.background.c_str()),
                          ("%s", why.c_str()));
      effects.background.clear();
    } else {
      effects.background = resolved;
    }
  }
  if (parts.session->SetSettings(exchange::ToFunctionParams(effects)) != 0) {
    return HandleFailure(self) == GST_FLOW_OK;
  }
  return true;
}

// A property value that was refused, as a warning on the bus; a value set before the element
// is in a pipeline (gst-launch-1.0 sets them so) is told when the element starts.
void WarnAboutProperty(BlurWorker* self, const std::string& text) {
  GST_WARNING_OBJECT(self, "%s", text.c_str());
  GstBus* bus = gst_element_get_bus(GST_ELEMENT(self));
  if (bus == nullptr) {
    GST_OBJECT_LOCK(self);
    self->parts->heldWarnings.push_back(text);
    GST_OBJECT_UNLOCK(self);
    return;
  }
  gst_object_unref(bus);
  GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", text.c_str()), (nullptr));
}

gboolean Start(GstBaseTransform* transform) {
  BlurWorker* self = BLUR_WORKER(transform);
  self->parts->haveInfo = false;
  GST_OBJECT_LOCK(self);
  std::vector<std::string> held;
  held.swap(self->parts->heldWarnings);
  GST_OBJECT_UNLOCK(self);
  for (const std::string& text : held) {
    GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", text.c_str()), (nullptr));
  }
  return StartSession(self);
}

gboolean Stop(GstBaseTransform* transform) {
  BlurWorker* self = BLUR_WORKER(transform);
  EndSession(self);
  DropUnprocessed(*self->parts);
  DropSparePool(*self->parts);
  return TRUE;
}

// Whether upstream is live, from its answer to a latency query.
bool UpstreamIsLive(BlurWorker* self) {
  GstQuery* query = gst_query_new_latency();
  gboolean live = FALSE;
  if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(self), query)) {
    gst_query_parse_latency(query, &live, nullptr, nullptr);
  }
  gst_query_unref(query);
  return live;
}

// Live video keeps an unprocessed copy of each frame in the worker, in buffers of a pool that
// holds as many as can be in flight, so that no frame allocates.
void ConfigureSpares(BlurWorker* self, const GstVideoInfo* info) {
  ElementParts& parts = *self->parts;
  DropSparePool(parts);
  parts.live = UpstreamIsLive(self);
  GST_INFO_OBJECT(self, "upstream is %s", parts.live ? "live" : "not live");
  if (!parts.live) return;
  parts.sparePool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(parts.sparePool);
  GstCaps* caps = gst_video_info_to_caps(info);
  gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(info), kMaxFramesInFlight + 1,
                                    0);
  gst_caps_unref(caps);
  if (!gst_buffer_pool_set_config(parts.sparePool, config) ||
      !gst_buffer_pool_set_active(parts.sparePool, TRUE)) {
    // Then a frame given up on is lost, and the video still goes on.
    GST_WARNING_OBJECT(self, "no pool for the frames' unprocessed copies");
    DropSparePool(parts);
  }
}

// An unprocessed copy of a filled slot, or null when none can be had.
GstBuffer* MakeSpare(BlurWorker* self, GstBuffer* slot) {
  ElementParts& parts = *self->parts;
  GstBuffer* spare = nullptr;
  if (parts.sparePool == nullptr ||
      gst_buffer_pool_acquire_buffer(parts.sparePool, &spare, nullptr) != GST_FLOW_OK) {
    return nullptr;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &parts.info, spare, GST_MAP_WRITE)) {
    gst_buffer_unref(spare);
    return nullptr;
  }
  blurgst::CopySlotToFrame(blurgst::SlotOfBuffer(slot)->frame.y, &frame);
  gst_video_frame_unmap(&frame);
  gst_buffer_copy_into(
      spare, slot,
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  return spare;
}

// A frame that goes downstream without the worker: a slot of ours (upstream wrote into it) is
// copied out, so that it cannot be taken for another frame while downstream reads it.
GstBuffer* PassUnprocessed(GstBuffer* input) {
  if (blurgst::SlotOfBuffer(input) == nullptr) return input;
  GstBuffer* copy = blurgst::CopySlotBuffer(input);
  gst_buffer_unref(input);
  return copy;
}

// While the worker is late: true when it has caught up (or was replaced) and this frame can go
// to it; false when the frame passes unprocessed or the stream fails (`flow`).
bool WorkerCaughtUp(BlurWorker* self, GstFlowReturn* flow) {
  ElementParts& parts = *self->parts;
  *flow = GST_FLOW_OK;
  if (!parts.late) return true;
  if (parts.session->Collect() != 0) {
    *flow = HandleFailure(self);
    return *flow == GST_FLOW_OK;
  }
  if (parts.session->abandonedInside() == 0) {
    parts.late = false;
    return true;
  }
  if (parts.session->OldestInsideMilliseconds() >= kLiveStuckMilliseconds) {
    parts.session->EndStuck(kLiveStuckMilliseconds);
    *flow = HandleFailure(self);
    return *flow == GST_FLOW_OK;
  }
  return false;
}

gboolean SetInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* info, GstCaps*, GstVideoInfo*) {
  BlurWorker* self = BLUR_WORKER(filter);
  ElementParts& parts = *self->parts;
  bool rateChanged =
      !parts.haveInfo || parts.info.fps_n != info->fps_n || parts.info.fps_d != info->fps_d;
  parts.info = *info;
  parts.haveInfo = true;
  GST_OBJECT_LOCK(self);
  parts.rateNumerator = info->fps_n;
  parts.rateDenominator = info->fps_d;
  GST_OBJECT_UNLOCK(self);
  parts.slotLayout = blurgst::SlotLayoutMatches(info);
  ConfigureSpares(self, info);
  if (parts.session == nullptr) return FALSE;
  // A new size is a resolution change for the worker; slots of the old size stay valid for
  // the frames that downstream still holds.
  if (parts.session->SetResolution(GST_VIDEO_INFO_WIDTH(info), GST_VIDEO_INFO_HEIGHT(info)) != 0) {
    // A new worker, when one is started, takes the size as it starts.
    if (HandleFailure(self) != GST_FLOW_OK) return FALSE;
  }
  WarnIfEffectsFailed(self);
  if (rateChanged) PostLatencyChange(GST_ELEMENT(self));
  return TRUE;
}

// Frames leave in buffers of the element's choosing, so downstream is asked for its allocation
// (whether it reads video metas): the video filter counts an element without a frame function
// of its own as in place, which skips that question.
gboolean SetCaps(GstBaseTransform* transform, GstCaps* input, GstCaps* output) {
  // The parent goes first: it calls SetInfo and then sets the in-place flag itself, so the flag
  // has to be changed after it returns.
  if (!GST_BASE_TRANSFORM_CLASS(blur_worker_parent_class)->set_caps(transform, input, output)) {
    return FALSE;
  }
  gst_base_transform_set_in_place(transform, FALSE);
  return TRUE;
}

gboolean ProposeAllocation(GstBaseTransform* transform, GstQuery*, GstQuery* query) {
  BlurWorker* self = BLUR_WORKER(transform);
  GstCaps* caps = nullptr;
  gboolean needPool = FALSE;
  gst_query_parse_allocation(query, &caps, &needPool);
  GstVideoInfo info;
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return FALSE;
  // Frames with their own strides are copied in; the slots' layout is GStreamer's own for
  // most sizes (even heights, widths a multiple of eight), and then upstream writes into them.
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  if (blurgst::SlotLayoutMatches(&info)) {
    GstBufferPool* pool = blurgst::NewSlotPool(self->parts->holder, &info);
    // This is a copy of the configuration; gst_buffer_pool_set_config takes it back and owns it
    // from then on.
    GstStructure* config = gst_buffer_pool_get_config(pool);
    // The two zeros ask for no buffers in advance and set no upper limit in the configuration; the
    // slots themselves are the session's.
    gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(&info), 0, 0);
    gst_buffer_pool_set_config(pool, config);
    gst_query_add_allocation_pool(query, pool, GST_VIDEO_INFO_SIZE(&info), 0, 0);
    // The query keeps its own reference to the pool, so the one from NewSlotPool is released.
    gst_object_unref(pool);
    GST_DEBUG_OBJECT(self, "proposed the slot pool for %dx%d", info.width, info.height);
  }
  return TRUE;
}

gboolean DecideAllocation(GstBaseTransform* transform, GstQuery* query) {
  BlurWorker* self = BLUR_WORKER(transform);
  // Read before chaining up, because the parent's handler may remove metas from the query. Deliver
  // uses the answer for sizes whose slot layout differs from GStreamer's.
  self->parts->downstreamVideoMeta =
      gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_BASE_TRANSFORM_CLASS(blur_worker_parent_class)->decide_allocation(transform, query);
}

// A free slot for a frame that is copied in. A wait beyond a moment is told on the bus with
// who holds the slots, and ends in an error after kReplyMilliseconds.
GstBuffer* AcquireSlotToCopyInto(BlurWorker* self) {
  ElementParts& parts = *self->parts;
  GstBuffer* slot = parts.session->AcquireSlotBuffer(kSlotWarningMilliseconds, nullptr, true);
  if (slot != nullptr || parts.session->gone()) return slot;
  GST_ELEMENT_WARNING(
      self, RESOURCE, BUSY,
      ("No frame slot came free within %d ms; frames wait", kSlotWarningMilliseconds),
      ("of %d slots, upstream holds %d, downstream %d and the worker %d; %s",
       parts.session->slots(), parts.session->upstreamSlots(), parts.session->downstreamSlots(),
       parts.session->framesInside(), parts.logPlace.c_str()));
  return parts.session->AcquireSlotBuffer(kReplyMilliseconds, nullptr, true);
}

GstFlowReturn SubmitInputBuffer(GstBaseTransform* transform, gboolean, GstBuffer* input) {
  BlurWorker* self = BLUR_WORKER(transform);
  ElementParts& parts = *self->parts;
  if (!parts.haveInfo) {
    gst_buffer_unref(input);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  if (parts.session == nullptr) {  // a restart that failed has posted its error
    gst_buffer_unref(input);
    return GST_FLOW_ERROR;
  }
  GstFlowReturn flow = GST_FLOW_OK;
  if (!WorkerCaughtUp(self, &flow)) {
    if (flow != GST_FLOW_OK) {
      gst_buffer_unref(input);
      return flow;
    }
    parts.unprocessed.push_back(PassUnprocessed(input));
    return GST_FLOW_OK;
  }
  if (parts.session == nullptr) {
    gst_buffer_unref(input);
    return GST_FLOW_ERROR;
  }
  if (!ApplyChanges(self)) {
    gst_buffer_unref(input);
    return GST_FLOW_ERROR;
  }
  GstBuffer* slot = nullptr;
  if (parts.session->IsSubmittable(input)) {
    slot = input;  // upstream wrote into a slot of ours
    ++parts.framesWrittenInPlace;
  } else {
    ++parts.framesCopiedIn;
    slot = AcquireSlotToCopyInto(self);
    if (slot == nullptr) {
      gst_buffer_unref(input);
      return HandleFailure(self);
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &parts.info, input, GST_MAP_READ)) {
      gst_buffer_unref(slot);
      gst_buffer_unref(input);
      GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot read a frame"), (nullptr));
      return GST_FLOW_ERROR;
    }
    blurgst::CopyFrameToSlot(&frame, blurgst::SlotOfBuffer(slot)->frame.y);
    gst_video_frame_unmap(&frame);
    gst_buffer_copy_into(
        slot, input,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    gst_buffer_unref(input);
  }
  GstBuffer* spare = parts.live ? MakeSpare(self, slot) : nullptr;
  if (parts.session->Submit(slot) != 0) {
    if (spare != nullptr) gst_buffer_unref(spare);
    return HandleFailure(self);
  }
  if (parts.live) parts.spares.push_back(spare);
  return GST_FLOW_OK;
}

GstFlowReturn GenerateOutput(GstBaseTransform* transform, GstBuffer** output) {
  BlurWorker* self = BLUR_WORKER(transform);
  ElementParts& parts = *self->parts;
  GST_OBJECT_LOCK(self);
  int framesInFlight = parts.framesInFlight;
  GST_OBJECT_UNLOCK(self);
  bool wait = parts.session != nullptr && (parts.session->framesInside() >= framesInFlight ||
                                           (parts.live && parts.session->framesInside() > 0));
  return NextOutput(self, wait, output);
}

gboolean SinkEvent(GstBaseTransform* transform, GstEvent* event) {
  BlurWorker* self = BLUR_WORKER(transform);
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    Drain(self, false);
    DropUnprocessed(*self->parts);
  } else if (GST_EVENT_IS_SERIALIZED(event)) {
    Drain(self, true);
  }
  return GST_BASE_TRANSFORM_CLASS(blur_worker_parent_class)->sink_event(transform, event);
}

gboolean Query(GstBaseTransform* transform, GstPadDirection direction, GstQuery* query) {
  BlurWorker* self = BLUR_WORKER(transform);
  gboolean handled =
      GST_BASE_TRANSFORM_CLASS(blur_worker_parent_class)->query(transform, direction, query);
  if (!handled || direction != GST_PAD_SRC || GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) {
    return handled;
  }
  // A frame of a file leaves when the frames in flight behind it have come in; a live one as
  // soon as it is back, as from any filter that works on the streaming thread.
  ElementParts& parts = *self->parts;
  GST_OBJECT_LOCK(self);
  int framesInFlight = parts.framesInFlight;
  int32_t rateNumerator = parts.rateNumerator;
  int32_t rateDenominator = parts.rateDenominator;
  GST_OBJECT_UNLOCK(self);
  gboolean live;
  GstClockTime minimum, maximum;
  gst_query_parse_latency(query, &live, &minimum, &maximum);
  GstClockTime added = 0;
  if (!live && rateNumerator > 0) {
    added = gst_util_uint64_scale_int(GST_SECOND * (framesInFlight - 1), rateDenominator,
                                      rateNumerator);
  }
  if (GST_CLOCK_TIME_IS_VALID(maximum)) maximum += added;
  gst_query_set_latency(query, live, minimum + added, maximum);
  return TRUE;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* paramSpec) {
  BlurWorker* self = BLUR_WORKER(object);
  ElementParts& parts = Parts(object);
  std::string refused;  // posted once the object lock is let go: posting takes it
  GST_OBJECT_LOCK(self);
  switch (id) {
    case kPropertyBlur:
      parts.effects.blur = g_value_get_boolean(value);
      parts.settingsChanged = true;
      break;
    case kPropertyBackground: {
      const char* path = g_value_get_string(value);
      parts.effects.background = path != nullptr ? path : "";
      parts.settingsChanged = true;
      break;
    }
    case kPropertyBeauty: {
      const std::string text =
          g_value_get_string(value) != nullptr ? g_value_get_string(value) : "";
      std::string why;
      if (!exchange::ParseBeautySetting(text, &parts.effects.beauty, parts.effects.beautyLevels,
                                        &why)) {
        std::string kept =
            exchange::FormatBeautySetting(parts.effects.beauty, parts.effects.beautyLevels);
        refused = "beauty \"" + text + "\" refused: " + why + "; face beauty stays " +
                  (kept.empty() ? std::string("off") : "\"" + kept + "\"");
        break;
      }
      parts.settingsChanged = true;
      break;
    }
    case kPropertyLowLight:
      parts.effects.wle = g_value_get_boolean(value);
      parts.settingsChanged = true;
      break;
    case kPropertyWorker: {
      const char* path = g_value_get_string(value);
      parts.worker = path != nullptr && *path != '\0' ? path : InstalledWorker();
      parts.workerChanged = true;
      break;
    }
    case kPropertyLogDir: {
      const char* path = g_value_get_string(value);
      parts.logDirectory = path != nullptr && *path != '\0' ? path : DefaultLogDirectory();
      parts.workerChanged = true;
      break;
    }
    case kPropertyRestartOnFailure:
      parts.restartOnFailure = g_value_get_boolean(value);
      break;
    case kPropertyFramesInFlight:
      parts.framesInFlight = g_value_get_int(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, paramSpec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  if (!refused.empty()) WarnAboutProperty(self, refused);
  if (id == kPropertyFramesInFlight) PostLatencyChange(GST_ELEMENT(self));
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* paramSpec) {
  BlurWorker* self = BLUR_WORKER(object);
  ElementParts& parts = Parts(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case kPropertyBlur:
      g_value_set_boolean(value, parts.effects.blur);
      break;
    case kPropertyBackground:
      g_value_set_string(value, parts.effects.background.c_str());
      break;
    case kPropertyBeauty:
      g_value_set_string(
          value,
          exchange::FormatBeautySetting(parts.effects.beauty, parts.effects.beautyLevels).c_str());
      break;
    case kPropertyLowLight:
      g_value_set_boolean(value, parts.effects.wle);
      break;
    case kPropertyWorker:
      g_value_set_string(value, parts.worker.c_str());
      break;
    case kPropertyLogDir:
      g_value_set_string(value, parts.logDirectory.c_str());
      break;
    case kPropertyRestartOnFailure:
      g_value_set_boolean(value, parts.restartOnFailure);
      break;
    case kPropertyFramesInFlight:
      g_value_set_int(value, parts.framesInFlight);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, paramSpec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void Finalize(GObject* object) {
  // Must come before chaining up, since the instance is not to be touched once the parent has
  // finalized it.
  delete BLUR_WORKER(object)->parts;
  G_OBJECT_CLASS(blur_worker_parent_class)->finalize(object);
}

}  // namespace

// The caps are a string literal and cannot use the constant, so a changed limit stops the build
// here until the text is changed too.
static_assert(exchange::kMaxFrameDimension == 8192, "the caps name the largest frame size");

static void blur_worker_class_init(BlurWorkerClass* klass) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = SetProperty;
  objectClass->get_property = GetProperty;
  objectClass->finalize = Finalize;

  const GParamFlags changeable = static_cast<GParamFlags>(
      G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      objectClass, kPropertyBlur,
      g_param_spec_boolean("blur", "Blur", "Blur the background behind the person", FALSE,
                           changeable));
  g_object_class_install_property(
      objectClass, kPropertyBackground,
      g_param_spec_string("background", "Background picture",
                          "PNG or JPEG picture that replaces the background (turns the blur on "
                          "as well); empty for none",
                          "", changeable));
  g_object_class_install_property(
      objectClass, kPropertyBeauty,
      g_param_spec_string("beauty", "Face beauty",
                          "Face beauty levels \"smoothing,brightening,warmth\", each 0-100, "
                          "as blur-host's --beauty; empty for off",
                          "", changeable));
  g_object_class_install_property(
      objectClass, kPropertyLowLight,
      g_param_spec_boolean("low-light", "Low-light enhancement",
                           "Brighten dark pictures (the worker picks the level)", FALSE,
                           changeable));
  std::string worker = InstalledWorker();
  g_object_class_install_property(objectClass, kPropertyWorker,
                                  g_param_spec_string("worker", "Worker",
                                                      "The blur-worker program to start; a change "
                                                      "starts a new worker",
                                                      worker.c_str(), changeable));
  std::string logDirectory = DefaultLogDirectory();
  g_object_class_install_property(
      objectClass, kPropertyLogDir,
      g_param_spec_string("log-dir", "Log directory",
                          "Folder of the worker's blur.log (made if missing; when it cannot be "
                          "used, a warning and the worker runs without a log); a change starts "
                          "a new worker",
                          logDirectory.c_str(), changeable));
  g_object_class_install_property(
      objectClass, kPropertyRestartOnFailure,
      g_param_spec_boolean("restart-on-failure", "Restart on failure",
                           "Start a new worker when the worker dies or is stuck, dropping the "
                           "frames it held, instead of stopping with an error",
                           FALSE, changeable));
  g_object_class_install_property(
      objectClass, kPropertyFramesInFlight,
      g_param_spec_int("frames-in-flight", "Frames in flight",
                       "Frames handed to the worker before the first must come back; each "
                       "beyond the first adds a frame of latency, but not to live video, "
                       "whose frames go out as soon as they are back",
                       1, kMaxFramesInFlight, kDefaultFramesInFlight,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                                GST_PARAM_MUTABLE_READY)));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(
      elementClass, "Blur worker", "Filter/Effect/Video",
      "Blurs or replaces the background behind a person, smooths faces and brightens dark "
      "video, in a blur-worker process of its own",
      "blur developers");

  GstBaseTransformClass* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
  transformClass->start = Start;
  transformClass->stop = Stop;
  transformClass->set_caps = SetCaps;
  transformClass->propose_allocation = ProposeAllocation;
  transformClass->decide_allocation = DecideAllocation;
  transformClass->submit_input_buffer = SubmitInputBuffer;
  transformClass->generate_output = GenerateOutput;
  transformClass->sink_event = SinkEvent;
  transformClass->query = Query;
  transformClass->passthrough_on_same_caps = FALSE;
  GST_VIDEO_FILTER_CLASS(klass)->set_info = SetInfo;

  GST_DEBUG_CATEGORY_INIT(blur_worker_debug, "blurworker", 0, "blur worker element");
}

static void blur_worker_init(BlurWorker* self) {
  // Comes first, as the lines below and every property access go through `parts`.
  self->parts = new ElementParts();
  // The properties are not construct properties, so GObject does not apply their defaults; these
  // two lines set the same values that class_init declares.
  self->parts->worker = InstalledWorker();
  self->parts->logDirectory = DefaultLogDirectory();
}

gboolean blur_worker_register(GstPlugin* plugin) {
  // With rank NONE the element is not picked by autoplugging; a pipeline has to name it.
  return gst_element_register(plugin, "blurworker", GST_RANK_NONE, BLUR_TYPE_WORKER);
}
