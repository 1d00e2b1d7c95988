/*
 * Carries a frame through a mask-weighted blur in four float planes: Y, U and V multiplied by a
 * background weight, and the weight itself. Weighting builds them at chroma resolution, 2x2 sums
 * shrink them, box passes blur all four alike, and normalising divides by the weight to get bytes,
 * which the mask blend mixes into the frame. Because the weight undergoes the same sums and blurs
 * as the colours, the division also cancels cell counts and border losses. The functions that
 * return int check their arguments first and return -1 with nothing written.
 */
#include "effects/blur_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/vectorize.h"

namespace effects {

// An unchanged size keeps the old contents; a new size zeroes all four planes.
void WeightedGrid::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  storage_.assign(static_cast<size_t>(width) * height * 4, 0.0f);
}

// The result points into storage_ and owns nothing, so a Resize to another size invalidates it.
WeightedPlanes WeightedGrid::planes() {
  const size_t plane = static_cast<size_t>(width_) * height_;
  WeightedPlanes planes;
  planes.y = storage_.data();
  planes.u = planes.y + plane;
  planes.v = planes.u + plane;
  planes.weight = planes.v + plane;
  planes.stride = width_;
  return planes;
}

namespace {

bool ValidPlanes(const WeightedPlanes& planes, int width) {
  return planes.y && planes.u && planes.v && planes.weight && planes.stride >= width;
}

// One chroma cell from whatever part of its 2x2 luma block lies inside the frame. The block
// takes the weight of its most person-like pixel: its chroma sample mixes all four.
void WeightCell(const uint8_t* src_y, int src_stride_y, const uint8_t* mask, int mask_stride,
                int width, int height, int cx, int cy, int chroma_u, int chroma_v, float* out_y,
                float* out_u, float* out_v, float* out_weight) {
  // At least one pixel is always inside, because the cell counts are rounded up. In a frame 5
  // wide, cell 2 has only column 4, so count is 2, or 1 in the last row of an odd height.
  int sum_y = 0;
  int count = 0;
  int most = 0;
  for (int dy = 0; dy < 2; ++dy) {
    const int y = 2 * cy + dy;
    if (y >= height) break;
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * cx + dx;
      if (x >= width) break;
      most = std::max<int>(most, mask[static_cast<ptrdiff_t>(y) * mask_stride + x]);
      sum_y += src_y[static_cast<ptrdiff_t>(y) * src_stride_y + x];
      ++count;
    }
  }
  // The luma sum already covers count pixels, while the single chroma sample is multiplied by
  // count below. Dividing any of them by weight * count then gives a plain average.
  const int weight = BackgroundWeight(most);
  *out_y = static_cast<float>(sum_y * weight);
  *out_u = static_cast<float>(chroma_u * weight * count);
  *out_v = static_cast<float>(chroma_v * weight * count);
  *out_weight = static_cast<float>(weight * count);
}

// The same result as WeightCell for blocks that lie wholly inside the frame, without branches so
// that it can be vectorised. Its weight formula must agree with BackgroundWeight, since
// WeightBackgroundI420 mixes both in one plane. The outputs must not overlap the inputs or each
// other.
BLUR_VECTORIZE void WeightRowPair(const uint8_t* __restrict y0, const uint8_t* __restrict y1,
                                  const uint8_t* __restrict m0, const uint8_t* __restrict m1,
                                  const uint8_t* __restrict u, const uint8_t* __restrict v,
                                  float* __restrict out_y, float* __restrict out_u,
                                  float* __restrict out_v, float* __restrict out_weight,
                                  int cells) {
  for (int i = 0; i < cells; ++i) {
    const int top = m0[2 * i] > m0[2 * i + 1] ? m0[2 * i] : m0[2 * i + 1];
    const int bottom = m1[2 * i] > m1[2 * i + 1] ? m1[2 * i] : m1[2 * i + 1];
    const int margin = 64 - (top > bottom ? top : bottom);
    // Mask 0 gives 1025, 63 gives 17, and 64 or more gives 1. The added 1 keeps every weight
    // positive, so cells deep inside the person can still be normalised. The largest luma product,
    // 4 * 255 * 1025 = 1045500, is exact in a float.
    const int weight = 16 * (margin > 0 ? margin : 0) + 1;
    const int sum_y = y0[2 * i] + y0[2 * i + 1] + y1[2 * i] + y1[2 * i + 1];
    out_y[i] = static_cast<float>(sum_y * weight);
    out_u[i] = static_cast<float>(u[i] * weight * 4);
    out_v[i] = static_cast<float>(v[i] * weight * 4);
    out_weight[i] = static_cast<float>(weight * 4);
  }
}

BLUR_VECTORIZE void BlendRow(const uint8_t* __restrict background,
                             const uint8_t* __restrict alpha, uint8_t* __restrict dst,
                             int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t a = alpha[x];
    // At most 255 * 255 + 128 = 65153, so it fits 16 bits. The next line divides by 255 with
    // rounding, using shifts only: dst 200, background 100 and alpha 128 give 38428, then (38428 +
    // 150) >> 8 = 150.
    const uint16_t t = static_cast<uint16_t>(dst[x] * a + background[x] * (255 - a) + 128);
    dst[x] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

// Zero-padded box sums of the same row of four planes divided by the box size, side by side
// for the sake of the running sums' latency; `copy` holds 4 * width floats.
void BoxRows(float* const rows[4], int width, int radius, float* copy) {
  // The results overwrite the rows, yet the running sums must later subtract the original values.
  for (int p = 0; p < 4; ++p) std::memcpy(copy + p * width, rows[p], sizeof(float) * width);
  const float* c0 = copy;
  const float* c1 = copy + width;
  const float* c2 = copy + 2 * width;
  const float* c3 = copy + 3 * width;
  // The full box size is used at the borders too. A row of 3s with radius 1 gives 2 at the ends,
  // but a weight of 1 falls to 2/3 there, and normalising brings back 3.
  const double scale = 1.0 / (2 * radius + 1);
  // Double precision, as repeated adding and subtracting along a row would build up rounding error
  // in a float.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  // Preloads the part of the first box before its right end. With radius 2 these are columns 0 and
  // 1, and x = 0 adds column 2. The limit covers rows narrower than the radius.
  for (int x = 0; x < std::min(radius, width); ++x) {
    s0 += c0[x];
    s1 += c1[x];
    s2 += c2[x];
    s3 += c3[x];
  }
  for (int x = 0; x < width; ++x) {
    const int in = x + radius;
    if (in < width) {
      s0 += c0[in];
      s1 += c1[in];
      s2 += c2[in];
      s3 += c3[in];
    }
    rows[0][x] = static_cast<float>(s0 * scale);
    rows[1][x] = static_cast<float>(s1 * scale);
    rows[2][x] = static_cast<float>(s2 * scale);
    rows[3][x] = static_cast<float>(s3 * scale);
    // Column x - radius still belongs to the box at x, so it leaves only after the result is
    // stored.
    const int out = x - radius;
    if (out >= 0) {
      s0 -= c0[out];
      s1 -= c1[out];
      s2 -= c2[out];
      s3 -= c3[out];
    }
  }
}

void AddRow(double* __restrict sums, const float* __restrict row, int width) {
  for (int x = 0; x < width; ++x) sums[x] += row[x];
}

void SubtractRow(double* __restrict sums, const float* __restrict row, int width) {
  for (int x = 0; x < width; ++x) sums[x] -= row[x];
}

void StoreRow(float* __restrict row, const double* __restrict sums, double scale, int width) {
  for (int x = 0; x < width; ++x) row[x] = static_cast<float>(sums[x] * scale);
}

// Zero-padded vertical box over a plane, running whole rows of sums.
void BoxColumns(float* plane, int stride, int width, int height, int radius,
                BoxBlurScratch* scratch) {
  // Keeps one running sum per column and moves them all down a row at a time, which reads memory
  // in order instead of striding down each column. The plane is copied first, packed at width, for
  // the same reason as in BoxRows.
  const double scale = 1.0 / (2 * radius + 1);
  float* copy = scratch->plane.data();
  double* sums = scratch->sums.data();
  for (int y = 0; y < height; ++y) {
    std::memcpy(copy + static_cast<ptrdiff_t>(y) * width,
                plane + static_cast<ptrdiff_t>(y) * stride, sizeof(float) * width);
  }
  std::fill(sums, sums + width, 0.0);
  for (int y = 0; y < std::min(radius, height); ++y) {
    AddRow(sums, copy + static_cast<ptrdiff_t>(y) * width, width);
  }
  for (int y = 0; y < height; ++y) {
    if (y + radius < height) AddRow(sums, copy + static_cast<ptrdiff_t>(y + radius) * width, width);
    StoreRow(plane + static_cast<ptrdiff_t>(y) * stride, sums, scale, width);
    // After the store, because this row is still part of the box around y.
    if (y - radius >= 0) {
      SubtractRow(sums, copy + static_cast<ptrdiff_t>(y - radius) * width, width);
    }
  }
}

void SumPairs(const float* __restrict top, const float* __restrict bottom, float* __restrict out,
              int pairs) {
  for (int i = 0; i < pairs; ++i) {
    out[i] = (top[2 * i] + top[2 * i + 1]) + (bottom[2 * i] + bottom[2 * i + 1]);
  }
}

}  // namespace

// The plain path: every cell goes through WeightCell, including those at odd edges.
int WeightBackgroundI420_C(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                           int src_stride_u, const uint8_t* src_v, int src_stride_v,
                           const uint8_t* mask, int mask_stride, int width, int height,
                           const WeightedPlanes& dst) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 ||
      !ValidPlanes(dst, cells_x)) {
    return -1;
  }
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      const ptrdiff_t cell = static_cast<ptrdiff_t>(cy) * dst.stride + cx;
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy,
                 src_u[static_cast<ptrdiff_t>(cy) * src_stride_u + cx],
                 src_v[static_cast<ptrdiff_t>(cy) * src_stride_v + cx], dst.y + cell,
                 dst.u + cell, dst.v + cell, dst.weight + cell);
    }
  }
  return 0;
}

int WeightBackgroundI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                         int src_stride_u, const uint8_t* src_v, int src_stride_v,
                         const uint8_t* mask, int mask_stride, int width, int height,
                         const WeightedPlanes& dst) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 ||
      !ValidPlanes(dst, cells_x)) {
    return -1;
  }
  // Blocks with both columns inside. At width 5 this is 2 of the 3 cells, and the last one goes to
  // WeightCell.
  const int whole_x = width / 2;
  for (int cy = 0; cy < cells_y; ++cy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(cy) * dst.stride;
    const uint8_t* u = src_u + static_cast<ptrdiff_t>(cy) * src_stride_u;
    const uint8_t* v = src_v + static_cast<ptrdiff_t>(cy) * src_stride_v;
    // Stays 0 for the single bottom row of an odd height, so WeightCell then handles the whole
    // row.
    int first_partial = 0;
    if (2 * cy + 1 < height) {
      const ptrdiff_t y0 = static_cast<ptrdiff_t>(2 * cy);
      WeightRowPair(src_y + y0 * src_stride_y, src_y + (y0 + 1) * src_stride_y,
                    mask + y0 * mask_stride, mask + (y0 + 1) * mask_stride, u, v, dst.y + row,
                    dst.u + row, dst.v + row, dst.weight + row, whole_x);
      first_partial = whole_x;
    }
    for (int cx = first_partial; cx < cells_x; ++cx) {
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy, u[cx], v[cx],
                 dst.y + row + cx, dst.u + row + cx, dst.v + row + cx, dst.weight + row + cx);
    }
  }
  return 0;
}

// Halves the grid by adding, not averaging. Values and weights grow together, so cells with more
// background count for more and the later division still holds.
int SumWeightedPlanes2x2(const WeightedPlanes& src, int width, int height,
                         const WeightedPlanes& dst) {
  const int out_width = (width + 1) / 2;
  const int out_height = (height + 1) / 2;
  if (width <= 0 || height <= 0 || !ValidPlanes(src, width) || !ValidPlanes(dst, out_width)) {
    return -1;
  }
  const float* in[4] = {src.y, src.u, src.v, src.weight};
  float* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  const int pairs = width / 2;
  for (int p = 0; p < 4; ++p) {
    for (int oy = 0; oy < out_height; ++oy) {
      const float* top = in[p] + static_cast<ptrdiff_t>(2 * oy) * src.stride;
      const bool has_bottom = 2 * oy + 1 < height;
      float* o = out[p] + static_cast<ptrdiff_t>(oy) * dst.stride;
      if (has_bottom) {
        SumPairs(top, top + src.stride, o, pairs);
      } else {
        // The last row of an odd height has no partner, so each cell sums only two values.
        for (int ox = 0; ox < pairs; ++ox) o[ox] = top[2 * ox] + top[2 * ox + 1];
      }
      if (pairs < out_width) {  // odd width: the last column alone
        o[pairs] = top[2 * pairs] + (has_bottom ? top[src.stride + 2 * pairs] : 0.0f);
      }
    }
  }
  return 0;
}

// For sigma 3 the ideal width is sqrt(37) = 6.08, so low becomes 5 and m is 1.5, rounded to 2. The
// boxes are 5, 5 and 7, the radii 2, 2 and 3. Sigma 0 gives three radii of 0.
void GaussianBoxRadii(float sigma, int radii[3]) {
  // Three boxes of widths w_low or w_low + 2 whose variances add up to sigma^2.
  const int passes = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
  int low = static_cast<int>(std::floor(ideal));
  // Widths must be odd so that a box has a centre cell and box / 2 is the same reach on both
  // sides.
  if (low % 2 == 0) --low;
  low = std::max(low, 1);
  const double m = (12.0 * sigma * sigma - passes * low * low - 4.0 * passes * low - 3.0 * passes) /
                   (-4.0 * low - 4.0);
  // Clamped because the rounded solution must stay a number of passes, from 0 to 3.
  const int low_passes = std::min(passes, std::max(0, static_cast<int>(std::lround(m))));
  for (int i = 0; i < passes; ++i) {
    const int box = i < low_passes ? low : low + 2;
    radii[i] = box / 2;
  }
}

void BoxBlurScratch::Resize(int width, int height) {
  // BoxColumns copies a whole plane, BoxRows four rows. The second need is the larger when the
  // height is under 4.
  plane.resize(std::max<size_t>(static_cast<size_t>(width) * height, 4 * static_cast<size_t>(width)));
  sums.resize(std::max(width, height) + 1);
}

// Blurs in place, rows and then columns in each pass. Three box passes come close to a Gaussian,
// and the weight plane must take the same ones as the colours.
int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height,
                          const int radii[3], BoxBlurScratch* scratch) {
  // Scratch that was sized for a smaller grid is refused here, as the row and column helpers do
  // not check it.
  if (width <= 0 || height <= 0 || !ValidPlanes(planes, width) || !scratch ||
      scratch->plane.size() < static_cast<size_t>(width) * std::max(height, 4) ||
      scratch->sums.size() < static_cast<size_t>(std::max(width, height))) {
    return -1;
  }
  float* all[4] = {planes.y, planes.u, planes.v, planes.weight};
  for (int pass = 0; pass < 3; ++pass) {
    const int radius = radii[pass];
    // A box one cell wide would change nothing.
    if (radius <= 0) continue;
    for (int y = 0; y < height; ++y) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * planes.stride;
      float* const rows[4] = {all[0] + offset, all[1] + offset, all[2] + offset, all[3] + offset};
      BoxRows(rows, width, radius, scratch->plane.data());
    }
    for (float* plane : all) BoxColumns(plane, planes.stride, width, height, radius, scratch);
  }
  return 0;
}

int NormalizeWeightedPlanes(const WeightedPlanes& src, int width, int height, uint8_t* dst_y,
                            int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                            int dst_stride_v) {
  if (width <= 0 || height <= 0 || !ValidPlanes(src, width) || !dst_y || !dst_u || !dst_v) {
    return -1;
  }
  auto to_byte = [](float sum, float inverse) {
    // Clamped before the cast, since converting an out-of-range float to an integer is undefined;
    // adding 0.5 rounds to nearest.
    const float value = std::min(255.0f, std::max(0.0f, sum * inverse));
    return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
  };
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(y) * src.stride;
    for (int x = 0; x < width; ++x) {
      const float weight = src.weight[row + x];
      // A cell without weight becomes 0 in all three planes instead of dividing by zero.
      const float inverse = weight > 0.0f ? 1.0f / weight : 0.0f;
      dst_y[static_cast<ptrdiff_t>(y) * dst_stride_y + x] = to_byte(src.y[row + x], inverse);
      dst_u[static_cast<ptrdiff_t>(y) * dst_stride_u + x] = to_byte(src.u[row + x], inverse);
      dst_v[static_cast<ptrdiff_t>(y) * dst_stride_v + x] = to_byte(src.v[row + x], inverse);
    }
  }
  return 0;
}

int BlendPlaneByMask_C(const uint8_t* background, int background_stride, const uint8_t* alpha,
                       int alpha_stride, uint8_t* dst, int dst_stride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* b = background + static_cast<ptrdiff_t>(y) * background_stride;
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(y) * alpha_stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    for (int x = 0; x < width; ++x) {
      const int total = d[x] * a[x] + b[x] * (255 - a[x]);
      // Rounds total / 255 to nearest in integers: for 38300, (76600 + 255) / 510 = 150.
      d[x] = static_cast<uint8_t>((2 * total + 255) / 510);
    }
  }
  return 0;
}

// Alpha 255 keeps the frame's pixel and 0 takes the background's. BlendRow forbids overlap, so dst
// must share no memory with the background or the mask.
int BlendPlaneByMask(const uint8_t* background, int background_stride, const uint8_t* alpha,
                     int alpha_stride, uint8_t* dst, int dst_stride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    BlendRow(background + static_cast<ptrdiff_t>(y) * background_stride,
             alpha + static_cast<ptrdiff_t>(y) * alpha_stride,
             dst + static_cast<ptrdiff_t>(y) * dst_stride, width);
  }
  return 0;
}

}  // namespace effects
