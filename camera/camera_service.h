// A running camera on the session bus: the bus name org.blur.Camera.<escaped NAME> (one
// camera a name) with the object /org/blur/Camera/<escaped NAME>, whose interface
// org.blur.Camera1 holds the effects as properties that can be set, the status as properties
// that can be read, and Change(as), several settings in the text of `set` at once.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_effects.h"

namespace camera {

struct CameraStatus {
  double framesPerSecond = 0;
  double workerCpuPercent = 0;
  double latencyMilliseconds = 0;  // the median over the last second
  uint32_t workerRestarts = 0;
  std::string lastWarning;
  std::string source;
  std::string destination;
  std::string format;
};

class CameraControl {
 public:
  virtual ~CameraControl() = default;
  virtual const CameraEffects& effects() const = 0;
  virtual const CameraStatus& status() const = 0;
  // Applies the settings ("blur=on", ...) all or none: "" when applied, else one line that
  // says why not, the camera unchanged.
  virtual std::string Change(const std::vector<std::string>& settings) = 0;
};

// Takes the camera's bus name: 0; 1 when another camera holds it; -1 on failure. `error` one
// line but for 0.
int OwnCameraName(GDBusConnection* bus, const std::string& name, std::string* error);
// Serves the camera's object; its registration id, or 0 with `error` one line.
guint ServeCamera(GDBusConnection* bus, const std::string& name, CameraControl* control,
                  std::string* error);

// Tells the bus that the effects properties changed.
void AnnounceEffects(GDBusConnection* bus, const std::string& name, const CameraEffects& effects);

// The clients: `set` and `status` of the camera `name`. The exit code; what went wrong is one
// line on standard error.
int SetCameraSettings(const std::string& name, const std::vector<std::string>& settings);
int PrintCameraStatus(const std::string& name);

}  // namespace camera
