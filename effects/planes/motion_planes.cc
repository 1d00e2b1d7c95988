#include "effects/planes/motion_planes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "effects/planes/target_clones.h"

namespace effects {

namespace {

// Gauss-Newton steps: the first finds most of a motion of a cell or two, the others the rest.
constexpr int kSteps = 3;
// Cells along each side left out, beyond the motion found so far: their neighbours in the
// other plane may lie outside it.
constexpr int kMargin = 2;
// The smaller eigenvalue of the mean gradient product (levels squared a cell) below which a
// plane is too flat to tell a motion in that direction.
constexpr double kMinimumTexture = 0.5;
// A translation larger than this many cells a frame is not followed: a step of the model
// would blur the history more than it helps, and the motion gate lets such frames go anyway.
constexpr float kMaximumShift = 4.0f;
// From the second step on, cells whose difference after the motion stays beyond this many
// levels are left out: they belong to something moving on its own, like a person in front of
// a panning room.
constexpr float kOutlierLevels = 12.0f;
// Every this many rows enter the sums: a plane of the model's size holds far more texture
// than a translation needs.
constexpr int kRowStep = 2;
// A step this small (in cells) ends the search: a still picture costs one step.
constexpr float kConverged = 0.01f;
// The widest plane followed (the widest model is 256 cells), and the sums a column keeps.
constexpr int kMaxWidth = 1024;
constexpr int kSums = 6;

// Sampling a plane at (x - dx, y - dy) with the same fractional weights everywhere.
struct Offset {
  int whole;
  float fraction;
};
Offset Split(float shift) {
  const float floor = std::floor(-shift);
  return {static_cast<int>(floor), -shift - floor};
}

template <typename T>
T FromFloat(float value);
template <>
float FromFloat<float>(float value) {
  return value;
}
template <>
uint8_t FromFloat<uint8_t>(float value) {
  return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, value)) + 0.5f);
}

template <typename T>
BLUR_CLONES void ShiftRowInterior(const T* __restrict r0, const T* __restrict r1, float w00,
                                  float w01, float w10, float w11, T* __restrict out, int count) {
  for (int x = 0; x < count; ++x) {
    out[x] = FromFloat<T>(r0[x] * w00 + r0[x + 1] * w01 + r1[x] * w10 + r1[x + 1] * w11);
  }
}

template <typename T>
int ShiftPlaneT(const T* src, int srcStride, T* dst, int dstStride, int width, int height, float dx,
                float dy) {
  if (!src || !dst || src == dst || width <= 0 || height <= 0 || !std::isfinite(dx) ||
      !std::isfinite(dy) || std::fabs(dx) > width || std::fabs(dy) > height) {
    return -1;
  }
  const Offset ox = Split(dx);
  const Offset oy = Split(dy);
  const float wx1 = ox.fraction;
  const float wx0 = 1.0f - wx1;
  const float wy1 = oy.fraction;
  const float wy0 = 1.0f - wy1;
  // Output columns whose two neighbours both lie in the plane; the others are clamped.
  const int first = std::min(width, std::max(0, -ox.whole));
  const int last = std::max(first, std::min(width, width - 1 - ox.whole));
  for (int y = 0; y < height; ++y) {
    const int y0 = std::min(std::max(y + oy.whole, 0), height - 1);
    const int y1 = std::min(std::max(y + oy.whole + 1, 0), height - 1);
    const T* r0 = src + static_cast<ptrdiff_t>(y0) * srcStride;
    const T* r1 = src + static_cast<ptrdiff_t>(y1) * srcStride;
    T* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
    auto clamped = [&](int x) {
      const int c0 = std::min(std::max(x + ox.whole, 0), width - 1);
      const int c1 = std::min(std::max(x + ox.whole + 1, 0), width - 1);
      const float top = r0[c0] * wx0 + r0[c1] * wx1;
      const float bottom = r1[c0] * wx0 + r1[c1] * wx1;
      out[x] = FromFloat<T>(top * wy0 + bottom * wy1);
    };
    for (int x = 0; x < first; ++x) clamped(x);
    ShiftRowInterior(r0 + first + ox.whole, r1 + first + ox.whole, wx0 * wy0, wx1 * wy0, wx0 * wy1,
                     wx1 * wy1, out + first, last - first);
    for (int x = last; x < width; ++x) clamped(x);
  }
  return 0;
}

// One row's terms of the normal equations, added to the column sums: the gradient products
// of `current` and their products with the difference from `previous` moved by the motion so
// far (p0 points at the row and column the first of each cell's four neighbours lies in).
BLUR_CLONES void ShiftSumsRow(const uint8_t* __restrict c, int cStride,
                              const uint8_t* __restrict p0, int pStride,
                              const float* __restrict weights, float outlier,
                              float (*__restrict sums)[kMaxWidth], int count) {
  const uint8_t* __restrict p1 = p0 + pStride;
  const uint8_t* __restrict up = c - cStride;
  const uint8_t* __restrict down = c + cStride;
  const float w00 = weights[0], w01 = weights[1], w10 = weights[2], w11 = weights[3];
  float* __restrict xx = sums[0];
  float* __restrict xy = sums[1];
  float* __restrict yy = sums[2];
  float* __restrict ex = sums[3];
  float* __restrict ey = sums[4];
  float* __restrict used = sums[5];
  for (int x = 0; x < count; ++x) {
    const float warped = p0[x] * w00 + p0[x + 1] * w01 + p1[x] * w10 + p1[x + 1] * w11;
    const float error = warped - static_cast<float>(c[x]);
    const float keep = std::fabs(error) <= outlier ? 1.0f : 0.0f;
    const float gx = 0.5f * keep * static_cast<float>(c[x + 1] - c[x - 1]);
    const float gy = 0.5f * keep * static_cast<float>(down[x] - up[x]);
    xx[x] += gx * gx;
    xy[x] += gx * gy;
    yy[x] += gy * gy;
    ex[x] += gx * error;
    ey[x] += gy * error;
    used[x] += keep;
  }
}

// The Gauss-Newton step from the sums of the normal equations; false when the cells hold too
// little texture to tell.
bool SolveStep(const double (&total)[kSums], float* stepX, float* stepY) {
  const double gxx = total[0], gxy = total[1], gyy = total[2], bx = total[3], by = total[4];
  const double cells = total[5];
  if (cells < 1.0) return false;
  // Smaller eigenvalue of the mean 2x2 gradient product.
  const double a = gxx / cells, b = gxy / cells, d = gyy / cells;
  const double smaller = 0.5 * (a + d) - std::sqrt(0.25 * (a - d) * (a - d) + b * b);
  if (smaller < kMinimumTexture) return false;
  const double determinant = gxx * gyy - gxy * gxy;
  *stepX = static_cast<float>((gyy * bx - gxy * by) / determinant);
  *stepY = static_cast<float>((gxx * by - gxy * bx) / determinant);
  return true;
}

}  // namespace

int EstimateShift(const uint8_t* previous, int previousStride, const uint8_t* current,
                  int currentStride, int width, int height, float* dx, float* dy) {
  if (!previous || !current || !dx || !dy || width <= 0 || height <= 0) return -1;
  *dx = 0.0f;
  *dy = 0.0f;
  if (width > kMaxWidth) return 0;
  // Sums per column, added up at the end, so that the rows' loops vectorise.
  float sums[kSums][kMaxWidth];
  float sx = 0.0f;
  float sy = 0.0f;
  for (int step = 0; step < kSteps; ++step) {
    const int marginX = kMargin + static_cast<int>(std::ceil(std::fabs(sx)));
    const int marginY = kMargin + static_cast<int>(std::ceil(std::fabs(sy)));
    if (width <= 2 * marginX + 2 || height <= 2 * marginY + 2) return 0;
    const Offset ox = Split(sx);
    const Offset oy = Split(sy);
    const float weights[4] = {(1.0f - ox.fraction) * (1.0f - oy.fraction),
                              ox.fraction * (1.0f - oy.fraction),
                              (1.0f - ox.fraction) * oy.fraction, ox.fraction * oy.fraction};
    const float outlier = step == 0 ? 1e9f : kOutlierLevels;
    const int count = width - 2 * marginX;
    for (int k = 0; k < kSums; ++k) std::fill(sums[k], sums[k] + count, 0.0f);
    for (int y = marginY; y < height - marginY; y += kRowStep) {
      const uint8_t* c = current + static_cast<ptrdiff_t>(y) * currentStride + marginX;
      const uint8_t* p0 =
          previous + static_cast<ptrdiff_t>(y + oy.whole) * previousStride + marginX + ox.whole;
      ShiftSumsRow(c, currentStride, p0, previousStride, weights, outlier, sums, count);
    }
    double total[kSums] = {};
    for (int k = 0; k < kSums; ++k) {
      for (int x = 0; x < count; ++x) total[k] += sums[k][x];
    }
    float stepX = 0.0f;
    float stepY = 0.0f;
    if (!SolveStep(total, &stepX, &stepY)) return 0;
    sx += stepX;
    sy += stepY;
    if (!std::isfinite(sx) || !std::isfinite(sy) || std::fabs(sx) > kMaximumShift ||
        std::fabs(sy) > kMaximumShift) {
      return 0;
    }
    if (std::fabs(stepX) < kConverged && std::fabs(stepY) < kConverged) break;
  }
  *dx = sx;
  *dy = sy;
  return 0;
}

int EstimateHalfShifts(const uint8_t* previous, int previousStride, const uint8_t* current,
                       int currentStride, int width, int height, float dx, float dy,
                       float (*shifts)[2]) {
  if (!previous || !current || !shifts || width <= 0 || height <= 0 || !std::isfinite(dx) ||
      !std::isfinite(dy) || std::fabs(dx) > kMaximumShift || std::fabs(dy) > kMaximumShift) {
    return -1;
  }
  for (int half = 0; half < 4; ++half) shifts[half][0] = shifts[half][1] = NAN;
  const int marginX = kMargin + static_cast<int>(std::ceil(std::fabs(dx)));
  const int marginY = kMargin + static_cast<int>(std::ceil(std::fabs(dy)));
  if (width > kMaxWidth || width <= 2 * marginX + 4 || height <= 2 * marginY + 4) return 0;
  const Offset ox = Split(dx);
  const Offset oy = Split(dy);
  const float weights[4] = {(1.0f - ox.fraction) * (1.0f - oy.fraction),
                            ox.fraction * (1.0f - oy.fraction), (1.0f - ox.fraction) * oy.fraction,
                            ox.fraction * oy.fraction};
  const int count = width - 2 * marginX;
  // Column sums of the top rows and of the bottom rows: the left and right halves add up the
  // columns of both, the top and bottom halves all columns of one.
  float sums[2][kSums][kMaxWidth];
  for (auto& part : sums) {
    for (int k = 0; k < kSums; ++k) std::fill(part[k], part[k] + count, 0.0f);
  }
  const int middle = height / 2;
  for (int y = marginY; y < height - marginY; y += kRowStep) {
    const uint8_t* c = current + static_cast<ptrdiff_t>(y) * currentStride + marginX;
    const uint8_t* p0 =
        previous + static_cast<ptrdiff_t>(y + oy.whole) * previousStride + marginX + ox.whole;
    ShiftSumsRow(c, currentStride, p0, previousStride, weights, kOutlierLevels,
                 sums[y < middle ? 0 : 1], count);
  }
  const int split = width / 2 - marginX;
  double total[4][kSums] = {};
  for (int part = 0; part < 2; ++part) {
    for (int k = 0; k < kSums; ++k) {
      for (int x = 0; x < count; ++x) {
        const double value = sums[part][k][x];
        total[x < split ? 0 : 1][k] += value;
        total[2 + part][k] += value;
      }
    }
  }
  for (int half = 0; half < 4; ++half) {
    float stepX = 0.0f;
    float stepY = 0.0f;
    if (!SolveStep(total[half], &stepX, &stepY)) continue;
    shifts[half][0] = dx + stepX;
    shifts[half][1] = dy + stepY;
  }
  return 0;
}

int ShiftPlane(const float* src, int srcStride, float* dst, int dstStride, int width, int height,
               float dx, float dy) {
  return ShiftPlaneT(src, srcStride, dst, dstStride, width, height, dx, dy);
}

int ShiftPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
               int height, float dx, float dy) {
  return ShiftPlaneT(src, srcStride, dst, dstStride, width, height, dx, dy);
}

namespace {

// What both versions of CountUnexplainedCells count with: the tolerance in levels and in
// 1/256ths of the four cells' range, and the whole cells of the shift back.
struct UnexplainedCount {
  int limit;
  int share;
  int wholeX;
  int wholeY;
};

// The checks both versions make before they count, the clearing of the marks and what they
// count with; false for bad arguments.
bool StartUnexplainedCount(const uint8_t* previous, int previousStride, const uint8_t* current,
                           int currentStride, int width, int height, float dx, float dy, int border,
                           float levels, float rangeShare, uint8_t* marks, int marksStride,
                           UnexplainedCount* count) {
  if (!previous || !current || width < 1 || height < 1 || previousStride < width ||
      currentStride < width || !std::isfinite(dx) || !std::isfinite(dy) || !(levels >= 0.0f) ||
      !(rangeShare >= 0.0f && rangeShare <= 1.0f) ||
      border < std::ceil(std::max(std::fabs(dx), std::fabs(dy))) + 1 ||
      (marks && marksStride < width)) {
    return false;
  }
  if (marks) {
    for (int y = 0; y < height; ++y) {
      std::fill(marks + static_cast<ptrdiff_t>(y) * marksStride,
                marks + static_cast<ptrdiff_t>(y) * marksStride + width, uint8_t{0});
    }
  }
  count->limit = static_cast<int>(std::min(levels, 255.0f));
  count->share = static_cast<int>(rangeShare * 256.0f + 0.5f);
  count->wholeX = static_cast<int>(std::floor(-dx));
  count->wholeY = static_cast<int>(std::floor(-dy));
  return true;
}

}  // namespace

int CountUnexplainedCells_C(const uint8_t* previous, int previousStride, const uint8_t* current,
                            int currentStride, int width, int height, float dx, float dy,
                            int border, float levels, float rangeShare, uint8_t* marks,
                            int marksStride) {
  UnexplainedCount start;
  if (!StartUnexplainedCount(previous, previousStride, current, currentStride, width, height, dx,
                             dy, border, levels, rangeShare, marks, marksStride, &start)) {
    return -1;
  }
  const auto [limit, share, wholeX, wholeY] = start;
  int count = 0;
  for (int y = border; y < height - border; ++y) {
    const uint8_t* above = previous + static_cast<ptrdiff_t>(y + wholeY) * previousStride;
    const uint8_t* below = above + previousStride;
    const uint8_t* now = current + static_cast<ptrdiff_t>(y) * currentStride;
    uint8_t* marked = marks ? marks + static_cast<ptrdiff_t>(y) * marksStride : nullptr;
    for (int x = border; x < width - border; ++x) {
      const int from = x + wholeX;
      const int low =
          std::min(std::min(above[from], above[from + 1]), std::min(below[from], below[from + 1]));
      const int high =
          std::max(std::max(above[from], above[from + 1]), std::max(below[from], below[from + 1]));
      const int tolerance = limit + (((high - low) * share) >> 8);
      const bool unexplained = now[x] + tolerance < low || now[x] > high + tolerance;
      count += unexplained;
      if (marked) marked[x] = unexplained;
    }
  }
  return count;
}

namespace {

// One row's answers, 1 for a cell beyond the range of the four cells `above` and `below` hold
// at and after it by more than the tolerance, 0 otherwise; the count of ones.
BLUR_CLONES int UnexplainedRow(const uint8_t* __restrict above, const uint8_t* __restrict below,
                               const uint8_t* __restrict now, int limit, int share,
                               uint8_t* __restrict marks, int count) {
  for (int x = 0; x < count; ++x) {
    const int low = std::min(std::min(above[x], above[x + 1]), std::min(below[x], below[x + 1]));
    const int high = std::max(std::max(above[x], above[x + 1]), std::max(below[x], below[x + 1]));
    const int tolerance = limit + (((high - low) * share) >> 8);
    marks[x] = static_cast<uint8_t>((now[x] + tolerance < low) | (now[x] > high + tolerance));
  }
  int total = 0;
  for (int x = 0; x < count; ++x) total += marks[x];
  return total;
}

}  // namespace

int CountUnexplainedCells(const uint8_t* previous, int previousStride, const uint8_t* current,
                          int currentStride, int width, int height, float dx, float dy, int border,
                          float levels, float rangeShare, uint8_t* marks, int marksStride) {
  UnexplainedCount start;
  if (!StartUnexplainedCount(previous, previousStride, current, currentStride, width, height, dx,
                             dy, border, levels, rangeShare, marks, marksStride, &start)) {
    return -1;
  }
  const auto [limit, share, wholeX, wholeY] = start;
  // Without marks to write, a row's go to the stack, a piece of the row at a time.
  constexpr int kPiece = 1024;
  uint8_t scratch[kPiece];
  int count = 0;
  for (int y = border; y < height - border; ++y) {
    const uint8_t* above = previous + static_cast<ptrdiff_t>(y + wholeY) * previousStride + wholeX;
    const uint8_t* below = above + previousStride;
    const uint8_t* now = current + static_cast<ptrdiff_t>(y) * currentStride;
    uint8_t* marked = marks ? marks + static_cast<ptrdiff_t>(y) * marksStride : nullptr;
    for (int x = border; x < width - border; x += kPiece) {
      const int piece = std::min(kPiece, width - border - x);
      count += UnexplainedRow(above + x, below + x, now + x, limit, share,
                              marked ? marked + x : scratch, piece);
    }
  }
  return count;
}

namespace {

BLUR_CLONES bool AnyMarked(const uint8_t* __restrict row, int width) {
  uint8_t any = 0;
  for (int x = 0; x < width; ++x) any |= row[x];
  return any != 0;
}

}  // namespace

int CountClusteredCells(const uint8_t* marks, int stride, int width, int height, int neighbours) {
  if (!marks || width < 1 || height < 1 || stride < width || neighbours < 1 || neighbours > 8) {
    return -1;
  }
  int count = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = marks + static_cast<ptrdiff_t>(y) * stride;
    // Most rows hold no mark: one pass over the row tells.
    if (!AnyMarked(row, width)) continue;
    for (int x = 0; x < width; ++x) {
      if (!row[x]) continue;
      int around = 0;
      for (int j = std::max(0, y - 1); j <= std::min(height - 1, y + 1); ++j) {
        const uint8_t* other = marks + static_cast<ptrdiff_t>(j) * stride;
        for (int i = std::max(0, x - 1); i <= std::min(width - 1, x + 1); ++i) {
          around += other[i] != 0;
        }
      }
      count += around - 1 >= neighbours;
    }
  }
  return count;
}

namespace {

BLUR_CLONES int CountChangedInRow(const uint8_t* __restrict previous,
                                  const uint8_t* __restrict current, int levels, int width) {
  int count = 0;
  for (int x = 0; x < width; ++x) count += std::abs(current[x] - previous[x]) > levels;
  return count;
}

}  // namespace

int CountChangedCells(const uint8_t* previous, int previousStride, const uint8_t* current,
                      int currentStride, int width, int height, int levels) {
  if (!previous || !current || width < 1 || height < 1 || previousStride < width ||
      currentStride < width || levels < 0) {
    return -1;
  }
  int count = 0;
  for (int y = 0; y < height; ++y) {
    count += CountChangedInRow(previous + static_cast<ptrdiff_t>(y) * previousStride,
                               current + static_cast<ptrdiff_t>(y) * currentStride, levels, width);
  }
  return count;
}

}  // namespace effects
