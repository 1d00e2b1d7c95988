/*
 * Reduces an I420 frame to a coarse grid of colour sums weighted by a person mask, and turns such
 * sums back into bytes. A cell starts as one chroma sample with its 2x2 luma block, and each
 * halving merges 2x2 cells, up to four times. WeightBackgroundGridI420_C builds the full grid and
 * then halves it, while WeightBackgroundGridI420 works one grid row at a time in the caller's
 * WeightScratch. The sums y, u, v and weight travel together: WeightedSumsToPlanes makes them
 * floats, and NormalizeWeightedPlanes divides the first three by the fourth. These functions
 * return 0, or -1 before writing anything when their checks fail.
 */
#include "effects/planes/blur_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"

namespace effects {

void WeightScratch::Resize(int chromaWidth) {
  // An unchanged width keeps the old contents, so rows are not zeroed between frames. Users must
  // store into a row before adding to it.
  if (chromaWidth == width_) return;
  width_ = chromaWidth;
  // Twelve rows of one chroma width: four of cell sums and two sets of four for the halvings.
  rows_.assign(static_cast<size_t>(chromaWidth) * 12, 0u);
}

namespace {

// The stride counts elements, not bytes, and must hold a whole row. The number of rows cannot be
// checked here and is the caller's duty.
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
    // With an odd height the last cell has one luma row, and with an odd width one column, so
    // count ends as 4, 2 or 1.
    if (y >= height) break;
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * cx + dx;
      if (x >= width) break;
      most = std::max<int>(most, mask[static_cast<ptrdiff_t>(y) * maskStride + x]);
      sumY += srcY[static_cast<ptrdiff_t>(y) * srcStrideY + x];
      ++count;
    }
  }
  // The chroma sample is multiplied by count so that luma and chroma share one divisor. For weight
  // w, four pixels and a U of 100, outU is 400w and outWeight 4w, which gives 100 again.
  const uint32_t weight = static_cast<uint32_t>(BackgroundWeight(most));
  *outY = static_cast<uint32_t>(sumY) * weight;
  *outU = static_cast<uint32_t>(chromaU * count) * weight;
  *outV = static_cast<uint32_t>(chromaV * count) * weight;
  *outWeight = weight * static_cast<uint32_t>(count);
}

// One cell's weighted sums stored into the grid row's (kFirst) or added to them.
template <bool kFirst>
__attribute__((always_inline)) inline void StoreOrAddCell(
    uint32_t* __restrict outY, uint32_t* __restrict outU, uint32_t* __restrict outV,
    uint32_t* __restrict outWeight, int i, uint32_t y, uint32_t cu, uint32_t cv, uint32_t w) {
  // kFirst is a template argument, so the choice is settled at compile time and costs the row
  // loops no branch per cell.
  if (kFirst) {
    outY[i] = y;
    outU[i] = cu;
    outV[i] = cv;
    outWeight[i] = w;
  } else {
    outY[i] += y;
    outU[i] += cu;
    outV[i] += cv;
    outWeight[i] += w;
  }
}

// One chroma row of cells (two luma rows) stored into the sums (the first row of a grid row)
// or added to them.
template <bool kFirst>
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
    // memcpy reads the two bytes at any alignment, which a cast to a uint16_t pointer would not
    // allow.
    std::memcpy(&word, row + 2 * i, sizeof(word));
    return word;
  };
  for (int i = 0; i < cells; ++i) {
    const uint16_t mask0 = pair(m0, i);
    const uint16_t mask1 = pair(m1, i);
    const uint16_t luma0 = pair(y0, i);
    const uint16_t luma1 = pair(y1, i);
    // The larger of the word's two bytes; together with the lower row this finds the cell's
    // highest mask value.
    const uint16_t top = (mask0 & 255) > (mask0 >> 8) ? (mask0 & 255) : (mask0 >> 8);
    const uint16_t bottom = (mask1 & 255) > (mask1 >> 8) ? (mask1 & 255) : (mask1 >> 8);
    const uint16_t most = top > bottom ? top : bottom;
    // The weight falls from 1025 at mask 0 to 17 at mask 63, and is 1 from 64 up. It is not zero,
    // so a cell wholly on the person still has a mean. WeightCell takes its weight from
    // BackgroundWeight, and the two must agree, or cells at the frame's edge would weigh
    // differently from the rest.
    const uint16_t weight = static_cast<uint16_t>(most >= 64 ? 1 : 16 * (64 - most) + 1);
    // Four bytes sum to at most 1020, so 16 bits are enough. The product with the weight is at
    // most 1020 * 1025 = 1045500 and needs the widening to 32 bits.
    const uint16_t sumY =
        static_cast<uint16_t>((luma0 & 255) + (luma0 >> 8) + (luma1 & 255) + (luma1 >> 8));
    const uint32_t y = static_cast<uint32_t>(sumY) * weight;
    // The 4 is WeightCell's count: this loop is given whole 2x2 blocks only.
    const uint32_t cu = static_cast<uint32_t>(u[i]) * weight * 4;
    const uint32_t cv = static_cast<uint32_t>(v[i]) * weight * 4;
    const uint32_t w = static_cast<uint32_t>(weight) * 4;
    StoreOrAddCell<kFirst>(outY, outU, outV, outWeight, i, y, cu, cv, w);
  }
}

// The same for pairs of neighbouring cells summed into one (the first halving): a pair's four
// pixels of a row as one 32-bit word, its two chroma samples as one 16-bit word. Which cell of
// a pair is which depends on the byte order, the same way for all of them.
template <bool kFirst>
BLUR_CLONES void AddWeightedRowPairHalved(const uint8_t* __restrict y0,
                                          const uint8_t* __restrict y1,
                                          const uint8_t* __restrict m0,
                                          const uint8_t* __restrict m1, const uint8_t* __restrict u,
                                          const uint8_t* __restrict v, uint32_t* __restrict outY,
                                          uint32_t* __restrict outU, uint32_t* __restrict outV,
                                          uint32_t* __restrict outWeight, int pairs) {
  auto quad = [](const uint8_t* row, int i) {
    uint32_t word;
    std::memcpy(&word, row + 4 * i, sizeof(word));
    return word;
  };
  auto duo = [](const uint8_t* row, int i) {
    uint16_t word;
    std::memcpy(&word, row + 2 * i, sizeof(word));
    return static_cast<uint32_t>(word);
  };
  auto most = [](uint32_t a, uint32_t b) { return a > b ? a : b; };
  auto weigh = [](uint32_t mask) { return mask >= 64 ? 1u : 16u * (64u - mask) + 1u; };
  for (int i = 0; i < pairs; ++i) {
    const uint32_t mask0 = quad(m0, i);
    const uint32_t mask1 = quad(m1, i);
    const uint32_t luma0 = quad(y0, i);
    const uint32_t luma1 = quad(y1, i);
    // A is the cell in the low half of the mask and luma words, B the one in the high half. Each
    // cell gets its own weight before the two are added, since one weight for the pair would
    // change the result.
    const uint32_t weightA =
        weigh(most(most(mask0 & 255, (mask0 >> 8) & 255), most(mask1 & 255, (mask1 >> 8) & 255)));
    const uint32_t weightB =
        weigh(most(most((mask0 >> 16) & 255, mask0 >> 24), most((mask1 >> 16) & 255, mask1 >> 24)));
    const uint32_t sumA =
        (luma0 & 255) + ((luma0 >> 8) & 255) + (luma1 & 255) + ((luma1 >> 8) & 255);
    const uint32_t sumB =
        ((luma0 >> 16) & 255) + (luma0 >> 24) + ((luma1 >> 16) & 255) + (luma1 >> 24);
    const uint32_t chromaU = duo(u, i);
    const uint32_t chromaV = duo(v, i);
    const uint32_t y = sumA * weightA + sumB * weightB;
    // The low chroma byte must go with the weight of the low luma half. Both words are loaded the
    // same way, so the match holds in either byte order.
    const uint32_t cu = ((chromaU & 255) * weightA + (chromaU >> 8) * weightB) * 4;
    const uint32_t cv = ((chromaV & 255) * weightA + (chromaV >> 8) * weightB) * 4;
    const uint32_t w = (weightA + weightB) * 4;
    StoreOrAddCell<kFirst>(outY, outU, outV, outWeight, i, y, cu, cv, w);
  }
}

// so that the vectorised loops need no shuffles.
BLUR_CLONES void SumRowPairs(const uint32_t* __restrict in, uint32_t* __restrict out, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint64_t word;
    std::memcpy(&word, in + 2 * i, sizeof(word));
    // The two halves of the 64-bit word are neighbouring sums, and adding them gives the same
    // result whichever comes first.
    out[i] = static_cast<uint32_t>(word) + static_cast<uint32_t>(word >> 32);
  }
}

inline uint8_t ToByte(float sum, float inverse) {
  // Clamping comes before the rounding: 255 + 0.5 still truncates to 255, while a larger value
  // would not fit the byte. A value of 99.6 becomes 100.1 and then 100.
  const float value = std::min(255.0f, std::max(0.0f, sum * inverse));
  return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
}

BLUR_CLONES void NormalizeRow(const float* __restrict y, const float* __restrict u,
                              const float* __restrict v, const float* __restrict weight,
                              uint8_t* __restrict outY, uint8_t* __restrict outU,
                              uint8_t* __restrict outV, int width) {
  for (int x = 0; x < width; ++x) {
    // One division serves the three planes. A pixel without weight gets an inverse of 0, so its
    // three bytes become 0 instead of the result of a division by zero.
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
  // A grid cell spans group x group chroma cells. Three halvings give 8, so 45 cells across need
  // (45 + 7) / 8 = 6 grid cells.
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
  // Halving with rounding up reaches the same width as the single division by group: 45, 23, 12,
  // 6.
  for (int halving = 0; halving < halvings; ++halving) {
    WeightedSumGrid half;
    half.Resize((grid.width() + 1) / 2, (grid.height() + 1) / 2);
    SumWeightedSums2x2(grid.planes(), grid.width(), grid.height(), half.planes());
    // The move replaces the grid's storage, so the planes taken before the loop must not be used
    // after it; they are fetched again below.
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

// Adds up 2x2 blocks of each of the four planes. At an odd right or bottom edge the block has
// fewer cells and just those are summed, with no scaling, because the weight plane shrinks by the
// same cells and the quotient stays a mean.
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
        // 32 bits suffice for four halvings: 256 cells of at most 1045500 make 267648000.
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
  // Must come before the row pointers are taken, as a new width reallocates the rows.
  scratch->Resize(cellsX);
  // Rows 0-3: the cells of the chroma rows of one grid row, summed (and with a halving, in
  // pairs); 4-11: their further halvings.
  uint32_t* cellRows[4] = {scratch->row(0), scratch->row(1), scratch->row(2), scratch->row(3)};
  // Two sets, used in turn, so that a halving does not write the row it reads; SumRowPairs
  // declares its pointers __restrict.
  uint32_t* halfRows[2][4] = {
      {scratch->row(4), scratch->row(5), scratch->row(6), scratch->row(7)},
      {scratch->row(8), scratch->row(9), scratch->row(10), scratch->row(11)}};
  uint32_t* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  const int wholeX = width / 2;
  // With a halving, pairs of cells go into one as they are summed.
  const bool paired = halvings > 0;
  // For a width of 15 and 8 chroma cells there are 7 whole cells and 3 whole pairs, and rowCells
  // is 4. Cells 6 and 7 are left to WeightCell and both land in entry 3.
  const int wholePairs = paired ? wholeX / 2 : 0;
  const int rowCells = paired ? (cellsX + 1) / 2 : cellsX;
  for (int cy = 0; cy < cellsY; ++cy) {
    const uint8_t* u = srcU + static_cast<ptrdiff_t>(cy) * srcStrideU;
    const uint8_t* v = srcV + static_cast<ptrdiff_t>(cy) * srcStrideV;
    // The first chroma row of a grid row stores its sums, the others add to them.
    const bool first = cy % group == 0;
    // Stays 0 when the chroma row has a single luma row, at the bottom of an odd height; the whole
    // row then goes through WeightCell.
    int firstPartial = 0;
    if (2 * cy + 1 < height) {
      const ptrdiff_t y0 = static_cast<ptrdiff_t>(2 * cy);
      const uint8_t* rows[6] = {srcY + y0 * srcStrideY,
                                srcY + (y0 + 1) * srcStrideY,
                                mask + y0 * maskStride,
                                mask + (y0 + 1) * maskStride,
                                u,
                                v};
      if (paired) {
        (first ? AddWeightedRowPairHalved<true>
               : AddWeightedRowPairHalved<false>)(rows[0], rows[1], rows[2], rows[3], rows[4],
                                                  rows[5], cellRows[0], cellRows[1], cellRows[2],
                                                  cellRows[3], wholePairs);
        // Counted in cells, not pairs, since the loop over the remaining cells runs in cells.
        firstPartial = 2 * wholePairs;
      } else {
        (first ? AddWeightedRowPair<true>
               : AddWeightedRowPair<false>)(rows[0], rows[1], rows[2], rows[3], rows[4], rows[5],
                                            cellRows[0], cellRows[1], cellRows[2], cellRows[3],
                                            wholeX);
        firstPartial = wholeX;
      }
    }
    if (first) {
      // The entries the row loop did not store still hold the previous grid row's sums, or an
      // earlier frame's. They must be zero before WeightCell's results are added below.
      const int stored = paired ? firstPartial / 2 : firstPartial;
      for (int p = 0; p < 4; ++p) std::fill(cellRows[p] + stored, cellRows[p] + rowCells, 0u);
    }
    for (int cx = firstPartial; cx < cellsX; ++cx) {
      uint32_t cell[4];
      WeightCell(srcY, srcStrideY, mask, maskStride, width, height, cx, cy, u[cx], v[cx], &cell[0],
                 &cell[1], &cell[2], &cell[3]);
      const int at = paired ? cx / 2 : cx;
      for (int p = 0; p < 4; ++p) cellRows[p][at] += cell[p];
    }
    // The last grid row may have fewer chroma rows: 540 rows in groups of 16 leave 12 for it, and
    // the second test writes it out.
    if ((cy + 1) % group != 0 && cy + 1 != cellsY) continue;
    // The grid row is complete: halve it the remaining times, a lone last cell carried over.
    const ptrdiff_t row = static_cast<ptrdiff_t>(cy / group) * dst.stride;
    for (int p = 0; p < 4; ++p) {
      const uint32_t* source = cellRows[p];
      int count = rowCells;
      // With a halving the first horizontal one was done while summing, so the loop starts at 1.
      // The vertical halvings need no step, as the chroma rows of the group were added into the
      // same entries.
      for (int h = paired ? 1 : 0; h < halvings; ++h) {
        uint32_t* target = halfRows[h % 2][p];
        const int pairs = count / 2;
        SumRowPairs(source, target, pairs);
        // For 45 cells and 3 halvings, count starts at 23: 11 pairs are summed and entry 22 is
        // copied to entry 11, making 12, and the next pass makes 6.
        if (count % 2) target[pairs] = source[count - 1];
        count = (count + 1) / 2;
        source = target;
      }
      // The count has now come down to gridWidth. Without halvings, source is still the row of
      // cells itself.
      std::copy(source, source + gridWidth, out[p] + row);
    }
  }
  return 0;
}

// Copies the sums to floats, row by row since the strides may differ. A float holds integers
// exactly up to 16777216; larger sums are rounded, by at most 8 for the largest a grid of four
// halvings can hold, which is negligible in the quotient.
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

// Turns weighted sums into plain means, clamped and rounded to bytes. The three output planes have
// the same width x height, so chroma is not smaller than luma here. The output strides are in
// bytes and are not checked against the width.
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
