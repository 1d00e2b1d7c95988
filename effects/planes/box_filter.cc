/*
 * Blurs planes with box windows, in plain reference versions ending in _C and in faster ones
 * arranged for vector code. The edges follow three rules: BoxMeanPlane divides by the taps that
 * exist, the weighted blur counts cells outside as zero, and BoxSumPlane repeats the edge. For the
 * background blur, GaussianBoxRadii turns a sigma into three radii, BoxBlurScratch::Resize must
 * then fit the buffers to the grid, and BoxBlurWeightedPlanes runs rows and then columns for each
 * radius. That blur works in place, so its passes copy the input into the shared scratch before
 * overwriting it.
 */
#include "effects/planes/box_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {

namespace {

// Callers pick the tap by shifting the input pointer. The __restrict promise means that the two
// ranges must not overlap.
BLUR_CLONES void AddShifted(float* __restrict out, const float* __restrict in, int count) {
  for (int x = 0; x < count; ++x) out[x] += in[x];
}

// Writes the first two taps of a sum instead of adding them, so the output needs no clearing
// beforehand.
BLUR_CLONES void AddPair(float* __restrict out, const float* __restrict in0,
                         const float* __restrict in1, int count) {
  for (int x = 0; x < count; ++x) out[x] = in0[x] + in1[x];
}

BLUR_CLONES void Scale(float* values, float factor, int count) {
  for (int x = 0; x < count; ++x) values[x] *= factor;
}

// The upper limit of 127 is what keeps BoxSumPlane within its fixed buffer of column sums; raise
// it only together with kMaxRadius there.
bool ValidBoxSumArguments(const int32_t* src, int srcStride, const int32_t* dst, int dstStride,
                          int width, int height, int radius) {
  return ValidPlane(src, srcStride, width, height) && ValidPlane(dst, dstStride, width, height) &&
         radius >= 0 && radius <= 127;
}

bool ValidPlanes(const WeightedPlanes& planes, int width) {
  return planes.y && planes.u && planes.v && planes.weight && planes.stride >= width;
}

using Float4 = float __attribute__((vector_size(16), may_alias));
using Double4 = double __attribute__((vector_size(32)));

// Zero-padded box sums of `kRows` rows of the four planes divided by the box size. A row's
// four values of a column are one vector in `copy` (kRows per column), so that every running
// sum takes a lane: the same steps as a sum of its own, all of them at once.
template <int kRows>
BLUR_CLONES void BoxRows(float* const* rows, int width, int radius, Float4* __restrict copy) {
  // The rows are overwritten from left to right while the window still has to subtract their old
  // values, so the input is saved first. This takes 4 * kRows * width floats, or 8 * width for two
  // rows.
  for (int x = 0; x < width; ++x) {
    for (int r = 0; r < kRows; ++r) {
      copy[kRows * x + r] =
          Float4{rows[4 * r][x], rows[4 * r + 1][x], rows[4 * r + 2][x], rows[4 * r + 3][x]};
    }
  }
  const double scale = 1.0 / (2 * radius + 1);
  // The sums are doubles because each runs along a whole row of additions and subtractions, and
  // float rounding would pile up on the way.
  Double4 sums[kRows] = {};
  // Takes in all of the first window but its last column, which the main loop adds. With radius 2
  // this sums columns 0 and 1; at x = 0 column 2 joins and the sum of three is stored.
  for (int x = 0; x < std::min(radius, width); ++x) {
    for (int r = 0; r < kRows; ++r)
      sums[r] += __builtin_convertvector(copy[kRows * x + r], Double4);
  }
  for (int x = 0; x < width; ++x) {
    const int in = x + radius;
    if (in < width) {
      for (int r = 0; r < kRows; ++r) {
        sums[r] += __builtin_convertvector(copy[kRows * in + r], Double4);
      }
    }
    for (int r = 0; r < kRows; ++r) {
      // The full box size is the divisor even where the window hangs over the edge. That is the
      // zero padding, and the values fade there just as the weights do.
      const Float4 value = __builtin_convertvector(sums[r] * scale, Float4);
      for (int p = 0; p < 4; ++p) rows[4 * r + p][x] = value[p];
    }
    const int out = x - radius;
    // The column leaves only after the store, as it still belongs to the window of x. With radius
    // 2, column 0 is dropped after x = 2.
    if (out >= 0) {
      for (int r = 0; r < kRows; ++r) {
        sums[r] -= __builtin_convertvector(copy[kRows * out + r], Double4);
      }
    }
  }
}

BLUR_CLONES void AddRow(double* __restrict sums, const float* __restrict row, int width) {
  for (int x = 0; x < width; ++x) sums[x] += row[x];
}

BLUR_CLONES void SubtractRow(double* __restrict sums, const float* __restrict row, int width) {
  for (int x = 0; x < width; ++x) sums[x] -= row[x];
}

// Overload for BoxSumsDownColumns, which keeps its sums in float; the double sums of BoxColumns
// select the one above.
BLUR_CLONES void SubtractRow(float* __restrict sums, const float* __restrict row, int width) {
  for (int x = 0; x < width; ++x) sums[x] -= row[x];
}

BLUR_CLONES void StoreRow(float* __restrict row, const double* __restrict sums, double scale,
                          int width) {
  for (int x = 0; x < width; ++x) row[x] = static_cast<float>(sums[x] * scale);
}

// Zero-padded vertical box over a plane, running whole rows of sums.
void BoxColumns(float* plane, int stride, int width, int height, int radius,
                BoxBlurScratch* scratch) {
  const double scale = 1.0 / (2 * radius + 1);
  float* copy = scratch->plane.data();
  double* sums = scratch->sums.data();
  // Packs the plane into the scratch without stride gaps, since the stores below destroy rows that
  // are still to be subtracted. It overwrites whatever BoxRows left there.
  for (int y = 0; y < height; ++y) {
    std::memcpy(copy + static_cast<ptrdiff_t>(y) * width,
                plane + static_cast<ptrdiff_t>(y) * stride, sizeof(float) * width);
  }
  // The scratch still holds the sums of the plane before, so they have to be cleared on each call.
  std::fill(sums, sums + width, 0.0);
  for (int y = 0; y < std::min(radius, height); ++y) {
    AddRow(sums, copy + static_cast<ptrdiff_t>(y) * width, width);
  }
  for (int y = 0; y < height; ++y) {
    // Same order as in BoxRows: the entering row is added, the result stored, and only then the
    // leaving row subtracted.
    if (y + radius < height) AddRow(sums, copy + static_cast<ptrdiff_t>(y + radius) * width, width);
    StoreRow(plane + static_cast<ptrdiff_t>(y) * stride, sums, scale, width);
    if (y - radius >= 0) {
      SubtractRow(sums, copy + static_cast<ptrdiff_t>(y - radius) * width, width);
    }
  }
}

// Neighbour pairs read as one word of twice the width (either half order gives the same sum),

BLUR_CLONES void AddRow(int32_t* __restrict dst, const int32_t* __restrict src, int count) {
  for (int i = 0; i < count; ++i) dst[i] += src[i];
}

// Moves a vertical window down one row in a single pass, so its cost does not depend on the
// radius.
BLUR_CLONES void SlideRow(int32_t* __restrict sums, const int32_t* __restrict entering,
                          const int32_t* __restrict leaving, int count) {
  for (int i = 0; i < count; ++i) sums[i] += entering[i] - leaving[i];
}

// out[x] = in[x] + ... + in[x + 2 * kRadius]: the window unrolled, so each vector of outputs
// takes one load per tap and no stores between.
template <int kRadius>
BLUR_CLONES void WindowRow(const int32_t* __restrict in, int32_t* __restrict out, int count) {
  // Reads count + 2 * kRadius values, so the input must extend that far. The output at x belongs
  // to the window centred on in[x + kRadius]; radius 0 is a plain copy.
  for (int x = 0; x < count; ++x) {
    int32_t sum = in[x];
    for (int d = 1; d <= 2 * kRadius; ++d) sum += in[x + d];
    out[x] = sum;
  }
}

// The same for any radius, one shifted add per tap.
void WindowRowAny(const int32_t* in, int32_t* out, int count, int radius) {
  std::memcpy(out, in, sizeof(int32_t) * count);
  for (int d = 1; d <= 2 * radius; ++d) AddRow(out, in + d, count);
}

using WindowFunction = void (*)(const int32_t*, int32_t*, int);
// Indexed by radius, so the entries must stay in order and run from 0 to kUnrolledRadius.
constexpr WindowFunction kWindowRows[] = {WindowRow<0>, WindowRow<1>, WindowRow<2>,
                                          WindowRow<3>, WindowRow<4>, WindowRow<5>,
                                          WindowRow<6>, WindowRow<7>, WindowRow<8>};
constexpr int kUnrolledRadius = 8;

}  // namespace

int BoxMeanPlane_C(const float* src, int srcStride, float* dst, int dstStride, int width,
                   int height, int radius) {
  if (!src || !dst || width <= 0 || height <= 0 || radius < 0) return -1;
  std::vector<float> horizontal(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const float* in = src + static_cast<ptrdiff_t>(y) * srcStride;
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int k = std::max(0, x - radius); k <= std::min(width - 1, x + radius); ++k) sum += in[k];
      horizontal[static_cast<size_t>(y) * width + x] = sum;
    }
  }
  for (int y = 0; y < height; ++y) {
    const int top = std::max(0, y - radius);
    const int bottom = std::min(height - 1, y + radius);
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int row = top; row <= bottom; ++row)
        sum += horizontal[static_cast<size_t>(row) * width + x];
      // Number of columns inside the plane. At width 10 and radius 2, x = 0 has 3, so a corner
      // divides by 3 * 3 = 9 taps and not by 25.
      const int columns = std::min(width - 1, x + radius) - std::max(0, x - radius) + 1;
      // Multiplies by the reciprocal as BoxMeanPlane does; a direct division could round
      // differently.
      dst[static_cast<ptrdiff_t>(y) * dstStride + x] =
          sum * (1.0f / static_cast<float>((bottom - top + 1) * columns));
    }
  }
  return 0;
}

int BoxMeanPlane(const float* src, int srcStride, float* dst, int dstStride, int width, int height,
                 int radius, float* scratch) {
  if (!src || !dst || !scratch || width <= 0 || height <= 0 || radius < 0) return -1;
  // Horizontal sums into scratch (width * height), then vertical means into dst. Taps are
  // added as whole shifted rows so that the loops vectorise; the edges sum what they have.
  float* horizontal = scratch;
  // Columns from innerBegin up to innerEnd have their whole window inside the row. Width 10 with
  // radius 2 gives 2 to 7, while width 3 with radius 2 gives an empty range and leaves all columns
  // to the edge loop.
  const int innerBegin = std::min(radius, width);
  const int innerEnd = std::max(innerBegin, width - radius);
  for (int y = 0; y < height; ++y) {
    const float* in = src + static_cast<ptrdiff_t>(y) * srcStride;
    float* out = horizontal + static_cast<ptrdiff_t>(y) * width;
    if (innerEnd > innerBegin) {
      const int count = innerEnd - innerBegin;
      // Radius 0 has a single tap, so there is no pair to start with, and the loop over further
      // taps does not run.
      if (radius == 0) {
        std::copy(in + innerBegin, in + innerBegin + count, out + innerBegin);
      } else {
        AddPair(out + innerBegin, in + innerBegin - radius, in + innerBegin - radius + 1, count);
      }
      // The pair covered taps -radius and -radius + 1. Going on from left to right keeps the order
      // of additions of the reference, on which the rounding of float sums depends.
      for (int k = -radius + 2; k <= radius; ++k)
        AddShifted(out + innerBegin, in + innerBegin + k, count);
    }
    for (int x = 0; x < width; ++x) {
      // Jumps over the inner columns, which are already summed. With radius 0 that is the whole
      // row, so the next check ends the loop.
      if (x == innerBegin && innerEnd > innerBegin) x = innerEnd;
      if (x >= width) break;
      float sum = 0.0f;
      for (int k = std::max(0, x - radius); k <= std::min(width - 1, x + radius); ++k) sum += in[k];
      out[x] = sum;
    }
  }
  // The source has been read completely by now; from here on only scratch is read and dst written.
  for (int y = 0; y < height; ++y) {
    const int top = std::max(0, y - radius);
    const int bottom = std::min(height - 1, y + radius);
    float* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
    const float* first = horizontal + static_cast<ptrdiff_t>(top) * width;
    int row = top + 1;
    if (row <= bottom) {
      AddPair(out, first, first + width, width);
      ++row;
    } else {
      // Only one row lies in the window, as with radius 0 or a plane one row high.
      std::copy(first, first + width, out);
    }
    for (; row <= bottom; ++row) {
      AddShifted(out, horizontal + static_cast<ptrdiff_t>(row) * width, width);
    }
    const int rows = bottom - top + 1;
    // Per-column counts differ only near the left and right edges.
    for (int x = 0; x < width; ++x) {
      // The inner columns share one divisor and are scaled in one go; the loop then resumes at the
      // right edge.
      if (x == innerBegin && innerEnd > innerBegin) {
        Scale(out + innerBegin, 1.0f / static_cast<float>(rows * (2 * radius + 1)),
              innerEnd - innerBegin);
        x = innerEnd;
        if (x >= width) break;
      }
      const int columns = std::min(width - 1, x + radius) - std::max(0, x - radius) + 1;
      out[x] *= 1.0f / static_cast<float>(rows * columns);
    }
  }
  return 0;
}

void BoxSumsAlongRows(const float* in, float* out, int width, int rows, int radius) {
  // Eight rows advance together, so the additions of one running sum need not wait for those of
  // another. Rows are packed at a distance of width, the results are not divided, and out must not
  // overlap in, whose older values are still subtracted.
  constexpr int kChains = 8;
  for (int first = 0; first < rows; first += kChains) {
    // The last group may hold fewer rows: 20 rows make groups of 8, 8 and 4.
    const int chains = std::min(kChains, rows - first);
    const float* from = in + static_cast<size_t>(first) * width;
    float* to = out + static_cast<size_t>(first) * width;
    float sums[kChains] = {};
    for (int i = 0; i < std::min(radius, width); ++i) {
      for (int r = 0; r < chains; ++r) sums[r] += from[r * width + i];
    }
    for (int i = 0; i < width; ++i) {
      for (int r = 0; r < chains; ++r) {
        if (i + radius < width) sums[r] += from[r * width + i + radius];
        to[r * width + i] = sums[r];
        if (i - radius >= 0) sums[r] -= from[r * width + i - radius];
      }
    }
  }
}

void BoxSumsDownColumns(const float* in, float* out, float* sums, int width, int height,
                        int radius) {
  // The caller provides sums with room for width floats, and their old contents do not matter. As
  // in BoxSumsAlongRows, out must be separate from in and receives undivided sums.
  std::fill(sums, sums + width, 0.0f);
  for (int y = 0; y < std::min(radius, height); ++y) {
    AddShifted(sums, in + static_cast<size_t>(y) * width, width);
  }
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) AddShifted(sums, in + static_cast<size_t>(y + radius) * width, width);
    std::copy(sums, sums + width, out + static_cast<size_t>(y) * width);
    if (y - radius >= 0) SubtractRow(sums, in + static_cast<size_t>(y - radius) * width, width);
  }
}

void GaussianBoxRadii(float sigma, int radii[3]) {
  // Three boxes of widths w_low or w_low + 2 whose variances add up to sigma^2.
  const int passes = 3;
  // A box of width w has variance (w * w - 1) / 12, so three equal boxes reach sigma^2 at this
  // width. For sigma 3 it is the square root of 37, about 6.08.
  const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
  int low = static_cast<int>(std::floor(ideal));
  // A box needs an odd width to have a centre cell, so 6 becomes 5 in the example.
  if (low % 2 == 0) --low;
  low = std::max(low, 1);
  // The number of narrow boxes with which the variances add up to sigma^2. For sigma 3 and low 5
  // it is -36 / -24 = 1.5, rounded to 2, which gives widths 5, 5, 7 and radii 2, 2, 3.
  const double m = (12.0 * sigma * sigma - passes * low * low - 4.0 * passes * low - 3.0 * passes) /
                   (-4.0 * low - 4.0);
  const int lowPasses = std::min(passes, std::max(0, static_cast<int>(std::lround(m))));
  for (int i = 0; i < passes; ++i) {
    const int box = i < lowPasses ? low : low + 2;
    radii[i] = box / 2;
  }
}

void BoxBlurScratch::Resize(int width, int height) {
  // BoxColumns needs a copy of a whole plane, BoxRows<2> two rows of four planes. The latter is
  // larger on grids of fewer than 8 rows: 100x3 takes 800 floats, not 300.
  plane.resize(
      std::max<size_t>(static_cast<size_t>(width) * height, 8 * static_cast<size_t>(width)));
  sums.resize(std::max(width, height) + 1);
}

int BoxBlurWeightedPlanes_C(const WeightedPlanes& planes, int width, int height,
                            const int radii[3]) {
  if (width <= 0 || height <= 0 || !ValidPlanes(planes, width)) return -1;
  float* all[4] = {planes.y, planes.u, planes.v, planes.weight};
  std::vector<float> line(std::max(width, height));
  for (int pass = 0; pass < 3; ++pass) {
    const int radius = radii[pass];
    // A box of radius 0 would leave the planes as they are. GaussianBoxRadii does return it for
    // small sigmas: sigma 1 gives 0, 0, 1.
    if (radius <= 0) continue;
    const double scale = 1.0 / (2 * radius + 1);
    for (float* plane : all) {
      for (int y = 0; y < height; ++y) {
        float* row = plane + static_cast<ptrdiff_t>(y) * planes.stride;
        std::copy(row, row + width, line.begin());
        double sum = 0.0;
        for (int x = 0; x < std::min(radius, width); ++x) sum += line[x];
        for (int x = 0; x < width; ++x) {
          if (x + radius < width) sum += line[x + radius];
          row[x] = static_cast<float>(sum * scale);
          if (x - radius >= 0) sum -= line[x - radius];
        }
      }
      // The columns work on the finished rows. Since each store rounds to float, the fast version
      // has to keep the same order of passes to give the same values.
      for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y)
          line[y] = plane[static_cast<ptrdiff_t>(y) * planes.stride + x];
        double sum = 0.0;
        for (int y = 0; y < std::min(radius, height); ++y) sum += line[y];
        for (int y = 0; y < height; ++y) {
          if (y + radius < height) sum += line[y + radius];
          plane[static_cast<ptrdiff_t>(y) * planes.stride + x] = static_cast<float>(sum * scale);
          if (y - radius >= 0) sum -= line[y - radius];
        }
      }
    }
  }
  return 0;
}

int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height, const int radii[3],
                          BoxBlurScratch* scratch) {
  // A scratch that has not been resized for this grid is refused here, since the passes below do
  // not check their bounds. The 8 stands for two rows of four planes.
  if (width <= 0 || height <= 0 || !ValidPlanes(planes, width) || !scratch ||
      scratch->plane.size() < static_cast<size_t>(width) * std::max(height, 8) ||
      scratch->sums.size() < static_cast<size_t>(std::max(width, height))) {
    return -1;
  }
  float* all[4] = {planes.y, planes.u, planes.v, planes.weight};
  for (int pass = 0; pass < 3; ++pass) {
    const int radius = radii[pass];
    if (radius <= 0) continue;
    // Two rows at a time: two chains of sums in flight.
    int y = 0;
    for (; y + 1 < height; y += 2) {
      const ptrdiff_t first = static_cast<ptrdiff_t>(y) * planes.stride;
      const ptrdiff_t second = first + planes.stride;
      float* const rows[8] = {all[0] + first,  all[1] + first,  all[2] + first,  all[3] + first,
                              all[0] + second, all[1] + second, all[2] + second, all[3] + second};
      // Float4 may alias other types, so the float buffer can be used as vectors, but its start
      // must have their 16-byte alignment.
      BoxRows<2>(rows, width, radius, reinterpret_cast<Float4*>(scratch->plane.data()));
    }
    // An odd height leaves one row over: of 5 rows, 0 to 3 go in pairs and 4 goes alone.
    if (y < height) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * planes.stride;
      float* const rows[4] = {all[0] + offset, all[1] + offset, all[2] + offset, all[3] + offset};
      BoxRows<1>(rows, width, radius, reinterpret_cast<Float4*>(scratch->plane.data()));
    }
    // Has to wait until all rows are done, because a column sum reaches into rows further down. It
    // also reuses the buffer that BoxRows worked in.
    for (float* plane : all) BoxColumns(plane, planes.stride, width, height, radius, scratch);
  }
  return 0;
}
int BoxSumPlane_C(const int32_t* src, int srcStride, int32_t* dst, int dstStride, int width,
                  int height, int radius) {
  if (!ValidBoxSumArguments(src, srcStride, dst, dstStride, width, height, radius)) return -1;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      int32_t sum = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        const int32_t* line =
            src + static_cast<std::ptrdiff_t>(std::clamp(row + dy, 0, height - 1)) * srcStride;
        // Clamping repeats the edge: with radius 1, x = 0 adds columns 0, 0 and 1. So there are
        // always (2 * radius + 1)^2 taps, up to 65025, and the caller must keep the values small
        // enough for their sum to fit 32 bits.
        for (int dx = -radius; dx <= radius; ++dx) sum += line[std::clamp(x + dx, 0, width - 1)];
      }
      dst[static_cast<std::ptrdiff_t>(row) * dstStride + x] = sum;
    }
  }
  return 0;
}

int BoxSumPlane(const int32_t* src, int srcStride, int32_t* dst, int dstStride, int width,
                int height, int radius) {
  if (!ValidBoxSumArguments(src, srcStride, dst, dstStride, width, height, radius)) return -1;
  auto srcRow = [&](int row) {
    return src + static_cast<std::ptrdiff_t>(std::clamp(row, 0, height - 1)) * srcStride;
  };
  // A strip of columns at a time, all rows: the strip's vertical sums (and the radius either
  // side) stay in a small buffer, slide down a row, and each row's horizontal sums are taken
  // from them while they are in the cache. Columns outside the plane repeat its edge.
  constexpr int kStrip = 1024;
  constexpr int kMaxRadius = 127;
  // Room for one strip and the largest radius on both sides; the argument check has already
  // limited the radius.
  int32_t columnSums[kStrip + 2 * kMaxRadius];
  const WindowFunction windowRow = radius <= kUnrolledRadius ? kWindowRows[radius] : nullptr;
  for (int x0 = 0; x0 < width; x0 += kStrip) {
    const int count = std::min(kStrip, width - x0);
    // Plane columns first .. last - 1 go to columnSums[column - x0 + radius].
    const int first = std::max(0, x0 - radius);
    const int last = std::min(width, x0 + count + radius);
    int32_t* sums = columnSums + (first - x0 + radius);
    const int inside = last - first;
    const int leftRepeat = first - (x0 - radius);
    const int rightRepeat = x0 + count + radius - last;
    // Builds the window of row 0 from rows -radius to radius. The clamp maps the negative ones to
    // row 0, which is thus counted radius + 1 times.
    std::memcpy(sums, srcRow(-radius) + first, sizeof(int32_t) * inside);
    for (int dy = -radius + 1; dy <= radius; ++dy) AddRow(sums, srcRow(dy) + first, inside);
    for (int row = 0; row < height; ++row) {
      if (row > 0) {
        // Both rows are clamped like those of the first window, so the sums stay exact. With
        // radius 2, row 1 gains row 3 and loses row -2, one of the three copies of row 0. The
        // source is read again after output is written, so dst must not overlap it.
        SlideRow(sums, srcRow(row + radius) + first, srcRow(row - radius - 1) + first, inside);
      }
      // The repeats are copies of the outermost column sums, which change with each slide, so they
      // are renewed for every row before the horizontal pass reads them.
      for (int i = 0; i < leftRepeat; ++i) columnSums[i] = sums[0];
      for (int i = 0; i < rightRepeat; ++i) sums[inside + i] = sums[inside - 1];
      int32_t* out = dst + static_cast<std::ptrdiff_t>(row) * dstStride + x0;
      if (windowRow != nullptr) {
        windowRow(columnSums, out, count);
      } else {
        WindowRowAny(columnSums, out, count, radius);
      }
    }
  }
  return 0;
}

}  // namespace effects
