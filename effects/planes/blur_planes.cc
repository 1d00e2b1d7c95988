#include "effects/planes/blur_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"

namespace effects {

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

// so that the vectorised loops need no shuffles.
BLUR_CLONES void SumRowPairs(const uint32_t* __restrict in, uint32_t* __restrict out, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint64_t word;
    std::memcpy(&word, in + 2 * i, sizeof(word));
    out[i] = static_cast<uint32_t>(word) + static_cast<uint32_t>(word >> 32);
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

int WeightBackgroundGridI420_C(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                               int src_stride_u, const uint8_t* src_v, int src_stride_v,
                               const uint8_t* mask, int mask_stride, int width, int height,
                               int halvings, const WeightedSums& dst) {
  const int cells_x = ChromaWidth(width);
  const int cells_y = ChromaHeight(height);
  const int group = 1 << std::max(0, halvings);
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 || halvings < 0 ||
      halvings > 4 || !ValidSums(dst, (cells_x + group - 1) / group)) {
    return -1;
  }
  WeightedSumGrid grid;
  grid.Resize(cells_x, cells_y);
  const WeightedSums cells = grid.planes();
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      const ptrdiff_t cell = static_cast<ptrdiff_t>(cy) * cells.stride + cx;
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy,
                 src_u[static_cast<ptrdiff_t>(cy) * src_stride_u + cx],
                 src_v[static_cast<ptrdiff_t>(cy) * src_stride_v + cx], cells.y + cell,
                 cells.u + cell, cells.v + cell, cells.weight + cell);
    }
  }
  for (int halving = 0; halving < halvings; ++halving) {
    WeightedSumGrid half;
    half.Resize((grid.width() + 1) / 2, (grid.height() + 1) / 2);
    SumWeightedSums2x2(grid.planes(), grid.width(), grid.height(), half.planes());
    grid = std::move(half);
  }
  const WeightedSums from = grid.planes();
  const uint32_t* in[4] = {from.y, from.u, from.v, from.weight};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  for (int p = 0; p < 4; ++p) {
    for (int row = 0; row < grid.height(); ++row) {
      std::copy_n(in[p] + static_cast<ptrdiff_t>(row) * from.stride, grid.width(),
                  out[p] + static_cast<ptrdiff_t>(row) * dst.stride);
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
  const int cells_x = ChromaWidth(width);
  const int cells_y = ChromaHeight(height);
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
}  // namespace effects
