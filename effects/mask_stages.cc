/*
 * Turns a coarse probability plane into a full-size 8-bit mask that follows the edges of the
 * picture. SmoothMaskTemporal steadies the probabilities against the previous result,
 * GuidedMaskCoefficients fits lines from luma to mask on the coarse grid, and
 * ExpandMaskCoefficients interpolates those lines and applies them to the full-size luma. The
 * scratch for the guided filter must be resized to the grid beforehand, and the resample tables
 * built from grid size to output size. Plane functions return 0, or -1 for arguments they reject,
 * before writing anything. Strides count elements, not bytes.
 */
#include "effects/mask_stages.h"

#include <algorithm>
#include <cmath>

#include "effects/vectorize.h"

namespace effects {

namespace {

// Gives 1 at p = 0.5 and falls evenly on both sides to almost 0 at p = 0 and p = 1; p = 0.75 gives
// about 0.66. The clamp keeps small errors of the fit from leaving 0..1.
inline float Uncertainty(float p) {
  // Polynomial fit of the squared binary entropy in (p - 0.5)^2.
  const float t = p - 0.5f;
  const float x = t * t;
  const float fit =
      x * (5.68842f + x * (-0.748699f + x * (-57.8051f + x * (291.309f + x * -624.717f))));
  return 1.0f - std::min(1.0f, std::max(0.0f, fit));
}

}  // namespace

float MaskUncertainty(float p) { return Uncertainty(p); }

// `smoothed` is both input and output: on entry it must hold the previous result, which is read
// before it is overwritten. The more uncertain the new value, the more of the old one is kept, up
// to `ratio`.
int SmoothMaskTemporal(const float* probability, int probability_stride, float* smoothed,
                       int smoothed_stride, int width, int height, float ratio) {
  if (!probability || !smoothed || width <= 0 || height <= 0 || ratio < 0.0f || ratio > 1.0f) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    const float* in = probability + static_cast<ptrdiff_t>(y) * probability_stride;
    float* out = smoothed + static_cast<ptrdiff_t>(y) * smoothed_stride;
    for (int x = 0; x < width; ++x) {
      const float p = std::min(1.0f, std::max(0.0f, in[x]));
      // With p = 0.5, an old value of 0.9 and ratio 0.5 the result is 0.5 + 0.4 * 0.5 = 0.7. With
      // p near 0 or 1 the old value hardly counts, so clear changes show at once.
      out[x] = p + (out[x] - p) * (ratio * Uncertainty(p));
    }
  }
  return 0;
}

// Must run before GuidedMaskCoefficients, which rejects a scratch of another size. An unchanged
// size keeps the memory and its old contents; a new size clears it.
void GuidedFilterScratch::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // The extra plane's worth holds the row sums of the box filter.
  planes_.assign(static_cast<size_t>(width) * height * (kPlanes + 1) + width + height, 0.0f);
}

namespace {

// The ranges must not overlap, as __restrict promises the compiler; BoxMeanPlane therefore needs a
// scratch apart from both src and dst.
void AddShifted(float* __restrict out, const float* __restrict in, int count) {
  for (int x = 0; x < count; ++x) out[x] += in[x];
}

void Scale(float* values, float factor, int count) {
  for (int x = 0; x < count; ++x) values[x] *= factor;
}

}  // namespace

// Averages over a square of 2 * radius + 1 cells a side, cut off at the plane's borders and
// divided by the cells really covered, so a constant plane stays constant up to its edges. src is
// read completely before dst is first written.
int BoxMeanPlane(const float* src, int src_stride, float* dst, int dst_stride, int width,
                 int height, int radius, float* scratch) {
  if (!src || !dst || !scratch || width <= 0 || height <= 0 || radius < 0) return -1;
  // Horizontal sums into scratch (width * height), then vertical means into dst. Taps are
  // added as whole shifted rows so that the loops vectorise; the edges sum what they have.
  float* horizontal = scratch;
  // Columns from inner_begin up to inner_end have their full window inside the row. For width 10
  // and radius 2 these are 2 to 7; if the width is at most twice the radius there are none, and
  // the edge loop does the whole row.
  const int inner_begin = std::min(radius, width);
  const int inner_end = std::max(inner_begin, width - radius);
  for (int y = 0; y < height; ++y) {
    const float* in = src + static_cast<ptrdiff_t>(y) * src_stride;
    float* out = horizontal + static_cast<ptrdiff_t>(y) * width;
    if (inner_end > inner_begin) {
      const int count = inner_end - inner_begin;
      // The copy is the leftmost tap, k = -radius, and also initialises the output, so the loop
      // adds just the remaining 2 * radius taps.
      std::copy(in + inner_begin - radius, in + inner_begin - radius + count, out + inner_begin);
      for (int k = -radius + 1; k <= radius; ++k) AddShifted(out + inner_begin, in + inner_begin + k, count);
    }
    for (int x = 0; x < width; ++x) {
      // Jumps over the columns already summed and goes on with inner_end in the same pass. The
      // second test prevents a jump when the inner part is empty; the break covers radius 0, where
      // no right edge is left.
      if (x == inner_begin && inner_end > inner_begin) x = inner_end;
      if (x >= width) break;
      float sum = 0.0f;
      for (int k = std::max(0, x - radius); k <= std::min(width - 1, x + radius); ++k) sum += in[k];
      out[x] = sum;
    }
  }
  for (int y = 0; y < height; ++y) {
    const int top = std::max(0, y - radius);
    const int bottom = std::min(height - 1, y + radius);
    float* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    const float* first = horizontal + static_cast<ptrdiff_t>(top) * width;
    // The first row of the window overwrites dst, so its old contents do not matter.
    std::copy(first, first + width, out);
    for (int row = top + 1; row <= bottom; ++row) {
      AddShifted(out, horizontal + static_cast<ptrdiff_t>(row) * width, width);
    }
    const int rows = bottom - top + 1;
    // Per-column counts differ only near the left and right edges.
    for (int x = 0; x < width; ++x) {
      // Inner columns share one divisor, for radius 2 and five rows 1 / 25. The loop then resumes
      // at the right edge; in a corner the window is 3 by 3 and the divisor 9.
      if (x == inner_begin && inner_end > inner_begin) {
        Scale(out + inner_begin, 1.0f / static_cast<float>(rows * (2 * radius + 1)), inner_end - inner_begin);
        x = inner_end;
        if (x >= width) break;
      }
      const int columns = std::min(width - 1, x + radius) - std::max(0, x - radius) + 1;
      out[x] *= 1.0f / static_cast<float>(rows * columns);
    }
  }
  return 0;
}

// Guided filter with luma as the guide: it fits mask = slope * luma + offset in the window around
// each cell, then averages the lines of overlapping windows. The outputs `a` and `b` apply
// directly to luma bytes and give mask values on the 0..255 scale, not yet clamped.
int GuidedMaskCoefficients(const uint8_t* guide, int guide_stride, const float* mask,
                           int mask_stride, float* a, int a_stride, float* b, int b_stride,
                           int width, int height, const GuidedFilterSettings& settings,
                           GuidedFilterScratch* scratch) {
  // Epsilon must be positive because it keeps the division below from reaching zero, and the ramp
  // needs a positive span. Written as negated comparisons, these tests reject NaN too.
  if (!guide || !mask || !a || !b || !scratch || width <= 0 || height <= 0 ||
      scratch->width() != width || scratch->height() != height || settings.radius < 0 ||
      !(settings.epsilon > 0.0f) || !(settings.ramp_high > settings.ramp_low)) {
    return -1;
  }
  const int n = width;
  float* luma = scratch->plane(0);
  float* luma2 = scratch->plane(1);
  float* cross = scratch->plane(2);
  float* mean_luma = scratch->plane(3);
  float* mean_mask = scratch->plane(4);
  float* mean_luma2 = scratch->plane(5);
  float* mean_cross = scratch->plane(6);
  float* box = scratch->plane(7);  // and beyond: box filter scratch
  for (int y = 0; y < height; ++y) {
    const uint8_t* g = guide + static_cast<ptrdiff_t>(y) * guide_stride;
    const float* p = mask + static_cast<ptrdiff_t>(y) * mask_stride;
    for (int x = 0; x < width; ++x) {
      const float i = g[x] * (1.0f / 255.0f);
      luma[y * n + x] = i;
      luma2[y * n + x] = i * i;
      cross[y * n + x] = i * p[x];
    }
  }
  const int r = settings.radius;
  BoxMeanPlane(luma, n, mean_luma, n, width, height, r, box);
  BoxMeanPlane(mask, mask_stride, mean_mask, n, width, height, r, box);
  BoxMeanPlane(luma2, n, mean_luma2, n, width, height, r, box);
  BoxMeanPlane(cross, n, mean_cross, n, width, height, r, box);
  // Per-window line: a = cov / (var + eps), b = mean_p - a * mean_I (reusing planes 0 and 1).
  float* line_a = luma;
  float* line_b = luma2;
  for (int k = 0; k < width * height; ++k) {
    const float variance = mean_luma2[k] - mean_luma[k] * mean_luma[k];
    const float covariance = mean_cross[k] - mean_luma[k] * mean_mask[k];
    // In a flat window the covariance is near 0, so the slope vanishes and the offset is the mean
    // mask. In a window half 0 and half 1 in both luma and mask, variance and covariance are 0.25,
    // and epsilon 0.01 gives a slope of about 0.96. Rounding can make the variance slightly
    // negative, hence the max.
    const float slope = covariance / (std::max(0.0f, variance) + settings.epsilon);
    line_a[k] = slope;
    line_b[k] = mean_mask[k] - slope * mean_luma[k];
  }
  BoxMeanPlane(line_a, n, a, a_stride, width, height, r, box);
  BoxMeanPlane(line_b, n, b, b_stride, width, height, r, box);
  // Fold the ramp in: mask255 = (q - low) / (high - low) * 255 with q = A * Y / 255 + B.
  const float span = settings.ramp_high - settings.ramp_low;
  // The factor 255 of the mask scale cancels the 255 that luma was divided by, so the slope needs
  // just 1 / span while the offset needs 255 / span. For a ramp from 0.25 to 0.75, slope 0 and
  // offset 0.5 become 0.25 * 510 = 127.5.
  const float slope_scale = 1.0f / span;
  const float offset_scale = 255.0f / span;
  for (int y = 0; y < height; ++y) {
    float* row_a = a + static_cast<ptrdiff_t>(y) * a_stride;
    float* row_b = b + static_cast<ptrdiff_t>(y) * b_stride;
    for (int x = 0; x < width; ++x) {
      row_a[x] *= slope_scale;
      row_b[x] = (row_b[x] - settings.ramp_low) * offset_scale;
    }
  }
  return 0;
}

// Prepares linear interpolation along one axis: output i is source[index0] * weight0 +
// source[index1] * weight1. `source` must be at least 1, otherwise the indices become -1.
void ResampleTable::Build(int source, int target) {
  index0.resize(target);
  index1.resize(target);
  weight0.resize(target);
  weight1.resize(target);
  const double scale = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    // Aligns cell centres rather than corners. From 4 to 8, output 1 lies at 0.25 and takes a
    // quarter of cell 1; output 0 would lie at -0.25 and is clamped to 0.
    double position = (i + 0.5) * scale - 0.5;
    position = std::min(std::max(position, 0.0), static_cast<double>(source - 1));
    const int first = static_cast<int>(position);
    const float fraction = static_cast<float>(position - first);
    index0[i] = first;
    // At the last cell both indices coincide and the fraction is 0, so nothing beyond the source
    // is addressed.
    index1[i] = std::min(first + 1, source - 1);
    weight1[i] = fraction;
    weight0[i] = 1.0f - fraction;
  }
}

// Four rows of output width: two neighbouring grid rows for each of the two coefficient planes.
void ExpandScratch::Resize(int width) {
  if (width == width_) return;
  width_ = width;
  rows_.assign(static_cast<size_t>(width) * 4, 0.0f);
}

namespace {

// Clamps before rounding, so that the value fits a byte: 255 + 0.5 truncates to 255. ExpandRow
// repeats this arithmetic and has to be changed together with it.
inline uint8_t MaskValue(float slope, float offset, uint8_t luma) {
  float value = slope * static_cast<float>(luma) + offset;
  value = value > 0.0f ? value : 0.0f;
  value = value < 255.0f ? value : 255.0f;
  return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
}

bool ValidExpand(const uint8_t* luma, const float* a, const float* b,
                 const ResampleTable& columns, const ResampleTable& rows, const uint8_t* mask,
                 int width, int height) {
  // The tables must match the output size. They do not record the grid they were built for, so the
  // caller has to build them from the dimensions of `a` and `b`.
  return luma && a && b && mask && width > 0 && height > 0 &&
         static_cast<int>(columns.index0.size()) == width &&
         static_cast<int>(rows.index0.size()) == height;
}

// Vertical blend of two horizontally resampled rows, then the line through the luma.
BLUR_VECTORIZE void ExpandRow(const float* __restrict a0, const float* __restrict a1,
                              const float* __restrict b0, const float* __restrict b1, float w0,
                              float w1, const uint8_t* __restrict luma,
                              uint8_t* __restrict mask, int width) {
  // Interpolating the line and not the mask is what keeps edges sharp: slope and offset vary
  // slowly, while luma comes in at full resolution. The mask must not share memory with the luma,
  // because both are __restrict.
  for (int x = 0; x < width; ++x) {
    const float slope = a0[x] * w0 + a1[x] * w1;
    const float offset = b0[x] * w0 + b1[x] * w1;
    float value = slope * static_cast<float>(luma[x]) + offset;
    value = value > 0.0f ? value : 0.0f;
    value = value < 255.0f ? value : 255.0f;
    mask[x] = static_cast<uint8_t>(static_cast<int>(value + 0.5f));
  }
}

BLUR_VECTORIZE void ResampleRowKernel(const float* __restrict source, const int* __restrict i0,
                                      const int* __restrict i1, const float* __restrict w0,
                                      const float* __restrict w1, float* __restrict out,
                                      int width) {
  for (int x = 0; x < width; ++x) out[x] = source[i0[x]] * w0[x] + source[i1[x]] * w1[x];
}

void ResampleRow(const float* source, const ResampleTable& columns, float* out, int width) {
  ResampleRowKernel(source, columns.index0.data(), columns.index1.data(), columns.weight0.data(),
                    columns.weight1.data(), out, width);
}

}  // namespace

// The plain form of the expansion: it interpolates both coefficients from four grid cells for each
// pixel, columns first and then rows, and needs no scratch. ExpandMaskCoefficients follows the
// same order of steps with the column work cached, so a change to the arithmetic belongs in both.
int ExpandMaskCoefficients_C(const uint8_t* luma, int luma_stride, const float* a,
                             const float* b, int coefficient_stride, const ResampleTable& columns,
                             const ResampleTable& rows, uint8_t* mask, int mask_stride, int width,
                             int height) {
  if (!ValidExpand(luma, a, b, columns, rows, mask, width, height)) return -1;
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t r0 = static_cast<ptrdiff_t>(rows.index0[y]) * coefficient_stride;
    const ptrdiff_t r1 = static_cast<ptrdiff_t>(rows.index1[y]) * coefficient_stride;
    const float wy0 = rows.weight0[y];
    const float wy1 = rows.weight1[y];
    for (int x = 0; x < width; ++x) {
      const int c0 = columns.index0[x];
      const int c1 = columns.index1[x];
      const float wx0 = columns.weight0[x];
      const float wx1 = columns.weight1[x];
      const float a_top = a[r0 + c0] * wx0 + a[r0 + c1] * wx1;
      const float a_bottom = a[r1 + c0] * wx0 + a[r1 + c1] * wx1;
      const float b_top = b[r0 + c0] * wx0 + b[r0 + c1] * wx1;
      const float b_bottom = b[r1 + c0] * wx0 + b[r1 + c1] * wx1;
      mask[static_cast<ptrdiff_t>(y) * mask_stride + x] =
          MaskValue(a_top * wy0 + a_bottom * wy1, b_top * wy0 + b_bottom * wy1,
                    luma[static_cast<ptrdiff_t>(y) * luma_stride + x]);
    }
  }
  return 0;
}

int ExpandMaskCoefficients(const uint8_t* luma, int luma_stride, const float* a, const float* b,
                           int coefficient_stride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int mask_stride, int width,
                           int height, ExpandScratch* scratch) {
  if (!ValidExpand(luma, a, b, columns, rows, mask, width, height) || !scratch) return -1;
  scratch->Resize(width);
  // Rows of the grid resampled to full width, kept while consecutive output rows share them.
  float* a0 = scratch->row(0);
  float* a1 = scratch->row(1);
  float* b0 = scratch->row(2);
  float* b1 = scratch->row(3);
  // No grid row has index -1, so the first output row fills the cache afresh and nothing left in
  // the scratch by an earlier call is used.
  int cached0 = -1;
  int cached1 = -1;
  for (int y = 0; y < height; ++y) {
    const int r0 = rows.index0[y];
    const int r1 = rows.index1[y];
    if (r0 != cached0 || r1 != cached1) {
      // Moving down one grid row makes the old lower row the new upper one, so swapping pointers
      // saves resampling it. From 4 rows to 8, output rows 0 to 2 use grid rows (0, 1); row 3
      // needs (1, 2), keeps 1 and computes 2.
      if (r0 == cached1) {
        std::swap(a0, a1);
        std::swap(b0, b1);
      } else {
        ResampleRow(a + static_cast<ptrdiff_t>(r0) * coefficient_stride, columns, a0, width);
        ResampleRow(b + static_cast<ptrdiff_t>(r0) * coefficient_stride, columns, b0, width);
      }
      ResampleRow(a + static_cast<ptrdiff_t>(r1) * coefficient_stride, columns, a1, width);
      ResampleRow(b + static_cast<ptrdiff_t>(r1) * coefficient_stride, columns, b1, width);
      cached0 = r0;
      cached1 = r1;
    }
    // Runs for each output row even when the grid rows are unchanged, since the vertical weights
    // and the luma differ.
    ExpandRow(a0, a1, b0, b1, rows.weight0[y], rows.weight1[y],
              luma + static_cast<ptrdiff_t>(y) * luma_stride,
              mask + static_cast<ptrdiff_t>(y) * mask_stride, width);
  }
  return 0;
}

}  // namespace effects
