/*
 * Builds and runs the GStreamer pipeline of one camera: a source, the effects element and a sink,
 * in that order. A video file gets a second pipeline, the reader, which decodes at the file's pace
 * and pushes frames into an appsrc heading the first; that keeps looping apart from the camera's
 * own clock. Create assembles everything or returns null with an error, Play starts it, and Stop
 * or the destructor ends it. Frames are measured on a streaming thread, while bus messages and the
 * first-frame event arrive through the main loop, which must be running; the latencies are shared
 * under a lock.
 */
#include "camera/camera_pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "background/picture_decoders.h"
#include "camera/video_devices.h"
#include "exchange/host_settings.h"

namespace camera {

namespace {

// How long a source may take to give its first picture before the camera refuses it.
constexpr GstClockTime kOpenTimeout = 15 * GST_SECOND;

// GStreamer's messages may span lines, but callers promise their errors as one line.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The text of an error message, one line.
std::string ErrorText(GstMessage* message) {
  // Parsing hands over a copy of the error, which is freed here; the message still belongs to the
  // caller.
  GError* failure = nullptr;
  gst_message_parse_error(message, &failure, nullptr);
  std::string text = OneLine(failure->message);
  g_error_free(failure);
  return text;
}

// The first error waiting on an element's bus after a state change failed, one line; "" when
// it posted none.
std::string QueuedError(GstElement* element) {
  // The pop does not wait: it takes the first error already queued and discards other messages
  // queued before it.
  GstBus* bus = gst_element_get_bus(element);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  std::string text;
  if (message != nullptr) {
    text = ErrorText(message);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return text;
}

const char* PackageOf(const std::string& factory) {
  if (factory == "pipewiresink") return "gstreamer1.0-pipewire";
  if (factory == "v4l2src" || factory == "v4l2sink" || factory == "jpegdec") {
    return "gstreamer1.0-plugins-good";
  }
  if (factory == "blurworker") return "blur";
  return "gstreamer1.0-plugins-base";
}

// A new element, or null with `error` naming what is missing (the first one only).
GstElement* Make(const char* factory, std::string* error) {
  // Returns a floating reference, which a bin takes over. Callers may put a null into a chain and
  // go on, because AddChain refuses such a chain and `error` still names the first missing
  // element.
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr && error->empty()) {
    *error = std::string("the GStreamer element ") + factory + " is missing (package " +
             PackageOf(factory) + ")";
  }
  return element;
}

// Takes over the caller's reference to `caps`, even when the filter cannot be made. The filter
// holds its own reference, so the caller must not use or release `caps` afterwards.
GstElement* CapsFilter(GstCaps* caps, std::string* error) {
  GstElement* filter = Make("capsfilter", error);
  if (filter != nullptr) g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

GstCaps* I420Caps(int32_t width, int32_t height, int32_t rate) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  // A rate of 30 becomes the fraction 30/1. Square pixels are demanded along with it, so a scaler
  // before this filter has to correct the picture's shape.
  if (rate > 0) {
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, rate, 1, "pixel-aspect-ratio",
                        GST_TYPE_FRACTION, 1, 1, nullptr);
  }
  return caps;
}

// Adds the elements to `bin` and links them in order; false with `error` when one is missing
// or a link fails. The elements are the bin's (or freed) either way.
bool AddChain(GstElement* bin, const std::vector<GstElement*>& chain, std::string* error) {
  // One missing element spoils the chain, so this is settled before any element goes into the bin.
  bool whole = std::find(chain.begin(), chain.end(), nullptr) == chain.end();
  for (GstElement* element : chain) {
    if (element == nullptr) continue;
    if (whole) {
      gst_bin_add(GST_BIN(bin), element);
    } else {
      // The element is still floating: sinking turns that into a real reference, and dropping it
      // frees the element.
      gst_object_unref(gst_object_ref_sink(element));
    }
  }
  if (!whole) return false;
  // Linking starts after all elements are in the bin, since GStreamer links only elements with a
  // common parent.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      *error = std::string("cannot link ") + GST_ELEMENT_NAME(chain[i - 1]) + " to " +
               GST_ELEMENT_NAME(chain[i]);
      return false;
    }
  }
  return true;
}

// Waits on a pipeline's own bus until it has prerolled (or is live and playing): "" then, or
// the first error, one line.
std::string AwaitPreroll(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string error;
  for (;;) {
    // The filtered wait drops all other message types, so warnings during preroll are not
    // reported.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, kOpenTimeout,
        static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message == nullptr) {
      error = "no picture within " + std::to_string(kOpenTimeout / GST_SECOND) + " s";
      break;
    }
    GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type == GST_MESSAGE_ERROR) {
      error = ErrorText(message);
    } else if (type == GST_MESSAGE_EOS) {
      // The end came before a first frame could settle in the sink.
      error = "it holds no picture";
    }
    gst_message_unref(message);
    break;
  }
  gst_object_unref(bus);
  return error;
}

// The modes a webcam offers, from the device itself; null with `error` one line.
GstCaps* WebcamModes(const std::string& device, std::string* error) {
  // A pipeline made for this one question. Its bus is what QueuedError reads when the device does
  // not open.
  GstElement* probe = gst_pipeline_new("probe");
  GstElement* source = Make("v4l2src", error);
  if (source == nullptr) {
    gst_object_unref(probe);
    return nullptr;
  }
  g_object_set(source, "device", device.c_str(), nullptr);
  gst_bin_add(GST_BIN(probe), source);
  GstCaps* modes = nullptr;
  // READY opens the device without streaming. Only then do the pad's caps describe this webcam
  // rather than everything v4l2src could handle.
  if (gst_element_set_state(probe, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    std::string why = QueuedError(probe);
    *error = "cannot open the webcam " + device + (why.empty() ? "" : ": " + why);
  } else {
    GstPad* pad = gst_element_get_static_pad(source, "src");
    modes = gst_pad_query_caps(pad, nullptr);
    gst_object_unref(pad);
  }
  // NULL closes the device before the pipeline is released, so that the camera's own v4l2src can
  // open it next. An element must also be in NULL when it is disposed of.
  gst_element_set_state(probe, GST_STATE_NULL);
  gst_object_unref(probe);
  return modes;
}

// Reads only the first structure, so it expects caps already narrowed to one mode. A field without
// a fixed value stays 0. A rate of 30000/1001 prints as 29.97.
std::string DescribeCaps(const GstCaps* caps) {
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0, numerator = 0, denominator = 1;
  gst_structure_get_int(structure, "width", &width);
  gst_structure_get_int(structure, "height", &height);
  gst_structure_get_fraction(structure, "framerate", &numerator, &denominator);
  char rate[32];
  g_snprintf(rate, sizeof(rate), "%g", denominator > 0 ? double(numerator) / denominator : 0.0);
  return std::to_string(width) + "x" + std::to_string(height) + " at " + rate + " fps";
}

// Shared by the two decoder signals below: OnDecodedPad sets `linked`, and OnNoMorePads reads it
// to tell whether any video turned up.
struct ReaderLink {
  GstElement* convert;
  gboolean linked;
};

void OnDecodedPad(GstElement*, GstPad* pad, gpointer data) {
  ReaderLink* link = static_cast<ReaderLink*>(data);
  // The first video stream wins; later video pads stay unlinked, as do audio pads.
  if (link->linked) return;
  // A new pad may have no negotiated caps yet; what it could carry then answers the question.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  bool video = gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw");
  gst_caps_unref(caps);
  if (!video) return;
  GstPad* sink = gst_element_get_static_pad(link->convert, "sink");
  // Stays false when the link fails, so a later video pad gets its chance and OnNoMorePads can
  // still report the lack.
  link->linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
  gst_object_unref(sink);
}

void OnNoMorePads(GstElement* decoder, gpointer data) {
  ReaderLink* link = static_cast<ReaderLink*>(data);
  if (link->linked) return;
  GError* failure = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE,
                                        "it holds no video stream");
  // Posted as the decoder's own error, it reaches the reader's bus, where AwaitPreroll is waiting
  // and can refuse the file with this reason.
  gst_element_post_message(decoder, gst_message_new_error(GST_OBJECT(decoder), failure, nullptr));
  g_error_free(failure);
}

// The reader's frames go on into the camera's live source, stamped there as they arrive: the
// file plays at its own pace, and a camera frame's timestamp is the time it was shown.
GstFlowReturn OnReaderFrame(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  // A null sample means that the sink has reached the end or been stopped.
  if (sample == nullptr) return GST_FLOW_EOS;
  // The sample's buffer may be shared, so its fields must not be changed. The copy has its own
  // timestamps and normally shares the pixel memory.
  GstBuffer* frame = gst_buffer_copy(gst_sample_get_buffer(sample));
  gst_sample_unref(sample);
  // With the file's times removed, appsrc's do-timestamp writes the camera's running time. Kept,
  // they would jump back to the start each time the file loops.
  GST_BUFFER_PTS(frame) = GST_BUFFER_DTS(frame) = GST_BUFFER_DURATION(frame) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_OFFSET(frame) = GST_BUFFER_OFFSET_END(frame) = GST_BUFFER_OFFSET_NONE;
  // The push takes over `frame`, whatever it returns, so there is no unref here.
  GstFlowReturn pushed = gst_app_src_push_buffer(GST_APP_SRC(data), frame);
  // A camera that stopped ends the reader with it.
  return pushed == GST_FLOW_FLUSHING ? GST_FLOW_OK : pushed;
}

// Runs from the main loop, so the callback is not called on the streaming thread that saw the
// frame. Returning G_SOURCE_REMOVE makes it a single call.
gboolean AnnounceFirstFrame(gpointer data) {
  const PipelineEvents* events = static_cast<const PipelineEvents*>(data);
  if (events->firstFrame) events->firstFrame();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Returns "" once blurworker can be created by name, else the reason. It may load the plugin from
// a folder relative to the program, so it has to run before Create asks for the element.
std::string FindEffectsElement() {
  GstElementFactory* factory = gst_element_factory_find("blurworker");
  if (factory != nullptr) {
    gst_object_unref(factory);
    return "";
  }
  char program[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
  if (length > 0) {
    // readlink does not terminate its result; the size passed above leaves room for this byte.
    program[length] = '\0';
    std::string folder(program);
    // Cuts off the program's file name: /usr/bin/blur-camera gives /usr/bin.
    folder = folder.substr(0, folder.rfind('/'));
    for (const char* relative : {BLUR_CAMERA_PLUGIN_FROM_PROGRAM_DIR, "gstreamer-1.0"}) {
      std::string plugin = folder + "/" + relative + "/libgstblurworker.so";
      // An absent plugin moves the search to the next folder, but one that is present and fails to
      // load ends it with its own error.
      if (access(plugin.c_str(), R_OK) != 0) continue;
      GError* failure = nullptr;
      GstPlugin* loaded = gst_plugin_load_file(plugin.c_str(), &failure);
      if (loaded == nullptr) {
        std::string why =
            "cannot load the blurworker plugin " + plugin + ": " + OneLine(failure->message);
        g_error_free(failure);
        return why;
      }
      gst_registry_add_plugin(gst_registry_get(), loaded);
      return "";
    }
  }
  return "the GStreamer element blurworker is not installed (GST_PLUGIN_PATH names its folder)";
}

// Returns "" and fills `resolved` with the full path, or returns the reason and leaves `resolved`
// alone. Messages name the path as the user gave it.
std::string CheckPicture(const std::string& path, std::string* resolved) {
  std::string full, error;
  if (exchange::CheckPicture(path, &full, &error) != 0) return error;
  struct stat status;
  if (stat(full.c_str(), &status) != 0) return "cannot read the background picture " + path;
  // The size is checked before decoding, so an oversized file costs no decoding work.
  if (status.st_size > background::kMaxPictureFileBytes) {
    return "the background picture " + path + " is too large";
  }
  // Decoded here once by the worker's own decoders, so that a picture the worker would refuse
  // is refused here rather than shown as nothing.
  FILE* file = std::fopen(full.c_str(), "rb");
  if (file == nullptr)
    return "cannot read the background picture " + path + ": " + g_strerror(errno);
  // exchange::CheckPicture found a PNG's or a JPEG's first bytes.
  unsigned char start[1] = {};
  bool png = std::fread(start, 1, sizeof(start), file) == sizeof(start) && start[0] == 0x89;
  // The decoder has to see the file from its first byte, including the one just read.
  std::rewind(file);
  background::DecodedPicture picture{};
  int decoded =
      png ? background::DecodePng(&picture, file) : background::DecodeJpeg(&picture, file);
  std::fclose(file);
  if (decoded != 0) {
    return "the background picture " + path +
           (png ? " does not decode as a PNG" : " does not decode as a JPEG");
  }
  // Only whether it decodes matters here; the pixels are dropped.
  std::free(picture.pixels);
  *resolved = full;
  return "";
}

std::unique_ptr<CameraPipeline> CameraPipeline::Create(const CameraOptions& options,
                                                       const CameraEffects& effects,
                                                       const PipelineEvents& events,
                                                       std::string* error) {
  // Held by the smart pointer from the start: any early return runs the destructor, which stops
  // and releases whatever has been built so far.
  std::unique_ptr<CameraPipeline> camera(new CameraPipeline());
  camera->events_ = events;
  // OnFrame records only up to the vector's capacity, so without this reservation no latency would
  // be kept.
  camera->latencies_.reserve(1024);
  camera->pipeline_ = gst_pipeline_new("camera");
  GstElement* pipeline = camera->pipeline_;
  std::vector<GstElement*> chain;

  switch (options.source) {
    case SourceKind::kTestPattern: {
      GstElement* source = Make("videotestsrc", error);
      // Colour bars with no noise: each frame is the same, and the same on every machine.
      if (source != nullptr) {
        // A live source produces frames at the pace of the clock instead of as fast as they are
        // consumed.
        g_object_set(source, "is-live", TRUE, nullptr);
        gst_util_set_object_arg(G_OBJECT(source), "pattern", "smpte75");
      }
      chain = {source,
               CapsFilter(I420Caps(options.width, options.height, options.framesPerSecond), error)};
      camera->sourceDescription_ = "a test pattern";
      camera->format_ = std::to_string(options.width) + "x" + std::to_string(options.height) +
                        " at " + std::to_string(options.framesPerSecond) + " fps";
      break;
    }
    case SourceKind::kFirstWebcam:
    case SourceKind::kWebcam: {
      std::string device = options.sourcePath;
      if (options.source == SourceKind::kFirstWebcam) {
        device = FirstWebcam();
        if (device.empty()) {
          *error =
              "no webcam found (no /dev/video* captures video); name one with --source, "
              "or use --source test";
          return nullptr;
        }
      }
      struct stat status;
      // A missing path and one that is no device get their own messages here, before GStreamer is
      // involved.
      if (stat(device.c_str(), &status) != 0) {
        *error = "there is no webcam " + device + ": " + g_strerror(errno);
        return nullptr;
      }
      if (!S_ISCHR(status.st_mode)) {
        *error = device + " is not a video device";
        return nullptr;
      }
      GstCaps* modes = WebcamModes(device, error);
      if (modes == nullptr) return nullptr;
      // The chosen mode is a reference of its own, which CapsFilter takes over below; it must be
      // described before that.
      GstCaps* mode = PickWebcamMode(modes, options.width, options.height, options.framesPerSecond);
      gst_caps_unref(modes);
      if (mode == nullptr) {
        *error = "the webcam " + device + " offers neither raw video nor MJPEG";
        return nullptr;
      }
      // MJPEG needs a decoder between the webcam and videoconvert; raw modes go straight to the
      // converter.
      bool jpeg = gst_structure_has_name(gst_caps_get_structure(mode, 0), "image/jpeg");
      camera->format_ = DescribeCaps(mode) + (jpeg ? " (MJPEG)" : "");
      GstElement* source = Make("v4l2src", error);
      if (source != nullptr) g_object_set(source, "device", device.c_str(), nullptr);
      chain = {source, CapsFilter(mode, error)};
      if (jpeg) chain.push_back(Make("jpegdec", error));
      chain.push_back(Make("videoconvert", error));
      // Fixes only the pixel format; size and rate follow from the mode chosen above.
      chain.push_back(CapsFilter(
          gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr), error));
      camera->sourceDescription_ = "the webcam " + device;
      break;
    }
    case SourceKind::kFile: {
      struct stat status;
      if (stat(options.sourcePath.c_str(), &status) != 0) {
        *error = "cannot find the video " + options.sourcePath + ": " + g_strerror(errno);
        return nullptr;
      }
      if (!S_ISREG(status.st_mode)) {
        *error = "the video " + options.sourcePath + " is not a file";
        return nullptr;
      }
      // A pipeline of its own, so that seeking back to the start does not disturb the running time
      // of the camera or whatever is reading from it.
      camera->reader_ = gst_pipeline_new("reader");
      GstElement* file = Make("filesrc", error);
      GstElement* decoder = Make("decodebin", error);
      GstElement* convert = Make("videoconvert", error);
      GstElement* scale = Make("videoscale", error);
      GstElement* rate = Make("videorate", error);
      GstElement* shape =
          CapsFilter(I420Caps(options.width, options.height, options.framesPerSecond), error);
      GstElement* sink = Make("appsink", error);
      GstElement* appSource = Make("appsrc", error);
      if (file != nullptr) g_object_set(file, "location", options.sourcePath.c_str(), nullptr);
      // Borders keep the picture's proportions: a 4:3 video in a 1280x720 frame is scaled to
      // 960x720, with 160 pixels of border on each side.
      if (scale != nullptr) g_object_set(scale, "add-borders", TRUE, nullptr);
      if (sink != nullptr) {
        // Syncing to the clock holds each frame until its time, which gives the file its normal
        // speed. One queued frame is enough, and the sink keeps no extra reference to the last
        // one.
        g_object_set(sink, "sync", TRUE, "max-buffers", 1, "enable-last-sample", FALSE, nullptr);
      }
      // Two separate chains, because decodebin has no output pad until it has looked into the
      // file. OnDecodedPad closes the gap between decoder and converter.
      if (!AddChain(camera->reader_, {file, decoder}, error) ||
          !AddChain(camera->reader_, {convert, scale, rate, shape, sink}, error) ||
          appSource == nullptr) {
        // The appsrc belongs to no bin yet, so it has to be released by hand; the rest goes with
        // the reader.
        if (appSource != nullptr) gst_object_unref(gst_object_ref_sink(appSource));
        return nullptr;
      }
      // The decoder owns the record of its link.
      ReaderLink* link = new ReaderLink{convert, FALSE};
      g_object_set_data_full(G_OBJECT(decoder), "blur-camera-link", link,
                             [](gpointer data) { delete static_cast<ReaderLink*>(data); });
      g_signal_connect(decoder, "pad-added", G_CALLBACK(OnDecodedPad), link);
      g_signal_connect(decoder, "no-more-pads", G_CALLBACK(OnNoMorePads), link);
      GstCaps* caps = I420Caps(options.width, options.height, options.framesPerSecond);
      // These caps must equal those of the reader's last filter, since the frames arrive here
      // without further conversion.
      g_object_set(appSource, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME,
                   "do-timestamp", TRUE, "max-buffers", guint64{2}, nullptr);
      // When the camera falls behind, the oldest waiting frames are dropped. The reader is not
      // held up, and the delay does not grow.
      gst_util_set_object_arg(G_OBJECT(appSource), "leaky-type", "downstream");
      gst_caps_unref(caps);
      camera->appSource_ = appSource;
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = OnReaderFrame;
      // The appsink copies the callback table, so a local variable will do. The signals and this
      // callback are in place before the state change below sets the reader going.
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, appSource, nullptr);
      // The file is refused before anything is published when it gives no picture.
      gst_element_set_state(camera->reader_, GST_STATE_PAUSED);
      // Preroll leaves the reader paused on its first frame; Play starts it later.
      std::string why = AwaitPreroll(camera->reader_);
      if (!why.empty()) {
        *error = "cannot play the video " + options.sourcePath + ": " + why;
        gst_element_set_state(camera->reader_, GST_STATE_NULL);
        return nullptr;
      }
      chain = {appSource};
      camera->sourceDescription_ = "the video " + options.sourcePath + " in a loop";
      camera->format_ = std::to_string(options.width) + "x" + std::to_string(options.height) +
                        " at " + std::to_string(options.framesPerSecond) + " fps";
      break;
    }
  }

  GstElement* worker = Make(options.effectsElement.c_str(), error);
  camera->effectsAreOurs_ = options.effectsElement == "blurworker";
  if (worker != nullptr && camera->effectsAreOurs_) {
    // A worker that dies is replaced; one frame in flight keeps the added latency to one
    // processing time.
    g_object_set(worker, "restart-on-failure", TRUE, "frames-in-flight", 1, nullptr);
  }
  // May be null here; AddChain refuses the chain before SetEffects could use it.
  camera->effects_ = worker;
  chain.push_back(worker);
  GstElement* sink = nullptr;
  if (options.sink == SinkKind::kPipeWire) {
    sink = Make("pipewiresink", error);
    if (sink != nullptr) {
      // Built field by field: the name is outside input and never parsed as a structure.
      std::string description = options.name == "blur-camera"
                                    ? std::string("Blur camera")
                                    : "Blur camera (" + options.name + ")";
      GstStructure* properties = gst_structure_new_empty("props");
      gst_structure_set(properties, "media.class", G_TYPE_STRING, "Video/Source", "media.role",
                        G_TYPE_STRING, "Camera", "node.name", G_TYPE_STRING, options.name.c_str(),
                        "node.description", G_TYPE_STRING, description.c_str(), nullptr);
      // In this mode the sink offers a node of its own for applications to connect to, rather than
      // looking for one to play into.
      gst_util_set_object_arg(G_OBJECT(sink), "mode", "provide");
      g_object_set(sink, "client-name", options.name.c_str(), "stream-properties", properties,
                   "sync", FALSE, nullptr);
      // The element has taken its own copy of the properties.
      gst_structure_free(properties);
    }
    chain.push_back(sink);
    camera->destination_ = "the PipeWire camera node \"" + options.name + "\"";
  } else {
    std::string device =
        options.loopbackDevice.empty() ? FirstLoopbackDevice() : options.loopbackDevice;
    if (device.empty()) {
      // Nothing in the chain is in a bin yet, so the destructor cannot reach these elements, and
      // they are released one by one.
      for (GstElement* element : chain) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      }
      *error = "no v4l2loopback device (sudo modprobe v4l2loopback exclusive_caps=1 makes one)";
      return nullptr;
    }
    // Tested here so that a missing device or missing permission is refused with a clear reason
    // before the pipeline starts.
    if (access(device.c_str(), W_OK) != 0) {
      for (GstElement* element : chain) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      }
      *error = "cannot write the v4l2loopback device " + device + ": " + g_strerror(errno);
      return nullptr;
    }
    // Browsers read YUY2 from loopback devices; a device takes the format of its first writer.
    chain.push_back(Make("videoconvert", error));
    chain.push_back(CapsFilter(
        gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", nullptr), error));
    sink = Make("v4l2sink", error);
    if (sink != nullptr) g_object_set(sink, "device", device.c_str(), "sync", FALSE, nullptr);
    chain.push_back(sink);
    camera->destination_ = "the v4l2loopback device " + device;
  }
  // The one check for everything Make could not create above; only past this point are `worker`
  // and `sink` known to exist.
  if (!AddChain(pipeline, chain, error)) return nullptr;
  // For a file this is the appsrc, as the elements that read the file live in the other pipeline.
  camera->source_ = chain.front();
  camera->sink_ = sink;
  // Set before the pipeline starts, so the first frame already carries the requested effects.
  camera->SetEffects(effects);

  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  // The probe sits at the entrance of the sink, so the measured latency covers the effects and any
  // conversion after them. It holds a bare pointer, which is why the destructor stops the
  // pipelines first.
  gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, OnFrame, camera.get(), nullptr);
  gst_object_unref(sinkPad);
  GstBus* bus = gst_element_get_bus(pipeline);
  // The watch delivers messages through the main loop. Its id is kept because it must be removed
  // before the object it points to is gone.
  camera->busWatch_ = gst_bus_add_watch(bus, OnBusMessage, camera.get());
  gst_object_unref(bus);
  if (camera->reader_ != nullptr) {
    bus = gst_element_get_bus(camera->reader_);
    // The same handler serves both buses and tells them apart by the message's source. The watch
    // is added only after AwaitPreroll has finished reading this bus.
    camera->readerWatch_ = gst_bus_add_watch(bus, OnBusMessage, camera.get());
    gst_object_unref(bus);
  }
  return camera;
}

// The order matters: stopping ends the streaming threads and with them OnFrame, then the watches
// go, then the pipelines. The tests for 0 and null let a half-built camera be destroyed as well.
CameraPipeline::~CameraPipeline() {
  Stop();
  if (busWatch_ != 0) g_source_remove(busWatch_);
  if (readerWatch_ != 0) g_source_remove(readerWatch_);
  if (reader_ != nullptr) gst_object_unref(reader_);
  if (pipeline_ != nullptr) gst_object_unref(pipeline_);
}

// The camera's pipeline starts before the reader, because an appsrc that is not running refuses
// the frames pushed into it.
int CameraPipeline::Play(std::string* error) {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string why = QueuedError(pipeline_);
    *error = "the camera cannot start" + (why.empty() ? "" : ": " + why);
    return -1;
  }
  if (reader_ != nullptr) {
    // Segment seeks loop the file without a flush: its frames keep their pace across the
    // loop. A file that cannot seek so ends with EOS and is started over.
    gst_element_seek(reader_, 1.0, GST_FORMAT_TIME,
                     static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT),
                     GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    gst_element_set_state(reader_, GST_STATE_PLAYING);
  }
  return 0;
}

// The reader stops first, so that it no longer pushes into the appsrc when the camera goes down. A
// second call does no harm, and the destructor makes one after an explicit Stop.
void CameraPipeline::Stop() {
  if (reader_ != nullptr) gst_element_set_state(reader_, GST_STATE_NULL);
  if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void CameraPipeline::SetEffects(const CameraEffects& effects) {
  if (!effectsAreOurs_) return;
  std::string beauty = BeautyText(effects);
  g_object_set(effects_, "blur", effects.blur, "background", effects.background.c_str(), "beauty",
               effects.beauty ? beauty.c_str() : "", "low-light", effects.lowLight, nullptr);
}

// Returns what has gathered since the last call. The empty replacement is reserved before the lock
// is taken: the streaming thread does not wait for the allocation, and the capacity that OnFrame
// uses as its limit is there again after the swap.
std::vector<double> CameraPipeline::TakeLatencies() {
  std::vector<double> taken;
  taken.reserve(1024);
  std::lock_guard<std::mutex> hold(latencyLock_);
  taken.swap(latencies_);
  return taken;
}

// Runs on the streaming thread for every buffer that reaches the sink. A frame without a clock,
// segment or timestamp is still counted, but not measured.
GstPadProbeReturn CameraPipeline::OnFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  CameraPipeline* self = static_cast<CameraPipeline*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstClock* clock = gst_element_get_clock(self->pipeline_);
  GstEvent* segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (clock != nullptr && segmentEvent != nullptr && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    // A buffer's timestamp is relative to its segment; converted to running time, it can be
    // compared with the clock. A frame stamped 2.000 s that arrives when the pipeline has run for
    // 2.012 s gives 12 ms.
    GstClockTime shown =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(self->pipeline_);
    // The times are unsigned: subtracting a later `shown` from `now` would wrap round to a huge
    // latency.
    if (GST_CLOCK_TIME_IS_VALID(shown) && now >= shown) {
      std::lock_guard<std::mutex> hold(self->latencyLock_);
      // Once full, further values are dropped until TakeLatencies empties the store. Memory stays
      // bounded when nobody collects them, and push_back never allocates on this thread.
      if (self->latencies_.size() < self->latencies_.capacity()) {
        self->latencies_.push_back(static_cast<double>(now - shown) / GST_MSECOND);
      }
    }
  }
  if (segmentEvent != nullptr) gst_event_unref(segmentEvent);
  if (clock != nullptr) gst_object_unref(clock);
  ++self->frames_;
  // The exchange returns false for the first frame alone, so the announcement is queued once.
  if (!self->announced_.exchange(true)) g_idle_add(AnnounceFirstFrame, &self->events_);
  return GST_PAD_PROBE_OK;
}

gboolean CameraPipeline::OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  CameraPipeline* self = static_cast<CameraPipeline*>(data);
  // Most messages come from an element somewhere inside the reader, hence the search through its
  // ancestors.
  bool reader = self->reader_ != nullptr && GST_MESSAGE_SRC(message) != nullptr &&
                gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(self->reader_));
  // The reader pipeline itself is not its own ancestor, yet it is the one that posts the
  // end-of-stream and segment-done messages, so it is compared separately.
  self->HandleMessage(message, reader || GST_MESSAGE_SRC(message) == GST_OBJECT(self->reader_));
  return G_SOURCE_CONTINUE;
}

void CameraPipeline::HandleMessage(GstMessage* message, bool reader) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
      std::string text = ErrorText(message);
      // Said with what failed: the source, or what the camera publishes to.
      GstObject* from = GST_MESSAGE_SRC(message);
      bool sink =
          from != nullptr && sink_ != nullptr &&
          (from == GST_OBJECT(sink_) || gst_object_has_as_ancestor(from, GST_OBJECT(sink_)));
      // Anything from the reader counts as the source, which takes precedence over the sink when
      // the text is put together.
      bool source =
          reader || (from != nullptr && source_ != nullptr && from == GST_OBJECT(source_));
      if (events_.error) {
        events_.error(source ? sourceDescription_ + ": " + text
                      : sink ? destination_ + ": " + text
                             : text);
      }
      break;
    }
    case GST_MESSAGE_WARNING: {
      GError* failure = nullptr;
      gst_message_parse_warning(message, &failure, nullptr);
      std::string text = OneLine(failure->message);
      g_error_free(failure);
      if (events_.warning) events_.warning(text);
      break;
    }
    case GST_MESSAGE_SEGMENT_DONE:
      if (reader) {
        // The next round starts without a flush, so frames still on their way are shown rather
        // than thrown away. The segment flag must be given again, or this round would finish with
        // EOS.
        gst_element_seek(reader_, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_SEGMENT, GST_SEEK_TYPE_SET, 0,
                         GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
      }
      break;
    case GST_MESSAGE_EOS:
      if (reader) {
        // After EOS the elements accept no more data until they are flushed, so this seek needs
        // the flag that the one above avoids.
        gst_element_seek(reader_, 1.0, GST_FORMAT_TIME,
                         static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT),
                         GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
      } else if (events_.error) {
        // The camera's own pipeline is meant to run without end, so its EOS is reported as an
        // error of the source.
        events_.error(sourceDescription_ + " ended");
      }
      break;
    default:
      break;
  }
}

}  // namespace camera
