// The background blur's grid: background-weighted sums of the frame on a reduced grid
// (normalised convolution), as floats for the box blur, and their weighted means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/planes/box_filter.h"

namespace effects {

// Integer sums of one grid. Exact, so that every order of summation gives the same grid
// (cells of up to 32x32 pixels fit).
using WeightedSums = WeightedPlanesOf<uint32_t>;

// Owns the four planes of one grid size.
template <typename T>
class WeightedGridOf {
 public:
  void Resize(int width, int height) {
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    storage_.assign(static_cast<size_t>(width) * height * 4, T{0});
  }
  int width() const { return width_; }
  int height() const { return height_; }
  WeightedPlanesOf<T> planes() {
    const size_t plane = static_cast<size_t>(width_) * height_;
    WeightedPlanesOf<T> planes;
    planes.y = storage_.data();
    planes.u = planes.y + plane;
    planes.v = planes.u + plane;
    planes.weight = planes.v + plane;
    planes.stride = width_;
    return planes;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<T> storage_;
};
using WeightedGrid = WeightedGridOf<float>;
using WeightedSumGrid = WeightedGridOf<uint32_t>;

// Weight of a pixel in the background blur from its mask value: full for background, falling
// to none a quarter of the way into the outline's ramp (the mask's edge is never exact, and a
// person's pixel taken as background is a halo), but for a floor of 1 (a thousandth of the full
// weight) that keeps every sum positive.
inline int BackgroundWeight(int mask) { return (mask >= 64 ? 0 : 16 * (64 - mask)) + 1; }

// Reference: from an I420 frame and its full-resolution mask, background-weighted sums on the
// chroma grid (ceil(width/2) x ceil(height/2)), each cell weighing its 2x2 luma block and its
// chroma sample by the block's most person-like mask value; then that grid reduced `halvings`
// (0 to 4) times by SumWeightedSums2x2. dst is ceil(width / 2^(halvings+1)) x
// ceil(height / 2^(halvings+1)).
int WeightBackgroundGridI420_C(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                               int srcStrideU, const uint8_t* srcV, int srcStrideV,
                               const uint8_t* mask, int maskStride, int width, int height,
                               int halvings, const WeightedSums& dst);

// Reference: sums 2x2 cells of a width x height grid into a ceil(width/2) x ceil(height/2)
// one.
int SumWeightedSums2x2(const WeightedSums& src, int width, int height, const WeightedSums& dst);

class WeightScratch {
 public:
  void Resize(int chromaWidth);
  uint32_t* row(int index) { return rows_.data() + static_cast<size_t>(index) * width_; }

 private:
  int width_ = 0;
  std::vector<uint32_t> rows_;
};

// The same grid as WeightBackgroundGridI420_C, in one pass over the frame.
int WeightBackgroundGridI420(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                             int srcStrideU, const uint8_t* srcV, int srcStrideV,
                             const uint8_t* mask, int maskStride, int width, int height,
                             int halvings, const WeightedSums& dst, WeightScratch* scratch);

// The sums as floats, for blurring.
int WeightedSumsToPlanes(const WeightedSums& src, int width, int height, const WeightedPlanes& dst);

// Weighted means of the grid as 8-bit planes, all three at the grid's size.
int NormalizeWeightedPlanes(const WeightedPlanes& src, int width, int height, uint8_t* dstY,
                            int dstStrideY, uint8_t* dstU, int dstStrideU, uint8_t* dstV,
                            int dstStrideV);

}  // namespace effects
