#include "effects/planes/blur_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"

namespace effects {

void WeightScratch::Resize(int chromaWidth) {
  if (chromaWidth == width_) return;
  width_ = chromaWidth;
  rows_.assign(static_cast<size_t>(chromaWidth) * 12, 0u);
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
void WeightCell(const uint8_t* srcY, int srcStrideY, const uint8_t* mask, int maskStride, int width,
                int height, int cx, int cy, int chromaU, int chromaV, uint32_t* outY,
                uint32_t* outU, uint32_t* outV, uint32_t* outWeight) {
  int sumY = 0;
  int count = 0;
  int most = 0;
  for (int dy = 0; dy < 2; ++dy) {
    const int y = 2 * cy + dy;
    if (y >= height) break;
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * cx + dx;
      if (x >= width) break;
      most = std::max<int>(most, mask[static_cast<ptrdiff_t>(y) * maskStride + x]);
      sumY += srcY[static_cast<ptrdiff_t>(y) * srcStrideY + x];
      ++count;
    }
  }
  const uint32_t weight = static_cast<uint32_t>(BackgroundWeight(most));
  *outY = static_cast<uint32_t>(sumY) * weight;
  *outU = static_cast<uint32_t>(chromaU * count) * weight;
  *outV = static_cast<uint32_t>(chromaV * count) * weight;
  *outWeight = weight * static_cast<uint32_t>(count);
}

// Adds one chroma row of cells (two luma rows) to the sums.
BLUR_CLONES void AddWeightedRowPair(const uint8_t* __restrict y0, const uint8_t* __restrict y1,
                                    const uint8_t* __restrict m0, const uint8_t* __restrict m1,
                                    const uint8_t* __restrict u, const uint8_t* __restrict v,
                                    uint32_t* __restrict outY, uint32_t* __restrict outU,
                                    uint32_t* __restrict outV, uint32_t* __restrict outWeight,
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
    const uint16_t sumY =
        static_cast<uint16_t>((luma0 & 255) + (luma0 >> 8) + (luma1 & 255) + (luma1 >> 8));
    outY[i] += static_cast<uint32_t>(sumY) * weight;
    outU[i] += static_cast<uint32_t>(u[i]) * weight * 4;
    outV[i] += static_cast<uint32_t>(v[i]) * weight * 4;
    outWeight[i] += static_cast<uint32_t>(weight) * 4;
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
                              uint8_t* __restrict outY, uint8_t* __restrict outU,
                              uint8_t* __restrict outV, int width) {
  for (int x = 0; x < width; ++x) {
    const float inverse = weight[x] > 0.0f ? 1.0f / weight[x] : 0.0f;
    outY[x] = ToByte(y[x], inverse);
    outU[x] = ToByte(u[x], inverse);
    outV[x] = ToByte(v[x], inverse);
  }
}

}  // namespace

int WeightBackgroundGridI420_C(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                               int srcStrideU, const uint8_t* srcV, int srcStrideV,
                               const uint8_t* mask, int maskStride, int width, int height,
                               int halvings, const WeightedSums& dst) {
  const int cellsX = ChromaWidth(width);
  const int cellsY = ChromaHeight(height);
  const int group = 1 << std::max(0, halvings);
  if (!srcY || !srcU || !srcV || !mask || width <= 0 || height <= 0 || halvings < 0 ||
      halvings > 4 || !ValidSums(dst, (cellsX + group - 1) / group)) {
    return -1;
  }
  WeightedSumGrid grid;
  grid.Resize(cellsX, cellsY);
  const WeightedSums cells = grid.planes();
  for (int cy = 0; cy < cellsY; ++cy) {
    for (int cx = 0; cx < cellsX; ++cx) {
      const ptrdiff_t cell = static_cast<ptrdiff_t>(cy) * cells.stride + cx;
      WeightCell(srcY, srcStrideY, mask, maskStride, width, height, cx, cy,
                 srcU[static_cast<ptrdiff_t>(cy) * srcStrideU + cx],
                 srcV[static_cast<ptrdiff_t>(cy) * srcStrideV + cx], cells.y + cell, cells.u + cell,
                 cells.v + cell, cells.weight + cell);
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
  const int outWidth = (width + 1) / 2;
  const int outHeight = (height + 1) / 2;
  if (width <= 0 || height <= 0 || !ValidSums(src, width) || !ValidSums(dst, outWidth)) {
    return -1;
  }
  const uint32_t* in[4] = {src.y, src.u, src.v, src.weight};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  for (int p = 0; p < 4; ++p) {
    for (int oy = 0; oy < outHeight; ++oy) {
      for (int ox = 0; ox < outWidth; ++ox) {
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

int WeightBackgroundGridI420(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                             int srcStrideU, const uint8_t* srcV, int srcStrideV,
                             const uint8_t* mask, int maskStride, int width, int height,
                             int halvings, const WeightedSums& dst, WeightScratch* scratch) {
  const int cellsX = ChromaWidth(width);
  const int cellsY = ChromaHeight(height);
  const int group = 1 << std::max(0, halvings);
  const int gridWidth = (cellsX + group - 1) / group;
  if (!srcY || !srcU || !srcV || !mask || !scratch || width <= 0 || height <= 0 || halvings < 0 ||
      halvings > 4 || !ValidSums(dst, gridWidth)) {
    return -1;
  }
  scratch->Resize(cellsX);
  // Rows 0-3: the cells of the chroma rows of one grid row, summed; 4-11: their halvings.
  uint32_t* cellRows[4] = {scratch->row(0), scratch->row(1), scratch->row(2), scratch->row(3)};
  uint32_t* halfRows[2][4] = {
      {scratch->row(4), scratch->row(5), scratch->row(6), scratch->row(7)},
      {scratch->row(8), scratch->row(9), scratch->row(10), scratch->row(11)}};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  const int wholeX = width / 2;
  for (int p = 0; p < 4; ++p) std::fill(cellRows[p], cellRows[p] + cellsX, 0u);
  for (int cy = 0; cy < cellsY; ++cy) {
    const uint8_t* u = srcU + static_cast<ptrdiff_t>(cy) * srcStrideU;
    const uint8_t* v = srcV + static_cast<ptrdiff_t>(cy) * srcStrideV;
    int firstPartial = 0;
    if (2 * cy + 1 < height) {
      const ptrdiff_t y0 = static_cast<ptrdiff_t>(2 * cy);
      AddWeightedRowPair(srcY + y0 * srcStrideY, srcY + (y0 + 1) * srcStrideY,
                         mask + y0 * maskStride, mask + (y0 + 1) * maskStride, u, v, cellRows[0],
                         cellRows[1], cellRows[2], cellRows[3], wholeX);
      firstPartial = wholeX;
    }
    for (int cx = firstPartial; cx < cellsX; ++cx) {
      uint32_t cell[4];
      WeightCell(srcY, srcStrideY, mask, maskStride, width, height, cx, cy, u[cx], v[cx], &cell[0],
                 &cell[1], &cell[2], &cell[3]);
      for (int p = 0; p < 4; ++p) cellRows[p][cx] += cell[p];
    }
    if ((cy + 1) % group != 0 && cy + 1 != cellsY) continue;
    // The grid row is complete: halve it `halvings` times, a lone last cell carried over.
    const ptrdiff_t row = static_cast<ptrdiff_t>(cy / group) * dst.stride;
    for (int p = 0; p < 4; ++p) {
      const uint32_t* source = cellRows[p];
      int count = cellsX;
      for (int h = 0; h < halvings; ++h) {
        uint32_t* target = halfRows[h % 2][p];
        const int pairs = count / 2;
        SumRowPairs(source, target, pairs);
        if (count % 2) target[pairs] = source[count - 1];
        count = (count + 1) / 2;
        source = target;
      }
      std::copy(source, source + gridWidth, out[p] + row);
      std::fill(cellRows[p], cellRows[p] + cellsX, 0u);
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

int NormalizeWeightedPlanes(const WeightedPlanes& src, int width, int height, uint8_t* dstY,
                            int dstStrideY, uint8_t* dstU, int dstStrideU, uint8_t* dstV,
                            int dstStrideV) {
  if (width <= 0 || height <= 0 || !ValidPlanes(src, width) || !dstY || !dstU || !dstV) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(y) * src.stride;
    NormalizeRow(src.y + row, src.u + row, src.v + row, src.weight + row,
                 dstY + static_cast<ptrdiff_t>(y) * dstStrideY,
                 dstU + static_cast<ptrdiff_t>(y) * dstStrideU,
                 dstV + static_cast<ptrdiff_t>(y) * dstStrideV, width);
  }
  return 0;
}
}  // namespace effects
