/*
 * Turns a model's coarse foreground probability into an 8-bit mask that follows the picture's
 * edges. I420 frames become float RGB for the model. Its output can be blended with the previous
 * result, and a guided filter then fits lines a * Y + b to the coarse mask. Expanding resamples
 * those lines to full size and applies them to the full-size luma, and the mask can finally be
 * halved to chroma size. A GuidedFilterScratch must be resized to the coarse size before the
 * filter runs, while an ExpandScratch is sized by the expansion itself. The int functions return
 * -1 for bad arguments before writing anything.
 */
#include "effects/planes/mask_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/i420.h"
#include "effects/planes/blend.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/target_clones.h"

namespace effects {

namespace {

// The result is 1 at p = 0.5 and falls evenly on both sides: about 0.66 at 0.25 or 0.75 and about
// 0.00004 at 0 or 1.
inline float Uncertainty(float p) {
  // Polynomial fit of the squared binary entropy in (p - 0.5)^2.
  const float t = p - 0.5f;
  const float x = t * t;
  const float fit =
      x * (5.68842f + x * (-0.748699f + x * (-57.8051f + x * (291.309f + x * -624.717f))));
  // The clamp keeps the result in [0, 1] where the fit strays, which matters for MaskUncertainty
  // since it passes p on unclamped.
  return 1.0f - std::min(1.0f, std::max(0.0f, fit));
}

// out is input and output: it holds the previous smoothed row and is overwritten with the new one.
// The past's share is ratio times the uncertainty, so a confident new value replaces it almost at
// once. With ratio 0.5, p = 0.5 and a past of 0.7 the result is 0.5 + 0.2 * 0.5 = 0.6, while p = 1
// gives practically 1.
BLUR_CLONES void SmoothRow(const float* in, float* out, float ratio, int width) {
  for (int x = 0; x < width; ++x) {
    const float p = std::min(1.0f, std::max(0.0f, in[x]));
    out[x] = p + (out[x] - p) * (ratio * Uncertainty(p));
  }
}

// SmoothRow with the past's share also scaled by how still the pixel's luma is. The rows must not
// overlap, as __restrict promises the compiler.
BLUR_CLONES void SmoothMovingRow(const float* __restrict in, const uint8_t* __restrict luma,
                                 const uint8_t* __restrict previous, float* __restrict out,
                                 float ratio, float still, float spanInverse, int width) {
  for (int x = 0; x < width; ++x) {
    const float p = std::min(1.0f, std::max(0.0f, in[x]));
    const float change = static_cast<float>(std::abs(luma[x] - previous[x]));
    // Stillness is 1 up to a change of `still` levels and falls to 0 at the moving level. With
    // levels 4 and 12, spanInverse is 1/8 and a change of 8 gives 0.5.
    const float stillness = 1.0f - std::min(1.0f, std::max(0.0f, (change - still) * spanInverse));
    out[x] = p + (out[x] - p) * (ratio * Uncertainty(p) * stillness);
  }
}

}  // namespace

float MaskUncertainty(float p) { return Uncertainty(p); }

// smoothed must hold the previous call's result on entry, so the caller has to fill it before the
// first frame. Strides count floats, not bytes. With ratio 0 the past has no weight and finite
// input is just clamped to [0, 1].
int SmoothMaskTemporal(const float* probability, int probabilityStride, float* smoothed,
                       int smoothedStride, int width, int height, float ratio) {
  if (!probability || !smoothed || width <= 0 || height <= 0 || ratio < 0.0f || ratio > 1.0f) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    // Widening y before the multiplication keeps the row offset from overflowing int on large
    // planes.
    SmoothRow(probability + static_cast<ptrdiff_t>(y) * probabilityStride,
              smoothed + static_cast<ptrdiff_t>(y) * smoothedStride, ratio, width);
  }
  return 0;
}

// previousLuma is only read, so it is up to the caller to keep the luma that belongs to the
// smoothed plane for the next call.
int SmoothMaskTemporalWithMotion(const float* probability, int probabilityStride,
                                 const uint8_t* luma, int lumaStride, const uint8_t* previousLuma,
                                 int previousStride, float* smoothed, int smoothedStride, int width,
                                 int height, float ratio, float stillLevels, float movingLevels) {
  // The negated comparison refuses equal levels and NaN as well as reversed ones, so the span
  // inverted below is positive.
  if (!probability || !luma || !previousLuma || !smoothed || width <= 0 || height <= 0 ||
      ratio < 0.0f || ratio > 1.0f || !(movingLevels > stillLevels)) {
    return -1;
  }
  const float spanInverse = 1.0f / (movingLevels - stillLevels);
  for (int y = 0; y < height; ++y) {
    SmoothMovingRow(probability + static_cast<ptrdiff_t>(y) * probabilityStride,
                    luma + static_cast<ptrdiff_t>(y) * lumaStride,
                    previousLuma + static_cast<ptrdiff_t>(y) * previousStride,
                    smoothed + static_cast<ptrdiff_t>(y) * smoothedStride, ratio, stillLevels,
                    spanInverse, width);
  }
  return 0;
}

void GuidedFilterScratch::Resize(int width, int height) {
  // At an unchanged size the old contents stay, so users must write each plane before reading it.
  // A changed size may move the storage, which makes pointers taken earlier stale.
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // The extra plane's worth holds the row sums of the box filter.
  planes_.assign(static_cast<size_t>(width) * height * (kPlanes + 1) + width + height, 0.0f);
}

namespace {

// Luma in [0, 1], its square and its product with the mask, for one row.
BLUR_CLONES void GuideProducts(const uint8_t* __restrict guide, const float* __restrict mask,
                               float* __restrict luma, float* __restrict luma2,
                               float* __restrict cross, int count) {
  for (int x = 0; x < count; ++x) {
    // Scaling to [0, 1] fixes the unit of settings.epsilon: it is added to a variance of unit
    // luma. On levels of 0 to 255 the variance would be 65025 times larger and the same epsilon
    // would hardly count.
    const float i = guide[x] * (1.0f / 255.0f);
    luma[x] = i;
    luma2[x] = i * i;
    cross[x] = i * mask[x];
  }
}

// Per-window line: a = cov / (var + eps), b = mean_p - a * mean_I.
BLUR_CLONES void WindowLines(const float* __restrict meanLuma, const float* __restrict meanMask,
                             const float* __restrict meanLuma2, const float* __restrict meanCross,
                             float epsilon, float* __restrict lineA, float* __restrict lineB,
                             int count) {
  for (int k = 0; k < count; ++k) {
    const float variance = meanLuma2[k] - meanLuma[k] * meanLuma[k];
    const float covariance = meanCross[k] - meanLuma[k] * meanMask[k];
    // In a flat window rounding can leave the variance slightly below 0, so it is clamped, and the
    // positive epsilon keeps the divisor above 0. There the covariance is near 0 too, so the line
    // becomes slope 0 with the window's mean mask as offset.
    const float slope = covariance / ((variance > 0.0f ? variance : 0.0f) + epsilon);
    lineA[k] = slope;
    lineB[k] = meanMask[k] - slope * meanLuma[k];
  }
}

// Rescales a line in place so that it takes luma levels and yields mask levels. The slope needs no
// factor of 255, since the one from Y / 255 cancels the one from the mask's scale. With a ramp
// from 0.25 to 0.75, a = 1 and b = 0 become 2 and -127.5, and Y = 255 gives 382.5, the same as (1
// - 0.25) / 0.5 * 255.
BLUR_CLONES void FoldRamp(float* __restrict a, float* __restrict b, float slopeScale, float low,
                          float offsetScale, int count) {
  for (int x = 0; x < count; ++x) {
    a[x] *= slopeScale;
    b[x] = (b[x] - low) * offsetScale;
  }
}

}  // namespace

// Writes one line per coarse pixel to a and b, for ExpandMaskCoefficients to apply to the
// full-size luma. The values are not clamped here, because clamping before the resampling would
// bend the lines; the expansion clamps the final pixel.
int GuidedMaskCoefficients(const uint8_t* guide, int guideStride, const float* mask, int maskStride,
                           float* a, int aStride, float* b, int bStride, int width, int height,
                           const GuidedFilterSettings& settings, GuidedFilterScratch* scratch) {
  // The scratch is checked rather than resized, so Resize(width, height) has to come first. A
  // radius of 0 is accepted, but epsilon must be positive and the ramp must have some width.
  if (!guide || !mask || !a || !b || !scratch || width <= 0 || height <= 0 ||
      scratch->width() != width || scratch->height() != height || settings.radius < 0 ||
      !(settings.epsilon > 0.0f) || !(settings.rampHigh > settings.rampLow)) {
    return -1;
  }
  const int n = width;
  float* luma = scratch->plane(0);
  float* luma2 = scratch->plane(1);
  float* cross = scratch->plane(2);
  float* meanLuma = scratch->plane(3);
  float* meanMask = scratch->plane(4);
  float* meanLuma2 = scratch->plane(5);
  float* meanCross = scratch->plane(6);
  // The four means and the two line averages run one after another, so they can share this working
  // space.
  float* box = scratch->plane(7);  // and beyond: box filter scratch
  for (int y = 0; y < height; ++y) {
    const uint8_t* g = guide + static_cast<ptrdiff_t>(y) * guideStride;
    const float* p = mask + static_cast<ptrdiff_t>(y) * maskStride;
    GuideProducts(g, p, luma + y * n, luma2 + y * n, cross + y * n, width);
  }
  const int r = settings.radius;
  BoxMeanPlane(luma, n, meanLuma, n, width, height, r, box);
  BoxMeanPlane(mask, maskStride, meanMask, n, width, height, r, box);
  BoxMeanPlane(luma2, n, meanLuma2, n, width, height, r, box);
  BoxMeanPlane(cross, n, meanCross, n, width, height, r, box);
  // Per-window line: a = cov / (var + eps), b = mean_p - a * mean_I (reusing planes 0 and 1).
  float* lineA = luma;
  // Planes 0 and 1 are free once their means are taken. WindowLines reads planes 3 to 6 only, so
  // its __restrict outputs do not overlap its inputs; moving this above the means would destroy
  // their source.
  float* lineB = luma2;
  WindowLines(meanLuma, meanMask, meanLuma2, meanCross, settings.epsilon, lineA, lineB,
              width * height);
  // A pixel lies in many windows, each with its own line, so the lines are averaged over the same
  // radius.
  BoxMeanPlane(lineA, n, a, aStride, width, height, r, box);
  BoxMeanPlane(lineB, n, b, bStride, width, height, r, box);
  // Fold the ramp in: mask255 = (q - low) / (high - low) * 255 with q = A * Y / 255 + B.
  const float span = settings.rampHigh - settings.rampLow;
  const float slopeScale = 1.0f / span;
  const float offsetScale = 255.0f / span;
  for (int y = 0; y < height; ++y) {
    float* rowA = a + static_cast<ptrdiff_t>(y) * aStride;
    float* rowB = b + static_cast<ptrdiff_t>(y) * bStride;
    FoldRamp(rowA, rowB, slopeScale, settings.rampLow, offsetScale, width);
  }
  return 0;
}

namespace {

// Both comparisons are false for NaN in such a way that it becomes 0 rather than passing through.
inline float Unit(float value) {
  value = value > 0.0f ? value : 0.0f;
  return value < 1.0f ? value : 1.0f;
}

// Pairs converted a block at a time into planes of floats, which vectorises, then
// interleaved.
constexpr int kPairBlock = 64;

// Luma 16 maps to 0 and 235 to 1, and chroma 128 adds no colour. Both pixels of a pair share one
// chroma sample; planes 0 to 2 receive the first pixel's red, green and blue, planes 3 to 5 the
// second's.
BLUR_CLONES void ModelInputBlock(const uint8_t* __restrict luma, const uint8_t* __restrict u,
                                 const uint8_t* __restrict v,
                                 float (*__restrict planes)[kPairBlock], int pairs) {
  for (int i = 0; i < pairs; ++i) {
    const float cb = (u[i] - 128) * (1.0f / 255.0f);
    const float cr = (v[i] - 128) * (1.0f / 255.0f);
    const float luma0 = (luma[2 * i] - 16) * (1.164383f / 255.0f);
    const float luma1 = (luma[2 * i + 1] - 16) * (1.164383f / 255.0f);
    planes[0][i] = Unit(luma0 + 1.596027f * cr);
    planes[1][i] = Unit(luma0 - 0.391762f * cb - 0.812968f * cr);
    planes[2][i] = Unit(luma0 + 2.017232f * cb);
    planes[3][i] = Unit(luma1 + 1.596027f * cr);
    planes[4][i] = Unit(luma1 - 0.391762f * cb - 0.812968f * cr);
    planes[5][i] = Unit(luma1 + 2.017232f * cb);
  }
}

// Two pixels of a row per chroma sample, `pairs` of them.
void ModelInputPairs(const uint8_t* luma, const uint8_t* u, const uint8_t* v, float* out,
                     int pairs) {
  float planes[6][kPairBlock];
  for (int start = 0; start < pairs; start += kPairBlock) {
    // The last block may be short: 100 pairs are done as 64 and then 36. Only `count` entries of
    // each plane are valid for the interleaving below.
    const int count = std::min(kPairBlock, pairs - start);
    ModelInputBlock(luma + 2 * start, u + start, v + start, planes, count);
    float* block = out + 6 * static_cast<ptrdiff_t>(start);
    for (int i = 0; i < count; ++i) {
      for (int k = 0; k < 6; ++k) block[6 * i + k] = planes[k][i];
    }
  }
}

}  // namespace

int I420ToModelInput(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU, int srcStrideU,
                     const uint8_t* srcV, int srcStrideV, float* dstRgb, int width, int height) {
  return I420ToModelInputShifted(srcY, srcStrideY, srcU, srcStrideU, srcV, srcStrideV, dstRgb,
                                 width, height, 0, 0);
}

// Moves the picture right by dx and down by dy in a width x height output, dropping what passes
// the right and bottom edges. dstRgb is packed, 3 * width floats a row. With width 8 and dx 3,
// count is 5: two pairs and one odd pixel.
int I420ToModelInputShifted(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                            int srcStrideU, const uint8_t* srcV, int srcStrideV, float* dstRgb,
                            int width, int height, int dx, int dy) {
  if (!srcY || !srcU || !srcV || !dstRgb || width <= 0 || height <= 0 || dx < 0 || dx >= width ||
      dy < 0 || dy >= height) {
    return -1;
  }
  // Source pixels 0 .. count - 1 of a row land from cell dx on; the cells before repeat the
  // first of them, the rows before dy the first row.
  const int count = width - dx;
  const int pairs = count / 2;
  for (int y = 0; y < height; ++y) {
    // The chroma row follows from the source row, not from y, so an odd dy does not part the luma
    // from its chroma.
    const int from = std::max(y - dy, 0);
    const uint8_t* rowY = srcY + static_cast<ptrdiff_t>(from) * srcStrideY;
    const uint8_t* rowU = srcU + static_cast<ptrdiff_t>(from / 2) * srcStrideU;
    const uint8_t* rowV = srcV + static_cast<ptrdiff_t>(from / 2) * srcStrideV;
    float* out = dstRgb + static_cast<ptrdiff_t>(y) * width * 3;
    float* moved = out + 3 * dx;
    ModelInputPairs(rowY, rowU, rowV, moved, pairs);
    if (count % 2) {
      // The odd last pixel has its chroma sample to itself.
      float last[6];
      // A pair always reads two luma samples and writes six floats. Doubling the pixel and going
      // through `last` avoids reading past the source pixels and writing past the output row; only
      // the first three floats are kept.
      const uint8_t luma[2] = {rowY[count - 1], rowY[count - 1]};
      ModelInputPairs(luma, rowU + pairs, rowV + pairs, last, 1);
      std::copy(last, last + 3, moved + 3 * (count - 1));
    }
    // This runs after the conversion because it copies the row's first converted pixel.
    for (int x = 0; x < dx; ++x) std::copy(moved, moved + 3, out + 3 * x);
  }
  return 0;
}

// Holds four full-width rows, two each for a and b. The reserve leaves room for a segment per
// pixel, so adding segments need not allocate. The buffers that depend on the grid's width are
// sized in ExpandMask.
void ExpandScratch::Resize(int width) {
  if (width == width_) return;
  width_ = width;
  rows_.assign(static_cast<size_t>(width) * 4, 0.0f);
  segments_.clear();
  segments_.reserve(width);
}

namespace {

// Clamps before the conversion, since converting a float outside the integer's range is undefined.
// Adding 0.5 and truncating rounds halves up: 127.5 gives 128.
inline uint8_t MaskValue(float slope, float offset, uint8_t luma) {
  float value = slope * static_cast<float>(luma) + offset;
  value = value > 0.0f ? value : 0.0f;
  value = value < 255.0f ? value : 255.0f;
  return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
}

// Only the table sizes are compared with the output. The indices inside them are not checked, so a
// and b must cover every grid row and column the tables name.
bool ValidExpand(const uint8_t* luma, const float* a, const float* b, const ResampleTable& columns,
                 const ResampleTable& rows, const uint8_t* mask, int width, int height) {
  return luma && a && b && mask && width > 0 && height > 0 &&
         static_cast<int>(columns.index0.size()) == width &&
         static_cast<int>(rows.index0.size()) == height;
}

// Vertical blend of two horizontally resampled rows, then the line through the luma.
BLUR_CLONES void ExpandRow(const float* __restrict a0, const float* __restrict a1,
                           const float* __restrict b0, const float* __restrict b1, float w0,
                           float w1, const uint8_t* __restrict luma, uint8_t* __restrict mask,
                           int width) {
  for (int x = 0; x < width; ++x) {
    const float slope = a0[x] * w0 + a1[x] * w1;
    const float offset = b0[x] * w0 + b1[x] * w1;
    // The reference's clamp to [0, 255] and rounding, with the half added first: the same
    // value (adding 0.5 keeps the order), and no add after the clamp to hold vectorising back.
    float value = slope * static_cast<float>(luma[x]) + offset + 0.5f;
    // With the half already added, the limits are 0.5 and 255.5, which truncate to 0 and 255. A
    // line value of 254.7 arrives as 255.2 and gives 255; one of 300 is held at 255.5 and also
    // gives 255.
    value = std::max(0.5f, value);
    value = std::min(255.5f, value);
    mask[x] = static_cast<uint8_t>(static_cast<int>(value));
  }
}

// A line has its extremes at the ends of the luma range, so Y = 0 and Y = 255 are enough. For a =
// -1 and b = 200 the range is -55 to 200.
BLUR_CLONES void LineRanges(const float* __restrict a, const float* __restrict b,
                            float* __restrict low, float* __restrict high, int count) {
  for (int c = 0; c < count; ++c) {
    const float atWhite = a[c] * 255.0f + b[c];
    low[c] = b[c] < atWhite ? b[c] : atWhite;
    high[c] = b[c] < atWhite ? atWhite : b[c];
  }
}

// kMixed is the cautious answer: a range of up to 0.1 is mixed although its pixels round to 0.
// That costs time but not correctness, whereas a wrong kZero or kFull would change the mask.
inline ExpandScratch::State StateOfRange(float low, float high) {
  if (high <= -0.25f) return ExpandScratch::kZero;
  if (low >= 255.25f) return ExpandScratch::kFull;
  return ExpandScratch::kMixed;
}

// states[c] for the cell between columns c and c + 1 of the rows above and below (the last
// column's entry is left for SingleColumnState).
BLUR_CLONES void CellStates(const float* __restrict low0, const float* __restrict high0,
                            const float* __restrict low1, const float* __restrict high1,
                            uint8_t* __restrict states, int count) {
  for (int c = 0; c + 1 < count; ++c) {
    const float l0 = low0[c] < low0[c + 1] ? low0[c] : low0[c + 1];
    const float l1 = low1[c] < low1[c + 1] ? low1[c] : low1[c + 1];
    const float h0 = high0[c] > high0[c + 1] ? high0[c] : high0[c + 1];
    const float h1 = high1[c] > high1[c + 1] ? high1[c] : high1[c + 1];
    const float low = l0 < l1 ? l0 : l1;
    const float high = h0 > h1 ? h0 : h1;
    // These limits must stay equal to those in StateOfRange, or cells and single columns would be
    // judged differently.
    states[c] = high <= -0.25f ? ExpandScratch::kZero
                               : (low >= 255.25f ? ExpandScratch::kFull : ExpandScratch::kMixed);
  }
}

ExpandScratch::State SingleColumnState(const float* low, const float* high, int top, int bottom,
                                       int column) {
  return StateOfRange(std::min(low[top + column], low[bottom + column]),
                      std::max(high[top + column], high[bottom + column]));
}

// The indices are absolute positions in the grid row, while i0, i1, the weights and out all start
// at the segment's first pixel.
BLUR_CLONES void ResampleRowKernel(const float* __restrict source, const int* __restrict i0,
                                   const int* __restrict i1, const float* __restrict w0,
                                   const float* __restrict w1, float* __restrict out, int width) {
  for (int x = 0; x < width; ++x) out[x] = source[i0[x]] * w0[x] + source[i1[x]] * w1[x];
}

}  // namespace

// Works out each pixel on its own, with no state between rows. It blends across columns first and
// then down the rows, as ExpandMask does; another order could round differently and break the
// match between the two.
int ExpandMaskCoefficients_C(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                             int coefficientStride, const ResampleTable& columns,
                             const ResampleTable& rows, uint8_t* mask, int maskStride, int width,
                             int height) {
  if (!ValidExpand(luma, a, b, columns, rows, mask, width, height)) return -1;
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t r0 = static_cast<ptrdiff_t>(rows.index0[y]) * coefficientStride;
    const ptrdiff_t r1 = static_cast<ptrdiff_t>(rows.index1[y]) * coefficientStride;
    const float wy0 = rows.weight0[y];
    const float wy1 = rows.weight1[y];
    for (int x = 0; x < width; ++x) {
      const int c0 = columns.index0[x];
      const int c1 = columns.index1[x];
      const float wx0 = columns.weight0[x];
      const float wx1 = columns.weight1[x];
      const float aTop = a[r0 + c0] * wx0 + a[r0 + c1] * wx1;
      const float aBottom = a[r1 + c0] * wx0 + a[r1 + c1] * wx1;
      const float bTop = b[r0 + c0] * wx0 + b[r0 + c1] * wx1;
      const float bBottom = b[r1 + c0] * wx0 + b[r1 + c1] * wx1;
      mask[static_cast<ptrdiff_t>(y) * maskStride + x] =
          MaskValue(aTop * wy0 + aBottom * wy1, bTop * wy0 + bBottom * wy1,
                    luma[static_cast<ptrdiff_t>(y) * lumaStride + x]);
    }
  }
  return 0;
}

namespace {

// The kinds of a frame row's chunks from the segments of the part of it from `left` on (0
// elsewhere): a chunk inside a run of 0 or 255 is told so, any other is left unknown.
void ChunkKindsOfSegments(const std::vector<ExpandScratch::Segment>& segments, int left, int width,
                          int frameWidth, uint8_t* kinds) {
  const int chunks = MaskChunksOf(frameWidth);
  std::memset(kinds, kMaskChunkUnknown, chunks);
  // The chunks wholly inside [begin, end) of the frame row, the short last one among them.
  auto fill = [&](int begin, int end, uint8_t kind) {
    // The start rounds up and the end down, so a chunk only partly covered stays unknown. If
    // chunks were 16 pixels, the run [10, 50) would mark chunks 1 and 2. A run reaching the
    // frame's end takes the short last chunk too.
    const int first = (begin + kMaskChunk - 1) / kMaskChunk;
    const int last = end == frameWidth ? chunks : end / kMaskChunk;
    // A run inside a single chunk can give last < first, which as a memset length would turn into
    // a huge size.
    if (last > first) std::memset(kinds + first, kind, last - first);
  };
  // Pixels beside the mask count as clear. A chunk across the mask's edge stays unknown even if
  // the segment next to it is clear, as each fill is judged alone.
  fill(0, left, kMaskChunkClear);
  fill(left + width, frameWidth, kMaskChunkClear);
  for (const ExpandScratch::Segment& segment : segments) {
    if (segment.state == ExpandScratch::kMixed) continue;
    fill(left + segment.begin, left + segment.end,
         segment.state == ExpandScratch::kFull ? kMaskChunkOpaque : kMaskChunkClear);
  }
}

// Does the costly work once per pair of grid rows: it classes the cells, joins them into segments
// and resamples the mixed ones. Each output row of that pair then only blends vertically in mixed
// segments and fills the others with 0 or 255.
int ExpandMask(const uint8_t* luma, int lumaStride, const float* a, const float* b,
               int coefficientStride, const ResampleTable& columns, const ResampleTable& rows,
               uint8_t* mask, int maskStride, const MaskChunkRows& chunks, int width, int height,
               ExpandScratch* scratch) {
  if (!ValidExpand(luma, a, b, columns, rows, mask, width, height) || !scratch) return -1;
  if (chunks.kinds && (chunks.left < 0 || chunks.frameWidth < chunks.left + width)) {
    return -1;
  }
  const int chunkCount = MaskChunksOf(chunks.frameWidth);
  scratch->Resize(width);
  // Rows of the grid resampled to full width where needed, kept while consecutive output rows
  // share them.
  float* a0 = scratch->row(0);
  float* a1 = scratch->row(1);
  float* b0 = scratch->row(2);
  float* b1 = scratch->row(3);
  std::vector<ExpandScratch::Segment>& segments = scratch->segments();
  // A cell whose four corner lines a * Y + b stay below 0 (or above 255) for Y from 0 to 255
  // gives 0 (255) at every pixel: the bilinear line is a convex mix of the corner lines. The
  // quarter-level margins cover float rounding, so the result is the reference's. The states
  // of a grid row pair's cells are found at once, column c's cell spanning c and c + 1.
  const int gridWidth = columns.index1.empty() ? 0 : columns.index1.back() + 1;
  std::vector<float>& lineLow = scratch->line_low();
  std::vector<float>& lineHigh = scratch->line_high();
  std::vector<uint8_t>& states = scratch->states();
  lineLow.resize(2 * static_cast<size_t>(gridWidth));
  lineHigh.resize(2 * static_cast<size_t>(gridWidth));
  states.resize(gridWidth);
  int ranged[2] = {-1, -1};  // grid row whose ranges each half holds
  auto rangesOf = [&](int r) {
    // Even grid rows use the first half and odd ones the second, so a pair must be one row twice
    // or two neighbours; two different rows of equal parity would overwrite each other. Going from
    // rows 4 and 5 to 5 and 6 computes only row 6, in place of row 4.
    const int half = r % 2;
    if (ranged[half] != r) {
      LineRanges(a + static_cast<ptrdiff_t>(r) * coefficientStride,
                 b + static_cast<ptrdiff_t>(r) * coefficientStride,
                 lineLow.data() + half * gridWidth, lineHigh.data() + half * gridWidth, gridWidth);
      ranged[half] = r;
    }
    return half * gridWidth;
  };
  const int* i0 = columns.index0.data();
  const int* i1 = columns.index1.data();
  const float* w0 = columns.weight0.data();
  const float* w1 = columns.weight1.data();
  ResampledRowPair held;
  for (int y = 0; y < height; ++y) {
    const int r0 = rows.index0[y];
    const int r1 = rows.index1[y];
    // While the pair is unchanged, the segments and the resampled rows stay valid and only the
    // vertical weights differ.
    const bool changed = held.Advance(rows, y) != ResampledRowPair::kSame;
    if (changed) {
      segments.clear();
      const int top = rangesOf(r0);
      const int bottom = rangesOf(r1);
      CellStates(lineLow.data() + top, lineHigh.data() + top, lineLow.data() + bottom,
                 lineHigh.data() + bottom, states.data(), gridWidth);
      // runs holds boundaries, so there is one run fewer than entries. Writing the test as run + 1
      // also copes with an empty table, where size() - 1 would wrap.
      for (size_t run = 0; run + 1 < columns.runs.size(); ++run) {
        const int x = columns.runs[run];
        const int end = columns.runs[run + 1];
        // A run's cells are i0 and i0 + 1, or the last column alone.
        const ExpandScratch::State state =
            i1[x] != i0[x] ? static_cast<ExpandScratch::State>(states[i0[x]])
                           : SingleColumnState(lineLow.data(), lineHigh.data(), top, bottom, i0[x]);
        // Joining equal neighbours does more than save calls: a chunk lying across two clear runs
        // can be reported clear only if they form one segment.
        if (!segments.empty() && segments.back().state == state) {
          segments.back().end = end;
        } else {
          segments.push_back({x, end, state});
        }
      }
      const float* rowA0 = a + static_cast<ptrdiff_t>(r0) * coefficientStride;
      const float* rowA1 = a + static_cast<ptrdiff_t>(r1) * coefficientStride;
      const float* rowB0 = b + static_cast<ptrdiff_t>(r0) * coefficientStride;
      const float* rowB1 = b + static_cast<ptrdiff_t>(r1) * coefficientStride;
      for (const ExpandScratch::Segment& segment : segments) {
        // The skipped parts of a0 to b1 keep values from earlier pairs. Nothing reads them,
        // because the output loop goes by the same segments.
        if (segment.state != ExpandScratch::kMixed) continue;
        const int x = segment.begin;
        const int count = segment.end - segment.begin;
        ResampleRowKernel(rowA0, i0 + x, i1 + x, w0 + x, w1 + x, a0 + x, count);
        ResampleRowKernel(rowA1, i0 + x, i1 + x, w0 + x, w1 + x, a1 + x, count);
        ResampleRowKernel(rowB0, i0 + x, i1 + x, w0 + x, w1 + x, b0 + x, count);
        ResampleRowKernel(rowB1, i0 + x, i1 + x, w0 + x, w1 + x, b1 + x, count);
      }
    }
    const uint8_t* lumaRow = luma + static_cast<ptrdiff_t>(y) * lumaStride;
    uint8_t* maskRow = mask + static_cast<ptrdiff_t>(y) * maskStride;
    for (const ExpandScratch::Segment& segment : segments) {
      const int x = segment.begin;
      const int count = segment.end - segment.begin;
      if (segment.state == ExpandScratch::kMixed) {
        ExpandRow(a0 + x, a1 + x, b0 + x, b1 + x, rows.weight0[y], rows.weight1[y], lumaRow + x,
                  maskRow + x, count);
      } else {
        std::memset(maskRow + x, segment.state == ExpandScratch::kFull ? 255 : 0, count);
      }
    }
    if (chunks.kinds) {
      uint8_t* kinds = chunks.kinds + static_cast<ptrdiff_t>(y) * chunkCount;
      if (changed) {
        ChunkKindsOfSegments(segments, chunks.left, width, chunks.frameWidth, kinds);
      } else {
        // Equal segments give equal kinds, so the row above is copied. Row 0 has to take the other
        // branch, as no row precedes it.
        std::memcpy(kinds, kinds - chunkCount, chunkCount);
      }
    }
  }
  return 0;
}

}  // namespace

int ExpandMaskCoefficients(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                           int coefficientStride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int maskStride, int width,
                           int height, ExpandScratch* scratch) {
  return ExpandMask(luma, lumaStride, a, b, coefficientStride, columns, rows, mask, maskStride,
                    MaskChunkRows(), width, height, scratch);
}

int ExpandMaskCoefficients(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                           int coefficientStride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int maskStride,
                           const MaskChunkRows& chunks, int width, int height,
                           ExpandScratch* scratch) {
  // ExpandMask takes null kinds to mean that no chunks are wanted, so a caller of this overload
  // would get a mask but no kinds; that is refused instead.
  if (!chunks.kinds) return -1;
  return ExpandMask(luma, lumaStride, a, b, coefficientStride, columns, rows, mask, maskStride,
                    chunks, width, height, scratch);
}

namespace {

BLUR_CLONES void MaskPairs(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                           uint8_t* __restrict out, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint16_t upper;
    uint16_t lower;
    // Two neighbouring pixels are loaded as one 16-bit value; memcpy allows any alignment. Both
    // bytes are added, so byte order does not matter. The sum is at most 1022, which gives 255,
    // and a block of 255, 0, 0, 0 gives 257 >> 2 = 64.
    std::memcpy(&upper, top + 2 * i, sizeof(upper));
    std::memcpy(&lower, bottom + 2 * i, sizeof(lower));
    out[i] = static_cast<uint8_t>(
        ((upper & 255) + (upper >> 8) + (lower & 255) + (lower >> 8) + 2) >> 2);
  }
}

}  // namespace

// Averages the pixels of each 2x2 block that exist, 4, 2 or 1 of them, with halves rounded up. At
// odd sizes the edge blocks are thus not darkened by absent pixels.
int DownsampleMask2x2_C(const uint8_t* mask, int maskStride, int width, int height, uint8_t* dst,
                        int dstStride) {
  if (!mask || !dst || width <= 0 || height <= 0) return -1;
  for (int oy = 0; oy < ChromaHeight(height); ++oy) {
    for (int ox = 0; ox < ChromaWidth(width); ++ox) {
      int sum = 0;
      int count = 0;
      for (int y = 2 * oy; y < std::min(height, 2 * oy + 2); ++y) {
        for (int x = 2 * ox; x < std::min(width, 2 * ox + 2); ++x) {
          sum += mask[static_cast<ptrdiff_t>(y) * maskStride + x];
          ++count;
        }
      }
      dst[static_cast<ptrdiff_t>(oy) * dstStride + ox] =
          static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
  return 0;
}

int DownsampleMask2x2(const uint8_t* mask, int maskStride, int width, int height, uint8_t* dst,
                      int dstStride) {
  if (!mask || !dst || width <= 0 || height <= 0) return -1;
  const int outWidth = ChromaWidth(width);
  const int outHeight = ChromaHeight(height);
  const int pairs = width / 2;
  for (int oy = 0; oy < outHeight; ++oy) {
    const uint8_t* top = mask + static_cast<ptrdiff_t>(2 * oy) * maskStride;
    const bool hasBottom = 2 * oy + 1 < height;
    // Counting the top row twice equals the reference's mean of two: for 10 and 13, (46 + 2) >> 2
    // and (23 + 1) / 2 are both 12.
    const uint8_t* bottom = hasBottom ? top + maskStride : top;
    uint8_t* out = dst + static_cast<ptrdiff_t>(oy) * dstStride;
    MaskPairs(top, bottom, out, pairs);  // a missing bottom row counts the top one twice
    // An odd width leaves one column without a partner, averaged over its two rows. In the corner
    // of a plane odd both ways, top and bottom are the same pixel and (2v + 1) >> 1 returns v.
    if (pairs < outWidth) {
      out[pairs] = static_cast<uint8_t>((top[2 * pairs] + bottom[2 * pairs] + 1) >> 1);
    }
  }
  return 0;
}
}  // namespace effects
