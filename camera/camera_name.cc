/*
 * Checks a camera's name and turns it into its D-Bus names. The check reports its refusal as text,
 * and both D-Bus names share one escaping, so they end in the same element.
 */
#include "camera/camera_name.h"

#include <glib.h>

namespace camera {

std::string CheckCameraName(const std::string& name) {
  if (name.empty() || name.size() > kMaxCameraNameBytes) {
    return "a camera name has 1 to " + std::to_string(kMaxCameraNameBytes) + " bytes";
  }
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    return "the camera name is not UTF-8";
  }
  // The bytes must be unsigned: as signed chars, those of non-ASCII letters would be negative and
  // fail the control-character test.
  for (unsigned char c : name) {
    // The settings file's group names cannot hold these.
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']') {
      return "a camera name has no control characters or square brackets";
    }
  }
  return "";
}

// "blur-camera" becomes "blur_2dcamera" and "2nd" becomes "_32nd". An underscore is escaped too,
// as _5f, so different names never give the same result.
std::string EscapedCameraName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    // An element of a bus name may not begin with a digit.
    if (letter || (digit && i > 0)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '_';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

std::string CameraBusName(const std::string& name) {
  return "org.blur.Camera." + EscapedCameraName(name);
}

std::string CameraObjectPath(const std::string& name) {
  return "/org/blur/Camera/" + EscapedCameraName(name);
}

}  // namespace camera
