// The command line of blur-camera: `run` (the default) with its source, sink, size and
// effects; `set` and `status`, clients of a running camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_effects.h"

namespace camera {

enum class Command { kRun, kSet, kStatus, kHelp };
enum class SourceKind { kFirstWebcam, kWebcam, kFile, kTestPattern };
enum class SinkKind { kPipeWire, kLoopback };

// Defaults where the camera offers them.
constexpr int32_t kDefaultWidth = 1280;
constexpr int32_t kDefaultHeight = 720;
constexpr int32_t kDefaultFramesPerSecond = 30;
constexpr int32_t kMaxFramesPerSecond = 240;

struct CameraOptions {
  Command command = Command::kRun;
  std::string name;  // checked by CheckCameraName
  SourceKind source = SourceKind::kFirstWebcam;
  std::string sourcePath;  // the webcam's device or the file
  SinkKind sink = SinkKind::kPipeWire;
  std::string loopbackDevice;  // empty: the first v4l2loopback device
  int32_t width = kDefaultWidth;
  int32_t height = kDefaultHeight;
  int32_t framesPerSecond = kDefaultFramesPerSecond;
  // Effects given on the command line of `run`, over the stored ones.
  EffectsChange effects;
  // The settings of `set`, in order.
  std::vector<std::string> settings;
  // Not on the command line: measurements put identity in its place, as the baseline.
  std::string effectsElement = "blurworker";
};

// 0 and `options` filled, or -1 and `error` one line.
int ParseCameraOptions(int argc, char** argv, CameraOptions* options, std::string* error);
extern const char kCameraUsage[];

}  // namespace camera
