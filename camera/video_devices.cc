/*
 * Finds webcams and loopback devices by their numbers in sysfs, and chooses among the modes a
 * webcam offers. A device found under the loopback folder is never taken for a webcam, even if it
 * reports that it captures. The mode choice stands apart from the search and works on caps alone.
 */
#include "camera/video_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace camera {

namespace {

constexpr char kVirtualVideoDevices[] = "/sys/devices/virtual/video4linux";

// videoN entries of a folder, by N.
std::vector<int> VideoNumbers(const std::string& folder) {
  std::vector<int> numbers;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return numbers;
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    // Position 0 makes rfind a test of the prefix; a bare "video" has no number to read.
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    if (name.find_first_not_of("0123456789", 5) != std::string::npos) continue;
    numbers.push_back(std::atoi(name.c_str() + 5));
  }
  closedir(directory);
  // readdir gives no useful order. Sorting by number makes "first" the lowest, with video2 before
  // video10.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string LoopbackFolder() {
  // A variable that is set but empty counts as unset.
  const char* folder = getenv("BLUR_V4L2_LOOPBACK_SYSFS");
  return folder != nullptr && *folder != '\0' ? folder : kVirtualVideoDevices;
}

bool Captures(const std::string& device) {
  int descriptor = open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return false;
  v4l2_capability capability{};
  bool captures = ioctl(descriptor, VIDIOC_QUERYCAP, &capability) == 0;
  close(descriptor);
  // `capabilities` covers the whole device and `device_caps` this node alone, so a webcam's
  // metadata node is not mistaken for one that captures video.
  uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                        : capability.capabilities;
  return captures && (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

}  // namespace

std::string FirstWebcam() {
  std::vector<int> loopback = VideoNumbers(LoopbackFolder());
  for (int number : VideoNumbers("/sys/class/video4linux")) {
    if (std::find(loopback.begin(), loopback.end(), number) != loopback.end()) continue;
    std::string device = "/dev/video" + std::to_string(number);
    if (Captures(device)) return device;
  }
  return "";
}

std::string FirstLoopbackDevice() {
  std::vector<int> numbers = VideoNumbers(LoopbackFolder());
  return numbers.empty() ? "" : "/dev/video" + std::to_string(numbers.front());
}

// Narrows each offered raw or JPEG structure to its values nearest the request, scores it and
// keeps the lowest score. The caller owns the caps returned.
GstCaps* PickWebcamMode(const GstCaps* offered, int32_t width, int32_t height,
                        int32_t framesPerSecond) {
  GstCaps* best = nullptr;
  std::tuple<bool, int64_t, double, bool> bestScore;
  for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
    const GstStructure* mode = gst_caps_get_structure(offered, i);
    bool jpeg = gst_structure_has_name(mode, "image/jpeg");
    if (!jpeg && !gst_structure_has_name(mode, "video/x-raw")) continue;
    GstStructure* fixed = gst_structure_copy(mode);
    gst_structure_fixate_field_nearest_int(fixed, "width", width);
    gst_structure_fixate_field_nearest_int(fixed, "height", height);
    gst_structure_fixate_field_nearest_fraction(fixed, "framerate", framesPerSecond, 1);
    // The caps take over `fixed`, and gst_caps_fixate takes the caps it is given and returns the
    // ones to use, so releasing `candidate` frees everything.
    GstCaps* candidate = gst_caps_new_full(fixed, nullptr);
    candidate = gst_caps_fixate(candidate);
    const GstStructure* chosen = gst_caps_get_structure(candidate, 0);
    int modeWidth = 0, modeHeight = 0, rateNumerator = 0, rateDenominator = 1;
    if (!gst_structure_get_int(chosen, "width", &modeWidth) ||
        !gst_structure_get_int(chosen, "height", &modeHeight) ||
        !gst_structure_get_fraction(chosen, "framerate", &rateNumerator, &rateDenominator) ||
        rateDenominator <= 0) {
      gst_caps_unref(candidate);
      continue;
    }
    double rate = static_cast<double>(rateNumerator) / rateDenominator;
    // A rate within half a frame of the one asked counts as reaching it (29.97 for 30).
    bool short_ = rate < framesPerSecond - 0.5;
    int64_t sizeDistance = std::abs(modeWidth - width) + std::abs(modeHeight - height);
    // Compared from left to right, false before true. Asked for 1280x720 at 30, raw video of that
    // size at 10 scores (true, 0, 20, false) and JPEG at 30 scores (false, 0, 0, true), so JPEG
    // wins. On a tie the mode offered earlier stays.
    auto score = std::make_tuple(short_, sizeDistance, std::fabs(rate - framesPerSecond), jpeg);
    if (best == nullptr || score < bestScore) {
      if (best != nullptr) gst_caps_unref(best);
      best = candidate;
      bestScore = score;
    } else {
      gst_caps_unref(candidate);
    }
  }
  return best;
}

}  // namespace camera
