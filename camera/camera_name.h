// A camera's name (outside input) and what is made of it: its session-bus name and object
// path, and its group in the settings file.
#pragma once

#include <string>

namespace camera {

constexpr char kDefaultCameraName[] = "blur-camera";
// Long enough for any name a person gives; the bus name it makes stays far below D-Bus's
// limit of 255 bytes (each byte escapes to at most 3).
constexpr size_t kMaxCameraNameBytes = 64;
constexpr char kCameraInterface[] = "org.blur.Camera1";

// Empty when `name` can be a camera's name (1-64 bytes of UTF-8 with no control characters and
// no square brackets), else the one line that says why not.
std::string CheckCameraName(const std::string& name);

// The name with every byte but ASCII letters and digits written as _XX (two lowercase hex
// digits), and a leading digit too: an element of a bus name and of an object path alike.
std::string EscapedCameraName(const std::string& name);
std::string CameraBusName(const std::string& name);     // org.blur.Camera.<escaped>
std::string CameraObjectPath(const std::string& name);  // /org/blur/Camera/<escaped>

}  // namespace camera
