// Background stages: a blur that takes background pixels only (normalised convolution on a
// reduced grid) and the blend of a background into the frame through the person mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/planes/mask_planes.h"

namespace effects {

// Four float planes of one grid: weighted sums of Y, U and V and the sum of the weights.
struct WeightedPlanes {
  float* y = nullptr;
  float* u = nullptr;
  float* v = nullptr;
  float* weight = nullptr;
  int stride = 0;  // in floats, shared by the four planes
};

// Owns WeightedPlanes storage for one grid size.
class WeightedGrid {
 public:
  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  WeightedPlanes planes();

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<float> storage_;
};

// Integer sums of one grid: background-weighted Y, U and V and the weights. Exact, so that
// every order of summation gives the same grid (cells of up to 32x32 pixels fit).
struct WeightedSums {
  uint32_t* y = nullptr;
  uint32_t* u = nullptr;
  uint32_t* v = nullptr;
  uint32_t* weight = nullptr;
  int stride = 0;  // in elements, shared by the four planes
};

class WeightedSumGrid {
 public:
  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  WeightedSums sums();

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint32_t> storage_;
};

// Weight of a pixel in the background blur from its mask value: full for background, falling
// to none a quarter of the way into the outline's ramp (the mask's edge is never exact, and a
// person's pixel taken as background is a halo), but for a floor of 1 (a thousandth of the full
// weight) that keeps every sum positive.
inline int BackgroundWeight(int mask) { return (mask >= 64 ? 0 : 16 * (64 - mask)) + 1; }

// Reference: from an I420 frame and its full-resolution mask, the chroma grid (ceil(width/2)
// x ceil(height/2)) of background-weighted sums: each cell weighs its 2x2 luma block and its
// chroma sample by the block's most person-like mask value.
int WeightBackgroundI420_C(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                           int src_stride_u, const uint8_t* src_v, int src_stride_v,
                           const uint8_t* mask, int mask_stride, int width, int height,
                           const WeightedSums& dst);

// Reference: sums 2x2 cells of a width x height grid into a ceil(width/2) x ceil(height/2)
// one.
int SumWeightedSums2x2(const WeightedSums& src, int width, int height, const WeightedSums& dst);

class WeightScratch {
 public:
  void Resize(int chroma_width);
  uint32_t* row(int index) { return rows_.data() + static_cast<size_t>(index) * width_; }

 private:
  int width_ = 0;
  std::vector<uint32_t> rows_;
};

// The chroma grid of WeightBackgroundI420_C reduced `halvings` (0 to 4) more times by
// SumWeightedSums2x2, in one pass over the frame; dst is ceil(width / 2^(halvings+1)) x
// ceil(height / 2^(halvings+1)).
int WeightBackgroundGridI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                             int src_stride_u, const uint8_t* src_v, int src_stride_v,
                             const uint8_t* mask, int mask_stride, int width, int height,
                             int halvings, const WeightedSums& dst, WeightScratch* scratch);

// The sums as floats, for blurring.
int WeightedSumsToPlanes(const WeightedSums& src, int width, int height, const WeightedPlanes& dst);

// Radii of three box passes whose repetition approximates a Gaussian of `sigma` cells.
void GaussianBoxRadii(float sigma, int radii[3]);

struct BoxBlurScratch {
  void Resize(int width, int height);
  std::vector<float> plane;
  std::vector<double> sums;
};

// Three box passes (each horizontal then vertical, zeros beyond the edges) over all four
// planes in place.
int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height, const int radii[3],
                          BoxBlurScratch* scratch);

// Weighted means of the grid as 8-bit planes, all three at the grid's size.
int NormalizeWeightedPlanes(const WeightedPlanes& src, int width, int height, uint8_t* dst_y,
                            int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                            int dst_stride_v);

// dst = round((dst * alpha + background * (255 - alpha)) / 255): the frame's plane in dst,
// the person where alpha is 255. The _C version is the reference.
int BlendPlaneByMask_C(const uint8_t* background, int background_stride, const uint8_t* alpha,
                       int alpha_stride, uint8_t* dst, int dst_stride, int width, int height);
int BlendPlaneByMask(const uint8_t* background, int background_stride, const uint8_t* alpha,
                     int alpha_stride, uint8_t* dst, int dst_stride, int width, int height);

// Mask at chroma resolution: rounded mean of each 2x2 block (what of it lies inside).
int DownsampleMask2x2(const uint8_t* mask, int mask_stride, int width, int height, uint8_t* dst,
                      int dst_stride);

// Blends a small background plane, enlarged bilinearly through the tables, into dst through
// alpha: dst = round((dst * alpha + enlarged * (255 - alpha)) / 255), the enlargement in
// fixed point (1/128 horizontally, a rounded 1/32768 fraction vertically). The _C version is
// the reference; the other keeps two resampled rows in `scratch`.
int BlendUpsampledPlane_C(const uint8_t* background, int background_stride,
                          const ResampleTable& columns, const ResampleTable& rows,
                          const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                          int width, int height);
int BlendUpsampledPlane(const uint8_t* background, int background_stride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                        int width, int height, std::vector<int16_t>* scratch);

}  // namespace effects
