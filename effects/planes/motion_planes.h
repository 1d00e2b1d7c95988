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
int EstimateShift(const uint8_t* previous, int previousStride, const uint8_t* current,
                  int currentStride, int width, int height, float* dx, float* dy);

// The translations of the left, right, top and bottom halves of the plane, into shifts[0..3]
// as (dx, dy): one Gauss-Newton step each from the whole plane's (dx, dy), over the cells a
// single pass finds near that motion. A pan moves the halves alike, a zoom or a turn apart.
// NAN for a half too flat to tell, and for all on a plane too small. 0, or -1 on bad arguments.
int EstimateHalfShifts(const uint8_t* previous, int previousStride, const uint8_t* current,
                       int currentStride, int width, int height, float dx, float dy,
                       float (*shifts)[2]);

// dst(x, y) = src(x - dx, y - dy), bilinear, the nearest edge cell beyond the plane.
int ShiftPlane(const float* src, int srcStride, float* dst, int dstStride, int width, int height,
               float dx, float dy);
int ShiftPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
               int height, float dx, float dy);

// The cells of `current` that the translation (dx, dy) from `previous` does not explain: those
// beyond the range of the previous cells around where they came from, (x - dx, y - dy), by more
// than `levels` plus `rangeShare` (0 to 1) of that range. Moving a textured picture by a fraction
// of a cell blends those cells, so the range rather than the blend: texture finer than a cell stays
// inside it. `border` cells along each side are left out, where the pan brings in what `previous`
// did not show; with `border` below the motion plus one, -1, as for other bad arguments. With
// `marks`, each cell's answer goes there too: 1 unexplained, 0 explained or left out.
int CountUnexplainedCells(const uint8_t* previous, int previousStride, const uint8_t* current,
                          int currentStride, int width, int height, float dx, float dy, int border,
                          float levels, float rangeShare = 0.0f, uint8_t* marks = nullptr,
                          int marksStride = 0);
// The same one cell at a time, the reference.
int CountUnexplainedCells_C(const uint8_t* previous, int previousStride, const uint8_t* current,
                            int currentStride, int width, int height, float dx, float dy,
                            int border, float levels, float rangeShare = 0.0f,
                            uint8_t* marks = nullptr, int marksStride = 0);

// The cells marked (non-zero) in `marks` with at least `neighbours` (1 to 8) of their eight
// neighbours marked too: what moves on its own moves as a whole, where a pan's stray cells lie
// apart. 0 or more, or -1 on bad arguments.
int CountClusteredCells(const uint8_t* marks, int stride, int width, int height, int neighbours);

// The cells of `current` that differ from the same cell of `previous` by more than `levels`:
// what changed in a still picture. 0 or more, or -1 on bad arguments.
int CountChangedCells(const uint8_t* previous, int previousStride, const uint8_t* current,
                      int currentStride, int width, int height, int levels);

}  // namespace effects
