// The picture's motion as one translation between two frames at model size, and planes moved
// by it: a panning camera's mask history follows the picture instead of trailing it.
#pragma once

#include <cstdint>

namespace effects {

// The translation (dx, dy), in cells, that moves `previous` onto `current`: current(x, y) is
// about previous(x - dx, y - dy). Least squares over the whole plane (Lucas-Kanade, a few
// Gauss-Newton steps), so a moving person in front of a still room gives about no motion.
// 0, or -1 on bad arguments; *dx = *dy = 0 when the planes hold too little texture to tell
// or the motion is beyond what a step can follow.
int EstimateShift(const uint8_t* previous, int previous_stride, const uint8_t* current,
                  int current_stride, int width, int height, float* dx, float* dy);

// dst(x, y) = src(x - dx, y - dy), bilinear, the nearest edge cell beyond the plane.
int ShiftPlane(const float* src, int src_stride, float* dst, int dst_stride, int width, int height,
               float dx, float dy);
int ShiftPlane(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
               int height, float dx, float dy);

// The cells of `current` that differ from `moved` (the previous plane moved by the pan) by more
// than `levels`, leaving out `border` cells along each side, where the pan brings in what the
// previous plane did not show. -1 on bad arguments.
int CountChangedCells(const uint8_t* moved, int moved_stride, const uint8_t* current,
                      int current_stride, int width, int height, int border, float levels);

}  // namespace effects
