// Several views of a still picture fused into one: the model sees the picture moved by whole
// cells in turn, each answer is moved back and kept, and where the picture has held still
// since a view was taken that view counts in the mean. The model's strided layers do not
// move with the picture, so the views err differently and their mean errs less.
#pragma once

#include <cstdint>

namespace effects {

// dst(x, y) = src(x - dx, y - dy) for whole cells of `channels` interleaved floats, the
// nearest edge cell beyond the plane. dst must not overlap src.
int ShiftCells(const float* src, float* dst, int width, int height, int channels, int dx, int dy);
// The same read from the plane mirrored left to right: dst(x, y) = src(width - 1 - (x - dx),
// y - dy), the nearest edge cell beyond the plane. It takes the answer to a mirrored view,
// moved by (dx, dy) after mirroring, back onto the cells with dx = that move, dy = minus it.
int MirrorCells(const float* src, float* dst, int width, int height, int channels, int dx, int dy);

// One frame of the fusion over `count` planes of width * height cells (contiguous, stride
// width): `views[current]` is this frame's view and `luma` the model-size luma it was taken
// on, kept in `viewLuma[current]`; `valid` says which views exist. The others count by how
// still their cells held since: fused = (current + sum of w_v * view_v) / (1 + sum of w_v),
// w_v = 1 up to `stillLevels` of luma change, 0 from `movingLevels`. On a `first` frame
// (or one after a jump) the current view is copied into all the others. `weight` is
// width * height floats of scratch.
int FuseViews(float* const* views, uint8_t* const* viewLuma, bool* valid, int count, int current,
              const uint8_t* luma, bool first, int width, int height, float stillLevels,
              float movingLevels, float* weight, float* fused);

}  // namespace effects
