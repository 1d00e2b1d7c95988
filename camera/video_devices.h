// Webcams and v4l2loopback devices on this machine, and the mode a webcam is asked for.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace camera {

// The first /dev/videoN that captures video and is no v4l2loopback device; empty when none.
std::string FirstWebcam();
// The first v4l2loopback device (one listed among the system's virtual video devices, or
// under $BLUR_V4L2_LOOPBACK_SYSFS); empty when none.
std::string FirstLoopbackDevice();

// The webcam mode closest to `width`x`height` at `framesPerSecond` among those `offered`
// (a v4l2src's caps): first one that reaches the rate, then the nearest size, then the
// nearest rate, raw video before MJPEG. Fixed caps, or null when nothing offered is raw video
// or MJPEG.
GstCaps* PickWebcamMode(const GstCaps* offered, int32_t width, int32_t height,
                        int32_t framesPerSecond);

}  // namespace camera
