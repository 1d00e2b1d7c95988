// Box filters, one for each edge rule the stages need: a mean clipped to the plane
// (BoxMeanPlane), sums over a plane with its borders replicated (BoxSumPlane) and a blur
// with zeros beyond the edges (BoxBlurWeightedPlanes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects {

// Mean over the (2r+1)^2 box clipped to the plane, of a float plane (strides in elements):
// each row's sums taken left to right, then the rows' top to bottom, times 1 / (box's pixels).
// The _C version is the reference; the other needs width * height + width + height floats of
// `rowScratch`.
int BoxMeanPlane_C(const float* src, int srcStride, float* dst, int dstStride, int width,
                   int height, int radius);
int BoxMeanPlane(const float* src, int srcStride, float* dst, int dstStride, int width, int height,
                 int radius, float* rowScratch);

// dst = sum of src over the (2*radius+1)^2 window around each pixel, borders replicated;
// radius 0..127, and the caller keeps the sums inside int32. dst must not overlap src.
// Returns 0, or -1 for bad arguments. The _C version is the reference.
int BoxSumPlane_C(const int32_t* src, int srcStride, int32_t* dst, int dstStride, int width,
                  int height, int radius);
int BoxSumPlane(const int32_t* src, int srcStride, int32_t* dst, int dstStride, int width,
                int height, int radius);

// Sums over 2 * radius + 1 values along each of `rows` rows of `width` (stride width), zeros
// beyond their ends; eight rows at a time, so that eight running sums are in flight.
void BoxSumsAlongRows(const float* in, float* out, int width, int rows, int radius);
// The same down the columns of a width x height plane, whole rows at a time, into `out`;
// `sums` holds a row.
void BoxSumsDownColumns(const float* in, float* out, float* sums, int width, int height,
                        int radius);

// Four planes of one grid: background-weighted sums of Y, U and V and the sum of the weights.
template <typename T>
struct WeightedPlanesOf {
  T* y = nullptr;
  T* u = nullptr;
  T* v = nullptr;
  T* weight = nullptr;
  int stride = 0;  // in elements, shared by the four planes
};
// As floats, for blurring.
using WeightedPlanes = WeightedPlanesOf<float>;

// Radii of three box passes whose repetition approximates a Gaussian of `sigma` cells.
void GaussianBoxRadii(float sigma, int radii[3]);

struct BoxBlurScratch {
  void Resize(int width, int height);
  std::vector<float> plane;
  std::vector<double> sums;
};

// Three box passes (each horizontal then vertical, zeros beyond the edges) over all four
// planes in place, each a running sum in double divided by the box's width. The _C version is
// the reference: the same sums one plane and one row or column at a time.
int BoxBlurWeightedPlanes_C(const WeightedPlanes& planes, int width, int height,
                            const int radii[3]);
int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height, const int radii[3],
                          BoxBlurScratch* scratch);

}  // namespace effects
