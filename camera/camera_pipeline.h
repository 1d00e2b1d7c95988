// The camera's GStreamer pipeline: a source (a webcam in its best mode, a file played as a
// live camera, or a test pattern) through the blurworker element into a PipeWire camera node
// or a v4l2loopback device; and what its frames tell of it.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_effects.h"
#include "camera/camera_options.h"

namespace camera {

// What the bus says, for the program to act on (on the main loop).
struct PipelineEvents {
  std::function<void()> firstFrame;  // the first frame reached the sink
  std::function<void(const std::string&)> warning;
  std::function<void(const std::string&)> error;  // the camera cannot go on
};

// Makes sure the blurworker element can be made: from GStreamer's plugin folders, else from
// the plugin installed beside this program or built beside it. "" or the line that says why.
std::string FindEffectsElement();

// Whether a background picture can be used: one the worker takes (exchange::CheckPicture) that
// decodes. "" and `resolved` its full path, or one line naming the picture and what is wrong.
std::string CheckPicture(const std::string& path, std::string* resolved);

class CameraPipeline {
 public:
  // Builds the pipeline (a webcam is opened to learn its modes, a file is decoded up to its
  // first frame). Null with `error` one line.
  static std::unique_ptr<CameraPipeline> Create(const CameraOptions& options,
                                                const CameraEffects& effects,
                                                const PipelineEvents& events, std::string* error);
  ~CameraPipeline();
  CameraPipeline(const CameraPipeline&) = delete;
  CameraPipeline& operator=(const CameraPipeline&) = delete;

  // Starts the frames; -1 with `error` one line when the pipeline refuses.
  int Play(std::string* error);
  void Stop();
  // Hands the effects to the element, which applies them from its next frame.
  void SetEffects(const CameraEffects& effects);

  // Frames that reached the sink, and the latencies (source timestamp to the sink, in
  // milliseconds) measured since the last call.
  int64_t frames() const { return frames_.load(); }
  std::vector<double> TakeLatencies();
  // What the program says it publishes: "the PipeWire camera node NAME" or a device.
  const std::string& destination() const { return destination_; }
  const std::string& sourceDescription() const { return sourceDescription_; }
  GstElement* pipeline() const { return pipeline_; }
  // The negotiated frame size and rate, once known from the source.
  std::string format() const { return format_; }

 private:
  CameraPipeline() = default;
  static gboolean OnBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static GstPadProbeReturn OnFrame(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void HandleMessage(GstMessage* message, bool reader);

  PipelineEvents events_;
  GstElement* pipeline_ = nullptr;
  GstElement* effects_ = nullptr;  // the blurworker element
  bool effectsAreOurs_ = true;     // false for the baseline element of measurements
  GstElement* reader_ = nullptr;   // a file's own pipeline, feeding the camera's appsrc
  GstElement* source_ = nullptr;   // the camera pipeline's first element
  GstElement* sink_ = nullptr;
  GstElement* appSource_ = nullptr;
  guint busWatch_ = 0;
  guint readerWatch_ = 0;
  std::string destination_;
  std::string sourceDescription_;
  std::string format_;
  std::atomic<int64_t> frames_{0};
  std::atomic<bool> announced_{false};
  std::mutex latencyLock_;
  std::vector<double> latencies_;
};

}  // namespace camera
