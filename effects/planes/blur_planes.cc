#include "effects/planes/blur_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/planes/target_clones.h"

namespace effects {

void WeightedGrid::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  storage_.assign(static_cast<size_t>(width) * height * 4, 0.0f);
}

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

void WeightedSumGrid::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  storage_.assign(static_cast<size_t>(width) * height * 4, 0u);
}

WeightedSums WeightedSumGrid::sums() {
  const size_t plane = static_cast<size_t>(width_) * height_;
  WeightedSums sums;
  sums.y = storage_.data();
  sums.u = sums.y + plane;
  sums.v = sums.u + plane;
  sums.weight = sums.v + plane;
  sums.stride = width_;
  return sums;
}

void WeightScratch::Resize(int chroma_width) {
  if (chroma_width == width_) return;
  width_ = chroma_width;
  rows_.assign(static_cast<size_t>(chroma_width) * 12, 0u);
}

namespace {

bool ValidSums(const WeightedSums& sums, int width) {
  return sums.y && sums.u && sums.v && sums.weight && sums.stride >= width;
}

bool ValidPlanes(const WeightedPlanes& planes, int width) {
  return planes.y && planes.u && planes.v && planes.weight && planes.stride >= width;
}

// One chroma cell from whatever part of its 2x2 luma block lies inside the frame. The block
// takes the weight of its most person-like pixel: its chroma sample mixes all four.
void WeightCell(const uint8_t* src_y, int src_stride_y, const uint8_t* mask, int mask_stride,
                int width, int height, int cx, int cy, int chroma_u, int chroma_v, uint32_t* out_y,
                uint32_t* out_u, uint32_t* out_v, uint32_t* out_weight) {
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
  const uint32_t weight = static_cast<uint32_t>(BackgroundWeight(most));
  *out_y = static_cast<uint32_t>(sum_y) * weight;
  *out_u = static_cast<uint32_t>(chroma_u * count) * weight;
  *out_v = static_cast<uint32_t>(chroma_v * count) * weight;
  *out_weight = weight * static_cast<uint32_t>(count);
}

// Adds one chroma row of cells (two luma rows) to the sums.
BLUR_CLONES void AddWeightedRowPair(const uint8_t* __restrict y0, const uint8_t* __restrict y1,
                                    const uint8_t* __restrict m0, const uint8_t* __restrict m1,
                                    const uint8_t* __restrict u, const uint8_t* __restrict v,
                                    uint32_t* __restrict out_y, uint32_t* __restrict out_u,
                                    uint32_t* __restrict out_v, uint32_t* __restrict out_weight,
                                    int cells) {
  // A cell's two pixels of a row as one 16-bit word, so that the loop needs no shuffles of
  // bytes: max and sum of its two halves take either byte order.
  auto pair = [](const uint8_t* row, int i) {
    uint16_t word;
    std::memcpy(&word, row + 2 * i, sizeof(word));
    return word;
  };
  for (int i = 0; i < cells; ++i) {
    const uint16_t mask0 = pair(m0, i);
    const uint16_t mask1 = pair(m1, i);
    const uint16_t luma0 = pair(y0, i);
    const uint16_t luma1 = pair(y1, i);
    const uint16_t top = (mask0 & 255) > (mask0 >> 8) ? (mask0 & 255) : (mask0 >> 8);
    const uint16_t bottom = (mask1 & 255) > (mask1 >> 8) ? (mask1 & 255) : (mask1 >> 8);
    const uint16_t most = top > bottom ? top : bottom;
    const uint16_t weight = static_cast<uint16_t>(most >= 64 ? 1 : 16 * (64 - most) + 1);
    const uint16_t sum_y =
        static_cast<uint16_t>((luma0 & 255) + (luma0 >> 8) + (luma1 & 255) + (luma1 >> 8));
    out_y[i] += static_cast<uint32_t>(sum_y) * weight;
    out_u[i] += static_cast<uint32_t>(u[i]) * weight * 4;
    out_v[i] += static_cast<uint32_t>(v[i]) * weight * 4;
    out_weight[i] += static_cast<uint32_t>(weight) * 4;
  }
}

BLUR_CLONES void BlendRow(const uint8_t* __restrict background, const uint8_t* __restrict alpha,
                          uint8_t* __restrict dst, int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t a = alpha[x];
    const uint16_t t = static_cast<uint16_t>(dst[x] * a + background[x] * (255 - a) + 128);
    dst[x] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

using Float4 = float __attribute__((vector_size(16), may_alias));
using Double4 = double __attribute__((vector_size(32)));

// Zero-padded box sums of `kRows` rows of the four planes divided by the box size. A row's
// four values of a column are one vector in `copy` (kRows per column), so that every running
// sum takes a lane: the same steps as a sum of its own, all of them at once.
template <int kRows>
BLUR_CLONES void BoxRows(float* const* rows, int width, int radius, Float4* __restrict copy) {
  for (int x = 0; x < width; ++x) {
    for (int r = 0; r < kRows; ++r) {
      copy[kRows * x + r] =
          Float4{rows[4 * r][x], rows[4 * r + 1][x], rows[4 * r + 2][x], rows[4 * r + 3][x]};
    }
  }
  const double scale = 1.0 / (2 * radius + 1);
  Double4 sums[kRows] = {};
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
      const Float4 value = __builtin_convertvector(sums[r] * scale, Float4);
      for (int p = 0; p < 4; ++p) rows[4 * r + p][x] = value[p];
    }
    const int out = x - radius;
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
    if (y - radius >= 0) {
      SubtractRow(sums, copy + static_cast<ptrdiff_t>(y - radius) * width, width);
    }
  }
}

// Neighbour pairs read as one word of twice the width (either half order gives the same sum),
// so that the vectorised loops need no shuffles.
BLUR_CLONES void SumRowPairs(const uint32_t* __restrict in, uint32_t* __restrict out, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint64_t word;
    std::memcpy(&word, in + 2 * i, sizeof(word));
    out[i] = static_cast<uint32_t>(word) + static_cast<uint32_t>(word >> 32);
  }
}

BLUR_CLONES void MaskPairs(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                           uint8_t* __restrict out, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint16_t upper;
    uint16_t lower;
    std::memcpy(&upper, top + 2 * i, sizeof(upper));
    std::memcpy(&lower, bottom + 2 * i, sizeof(lower));
    out[i] = static_cast<uint8_t>(
        ((upper & 255) + (upper >> 8) + (lower & 255) + (lower >> 8) + 2) >> 2);
  }
}

inline uint8_t BlendValue(int frame, int background, int alpha) {
  const int total = frame * alpha + background * (255 - alpha);
  return static_cast<uint8_t>((2 * total + 255) / 510);
}

// Fixed-point bilinear enlargement: horizontally to 1/128 units, then vertically with a
// rounded 1/32768 fraction of the difference, then back to bytes.
inline int16_t HorizontalQ7(const uint8_t* row, int i0, int i1, int w1) {
  return static_cast<int16_t>(row[i0] * (128 - w1) + row[i1] * w1);
}

inline uint8_t VerticalQ15(int16_t top, int16_t bottom, int16_t fraction) {
  const int value = top + (((bottom - top) * fraction + 16384) >> 15);
  return static_cast<uint8_t>((value + 64) >> 7);
}

// One row of the grid to full width in 1/128 units, a run of targets between the same two
// cells at a time: 128 * a + w * (b - a) is the reference's a * (128 - w) + b * w.
void ResampleBytes(const uint8_t* source, const ResampleTable& columns, int16_t* out) {
  const int16_t* w1 = columns.weight1_q7.data();
  for (size_t run = 0; run + 1 < columns.runs.size(); ++run) {
    const int begin = columns.runs[run];
    const int end = columns.runs[run + 1];
    const int first = source[columns.index0[begin]];
    const int16_t base = static_cast<int16_t>(first * 128);
    const int16_t delta = static_cast<int16_t>(source[columns.index1[begin]] - first);
    for (int x = begin; x < end; ++x) out[x] = static_cast<int16_t>(base + delta * w1[x]);
  }
}

BLUR_CLONES void VerticalBytes(const int16_t* __restrict top, const int16_t* __restrict bottom,
                               int16_t fraction, uint8_t* __restrict out, int width) {
  for (int x = 0; x < width; ++x) {
    const int16_t difference = static_cast<int16_t>(bottom[x] - top[x]);
    const int16_t step = static_cast<int16_t>((difference * fraction + 16384) >> 15);
    const int16_t value = static_cast<int16_t>(top[x] + step);
    out[x] = static_cast<uint8_t>((value + 64) >> 7);
  }
}

// Calls blend(begin, end, clear) for the parts of an alpha row that are not wholly opaque,
// judged in chunks of 32 pixels: where alpha is 255 the blend keeps the frame's value anyway,
// and where it is 0 (`clear`) it gives the background's.
template <typename Blend>
void ForTranslucentRuns(const uint8_t* alpha, int width, Blend blend) {
  constexpr int kChunk = 32;
  enum Kind { kNone, kClear, kMixed };
  int run_begin = 0;
  Kind run = kNone;
  int x = 0;
  for (; x + kChunk <= width; x += kChunk) {
    uint64_t words[4];
    std::memcpy(words, alpha + x, sizeof(words));
    Kind kind = kMixed;
    if ((words[0] & words[1] & words[2] & words[3]) == ~uint64_t{0}) {
      kind = kNone;
    } else if ((words[0] | words[1] | words[2] | words[3]) == 0) {
      kind = kClear;
    }
    if (kind == run) continue;
    if (run != kNone) blend(run_begin, x, run == kClear);
    run = kind;
    run_begin = x;
  }
  if (x < width) {
    if (run != kMixed) {
      if (run != kNone) blend(run_begin, x, run == kClear);
      run_begin = x;
    }
    blend(run_begin, width, false);
  } else if (run != kNone) {
    blend(run_begin, width, run == kClear);
  }
}

inline uint8_t ToByte(float sum, float inverse) {
  const float value = std::min(255.0f, std::max(0.0f, sum * inverse));
  return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
}

BLUR_CLONES void NormalizeRow(const float* __restrict y, const float* __restrict u,
                              const float* __restrict v, const float* __restrict weight,
                              uint8_t* __restrict out_y, uint8_t* __restrict out_u,
                              uint8_t* __restrict out_v, int width) {
  for (int x = 0; x < width; ++x) {
    const float inverse = weight[x] > 0.0f ? 1.0f / weight[x] : 0.0f;
    out_y[x] = ToByte(y[x], inverse);
    out_u[x] = ToByte(u[x], inverse);
    out_v[x] = ToByte(v[x], inverse);
  }
}

}  // namespace

int DownsampleMask2x2(const uint8_t* mask, int mask_stride, int width, int height, uint8_t* dst,
                      int dst_stride) {
  if (!mask || !dst || width <= 0 || height <= 0) return -1;
  const int out_width = (width + 1) / 2;
  const int out_height = (height + 1) / 2;
  const int pairs = width / 2;
  for (int oy = 0; oy < out_height; ++oy) {
    const uint8_t* top = mask + static_cast<ptrdiff_t>(2 * oy) * mask_stride;
    const bool has_bottom = 2 * oy + 1 < height;
    const uint8_t* bottom = has_bottom ? top + mask_stride : top;
    uint8_t* out = dst + static_cast<ptrdiff_t>(oy) * dst_stride;
    MaskPairs(top, bottom, out, pairs);  // a missing bottom row counts the top one twice
    if (pairs < out_width) {
      out[pairs] = static_cast<uint8_t>((top[2 * pairs] + bottom[2 * pairs] + 1) >> 1);
    }
  }
  return 0;
}

int BlendUpsampledPlane_C(const uint8_t* background, int background_stride,
                          const ResampleTable& columns, const ResampleTable& rows,
                          const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                          int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0 ||
      static_cast<int>(columns.index0.size()) != width ||
      static_cast<int>(rows.index0.size()) != height) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* top = background + static_cast<ptrdiff_t>(rows.index0[y]) * background_stride;
    const uint8_t* bottom = background + static_cast<ptrdiff_t>(rows.index1[y]) * background_stride;
    for (int x = 0; x < width; ++x) {
      const int c0 = columns.index0[x];
      const int c1 = columns.index1[x];
      const int w1 = columns.weight1_q7[x];
      const uint8_t enlarged = VerticalQ15(HorizontalQ7(top, c0, c1, w1),
                                           HorizontalQ7(bottom, c0, c1, w1), rows.weight1_q15[y]);
      uint8_t& pixel = dst[static_cast<ptrdiff_t>(y) * dst_stride + x];
      pixel = BlendValue(pixel, enlarged, alpha[static_cast<ptrdiff_t>(y) * alpha_stride + x]);
    }
  }
  return 0;
}

int BlendUpsampledPlane(const uint8_t* background, int background_stride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alpha_stride, uint8_t* dst, int dst_stride,
                        int width, int height, std::vector<int16_t>* scratch) {
  if (!background || !alpha || !dst || !scratch || width <= 0 || height <= 0 ||
      static_cast<int>(columns.index0.size()) != width ||
      static_cast<int>(rows.index0.size()) != height) {
    return -1;
  }
  scratch->resize(static_cast<size_t>(width) * 3);
  int16_t* upper = scratch->data();
  int16_t* lower = upper + width;
  uint8_t* enlarged = reinterpret_cast<uint8_t*>(lower + width);
  int cached0 = -1;
  int cached1 = -1;
  for (int y = 0; y < height; ++y) {
    const int r0 = rows.index0[y];
    const int r1 = rows.index1[y];
    if (r0 != cached0 || r1 != cached1) {
      if (r0 == cached1) {
        std::swap(upper, lower);
      } else {
        ResampleBytes(background + static_cast<ptrdiff_t>(r0) * background_stride, columns, upper);
      }
      ResampleBytes(background + static_cast<ptrdiff_t>(r1) * background_stride, columns, lower);
      cached0 = r0;
      cached1 = r1;
    }
    const uint8_t* alpha_row = alpha + static_cast<ptrdiff_t>(y) * alpha_stride;
    uint8_t* dst_row = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    const int16_t fraction = rows.weight1_q15[y];
    ForTranslucentRuns(alpha_row, width, [&](int begin, int end, bool clear) {
      if (clear) {
        VerticalBytes(upper + begin, lower + begin, fraction, dst_row + begin, end - begin);
      } else {
        VerticalBytes(upper + begin, lower + begin, fraction, enlarged + begin, end - begin);
        BlendRow(enlarged + begin, alpha_row + begin, dst_row + begin, end - begin);
      }
    });
  }
  return 0;
}

int WeightBackgroundI420_C(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                           int src_stride_u, const uint8_t* src_v, int src_stride_v,
                           const uint8_t* mask, int mask_stride, int width, int height,
                           const WeightedSums& dst) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 ||
      !ValidSums(dst, cells_x)) {
    return -1;
  }
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      const ptrdiff_t cell = static_cast<ptrdiff_t>(cy) * dst.stride + cx;
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy,
                 src_u[static_cast<ptrdiff_t>(cy) * src_stride_u + cx],
                 src_v[static_cast<ptrdiff_t>(cy) * src_stride_v + cx], dst.y + cell, dst.u + cell,
                 dst.v + cell, dst.weight + cell);
    }
  }
  return 0;
}

int SumWeightedSums2x2(const WeightedSums& src, int width, int height, const WeightedSums& dst) {
  const int out_width = (width + 1) / 2;
  const int out_height = (height + 1) / 2;
  if (width <= 0 || height <= 0 || !ValidSums(src, width) || !ValidSums(dst, out_width)) {
    return -1;
  }
  const uint32_t* in[4] = {src.y, src.u, src.v, src.weight};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  for (int p = 0; p < 4; ++p) {
    for (int oy = 0; oy < out_height; ++oy) {
      for (int ox = 0; ox < out_width; ++ox) {
        uint32_t sum = 0;
        for (int dy = 0; dy < 2 && 2 * oy + dy < height; ++dy) {
          for (int dx = 0; dx < 2 && 2 * ox + dx < width; ++dx) {
            sum += in[p][static_cast<ptrdiff_t>(2 * oy + dy) * src.stride + 2 * ox + dx];
          }
        }
        out[p][static_cast<ptrdiff_t>(oy) * dst.stride + ox] = sum;
      }
    }
  }
  return 0;
}

int WeightBackgroundGridI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                             int src_stride_u, const uint8_t* src_v, int src_stride_v,
                             const uint8_t* mask, int mask_stride, int width, int height,
                             int halvings, const WeightedSums& dst, WeightScratch* scratch) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  const int group = 1 << std::max(0, halvings);
  const int grid_width = (cells_x + group - 1) / group;
  if (!src_y || !src_u || !src_v || !mask || !scratch || width <= 0 || height <= 0 ||
      halvings < 0 || halvings > 4 || !ValidSums(dst, grid_width)) {
    return -1;
  }
  scratch->Resize(cells_x);
  // Rows 0-3: the cells of the chroma rows of one grid row, summed; 4-11: their halvings.
  uint32_t* cell_rows[4] = {scratch->row(0), scratch->row(1), scratch->row(2), scratch->row(3)};
  uint32_t* half_rows[2][4] = {
      {scratch->row(4), scratch->row(5), scratch->row(6), scratch->row(7)},
      {scratch->row(8), scratch->row(9), scratch->row(10), scratch->row(11)}};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  const int whole_x = width / 2;
  for (int p = 0; p < 4; ++p) std::fill(cell_rows[p], cell_rows[p] + cells_x, 0u);
  for (int cy = 0; cy < cells_y; ++cy) {
    const uint8_t* u = src_u + static_cast<ptrdiff_t>(cy) * src_stride_u;
    const uint8_t* v = src_v + static_cast<ptrdiff_t>(cy) * src_stride_v;
    int first_partial = 0;
    if (2 * cy + 1 < height) {
      const ptrdiff_t y0 = static_cast<ptrdiff_t>(2 * cy);
      AddWeightedRowPair(src_y + y0 * src_stride_y, src_y + (y0 + 1) * src_stride_y,
                         mask + y0 * mask_stride, mask + (y0 + 1) * mask_stride, u, v, cell_rows[0],
                         cell_rows[1], cell_rows[2], cell_rows[3], whole_x);
      first_partial = whole_x;
    }
    for (int cx = first_partial; cx < cells_x; ++cx) {
      uint32_t cell[4];
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy, u[cx], v[cx],
                 &cell[0], &cell[1], &cell[2], &cell[3]);
      for (int p = 0; p < 4; ++p) cell_rows[p][cx] += cell[p];
    }
    if ((cy + 1) % group != 0 && cy + 1 != cells_y) continue;
    // The grid row is complete: halve it `halvings` times, a lone last cell carried over.
    const ptrdiff_t row = static_cast<ptrdiff_t>(cy / group) * dst.stride;
    for (int p = 0; p < 4; ++p) {
      const uint32_t* source = cell_rows[p];
      int count = cells_x;
      for (int h = 0; h < halvings; ++h) {
        uint32_t* target = half_rows[h % 2][p];
        const int pairs = count / 2;
        SumRowPairs(source, target, pairs);
        if (count % 2) target[pairs] = source[count - 1];
        count = (count + 1) / 2;
        source = target;
      }
      std::copy(source, source + grid_width, out[p] + row);
      std::fill(cell_rows[p], cell_rows[p] + cells_x, 0u);
    }
  }
  return 0;
}

int WeightedSumsToPlanes(const WeightedSums& src, int width, int height,
                         const WeightedPlanes& dst) {
  if (width <= 0 || height <= 0 || !ValidSums(src, width) || !ValidPlanes(dst, width)) return -1;
  const uint32_t* in[4] = {src.y, src.u, src.v, src.weight};
  float* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  for (int p = 0; p < 4; ++p) {
    for (int y = 0; y < height; ++y) {
      const uint32_t* row = in[p] + static_cast<ptrdiff_t>(y) * src.stride;
      float* o = out[p] + static_cast<ptrdiff_t>(y) * dst.stride;
      for (int x = 0; x < width; ++x) o[x] = static_cast<float>(row[x]);
    }
  }
  return 0;
}

void GaussianBoxRadii(float sigma, int radii[3]) {
  // Three boxes of widths w_low or w_low + 2 whose variances add up to sigma^2.
  const int passes = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
  int low = static_cast<int>(std::floor(ideal));
  if (low % 2 == 0) --low;
  low = std::max(low, 1);
  const double m = (12.0 * sigma * sigma - passes * low * low - 4.0 * passes * low - 3.0 * passes) /
                   (-4.0 * low - 4.0);
  const int low_passes = std::min(passes, std::max(0, static_cast<int>(std::lround(m))));
  for (int i = 0; i < passes; ++i) {
    const int box = i < low_passes ? low : low + 2;
    radii[i] = box / 2;
  }
}

void BoxBlurScratch::Resize(int width, int height) {
  plane.resize(
      std::max<size_t>(static_cast<size_t>(width) * height, 8 * static_cast<size_t>(width)));
  sums.resize(std::max(width, height) + 1);
}

int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height, const int radii[3],
                          BoxBlurScratch* scratch) {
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
      BoxRows<2>(rows, width, radius, reinterpret_cast<Float4*>(scratch->plane.data()));
    }
    if (y < height) {
      const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * planes.stride;
      float* const rows[4] = {all[0] + offset, all[1] + offset, all[2] + offset, all[3] + offset};
      BoxRows<1>(rows, width, radius, reinterpret_cast<Float4*>(scratch->plane.data()));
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
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(y) * src.stride;
    NormalizeRow(src.y + row, src.u + row, src.v + row, src.weight + row,
                 dst_y + static_cast<ptrdiff_t>(y) * dst_stride_y,
                 dst_u + static_cast<ptrdiff_t>(y) * dst_stride_u,
                 dst_v + static_cast<ptrdiff_t>(y) * dst_stride_v, width);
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
      d[x] = static_cast<uint8_t>((2 * total + 255) / 510);
    }
  }
  return 0;
}

int BlendPlaneByMask(const uint8_t* background, int background_stride, const uint8_t* alpha,
                     int alpha_stride, uint8_t* dst, int dst_stride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* background_row = background + static_cast<ptrdiff_t>(y) * background_stride;
    const uint8_t* alpha_row = alpha + static_cast<ptrdiff_t>(y) * alpha_stride;
    uint8_t* dst_row = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    ForTranslucentRuns(alpha_row, width, [&](int begin, int end, bool clear) {
      if (clear) {
        std::memcpy(dst_row + begin, background_row + begin, end - begin);
      } else {
        BlendRow(background_row + begin, alpha_row + begin, dst_row + begin, end - begin);
      }
    });
  }
  return 0;
}

}  // namespace effects
