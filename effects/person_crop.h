// The part of the frame the person model looks at: the whole frame, or a crop around the
// person found so far, held steady over time, so that a small person is seen at more pixels.
#pragma once

#include <cstdint>

#include "effects/i420.h"

namespace effects {

// A rectangle of the frame in pixels; left, top, width and height even.
struct CropRegion {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CropRegion& other) const {
    return left == other.left && top == other.top && width == other.width && height == other.height;
  }
  bool operator!=(const CropRegion& other) const { return !(*this == other); }
};

// The planes of `frame` inside `region`: its pixels, with the frame's strides.
I420Planes PlanesInside(const I420Planes& frame, const CropRegion& region);

// Bounds of the cells above `threshold` of a probability plane, in cells, right and bottom
// exclusive; `count` cells in all (0: none, bounds untouched). Rows and columns holding fewer
// than `minCells` such cells do not extend the bounds, so that specks do not.
struct CellBounds {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int count = 0;
};
int PersonCellBounds(const float* probability, int stride, int width, int height, float threshold,
                     int minCells, CellBounds* bounds);

// Carries a probability plane seen through region `from` over to region `to` (both planes
// width x height cells over their regions), bilinearly; cells of `to` outside `from` become
// `outside`.
int RemapProbabilities(const float* src, int srcStride, const CropRegion& from, float* dst,
                       int dstStride, const CropRegion& to, int width, int height, float outside);

// Picks the region of each frame from the person found in the previous ones.
class PersonCrop {
 public:
  // Starts afresh for a frame size: the next region is the whole frame.
  void Reset(int frameWidth, int frameHeight);
  const CropRegion& region() const { return region_; }
  // The crop held between whole-frame looks; the whole frame when there is none.
  const CropRegion& held() const { return held_; }
  bool full_frame() const { return region_.width == frameWidth_ && region_.height == frameHeight_; }
  // After the model ran on region(): its probabilities (width x height cells over the
  // region). Chooses the next frame's region.
  void Update(const float* probability, int stride, int width, int height);

 private:
  CropRegion FullFrame() const { return {0, 0, frameWidth_, frameHeight_}; }
  // The crop that holds `person` (frame pixels) with margins, at the frame's aspect ratio.
  CropRegion Around(int left, int top, int right, int bottom) const;

  int frameWidth_ = 0;
  int frameHeight_ = 0;
  CropRegion region_;  // where the model looks next
  CropRegion held_;    // the crop kept between whole-frame looks
  int framesSinceFull_ = 0;
  int framesSmaller_ = 0;  // consecutive frames in which a much smaller crop would do
};

}  // namespace effects
