/*
 * Counts luma values, maps luma through a table and scales chroma about 128 by a gain looked up
 * from the mean luma of each block. Each of the three jobs has a plain version and a fast one,
 * which must agree to the last integer, so a change of rounding in one has to be made in both.
 * Apart from the table builder, the public functions check their arguments first and return -1
 * before writing anything. BuildPairLut has to fill its table before ApplyLumaPairLutPlane can use
 * it. Luma is mapped in place, so chroma scaled after the tone curve would take its gains from the
 * mapped luma.
 */
#include "effects/planes/tone_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {

int LumaHistogram_C(const uint8_t* y, int yStride, int width, int height, int step,
                    uint32_t histogram[256]) {
  if (!ValidPlane(y, yStride, width, height) || step < 1 || histogram == nullptr) return -1;
  std::memset(histogram, 0, 256 * sizeof(uint32_t));
  for (int row = 0; row < height; row += step) {
    for (int x = 0; x < width; x += step)
      ++histogram[y[static_cast<std::ptrdiff_t>(row) * yStride + x]];
  }
  return 0;
}

int LumaHistogram(const uint8_t* y, int yStride, int width, int height, int step,
                  uint32_t histogram[256]) {
  if (!ValidPlane(y, yStride, width, height) || step < 1 || histogram == nullptr) return -1;
  // Four partial histograms break the store-to-load chain on runs of equal values.
  uint32_t partial[4][256];
  std::memset(partial, 0, sizeof(partial));
  for (int row = 0; row < height; row += step) {
    const uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * yStride;
    int x = 0;
    // The bound keeps the fourth sample inside the row. With width 10 and step 2, one pass takes x
    // = 0, 2, 4 and 6, and the loop below takes x = 8.
    for (; x + 3 * step < width; x += 4 * step) {
      ++partial[0][line[x]];
      ++partial[1][line[x + step]];
      ++partial[2][line[x + 2 * step]];
      ++partial[3][line[x + 3 * step]];
    }
    for (; x < width; x += step) ++partial[0][line[x]];
  }
  // The caller's table is written only here, each entry overwritten, so it needs no clearing
  // beforehand.
  for (int i = 0; i < 256; ++i) {
    histogram[i] = partial[0][i] + partial[1][i] + partial[2][i] + partial[3][i];
  }
  return 0;
}

int ApplyLumaPairLutPlane_C(uint8_t* y, int yStride, int width, int height,
                            const uint8_t lut[256]) {
  if (!ValidPlane(y, yStride, width, height) || lut == nullptr) return -1;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * yStride;
    for (int x = 0; x < width; ++x) line[x] = lut[line[x]];
  }
  return 0;
}

namespace {

// The 128 inside the shift rounds to nearest, and a gain of 256 leaves c unchanged. For c = 100
// and gain 384: -28 * 384 + 128 = -10624, shifted to -42, giving 86.
inline uint8_t ScaleChroma(int c, int gain) {
  int scaled = 128 + (((c - 128) * gain + 128) >> 8);
  return static_cast<uint8_t>(std::clamp(scaled, 0, 255));
}

bool ValidChromaArguments(const uint8_t* y, int yStride, const uint8_t* u, int uStride,
                          const uint8_t* v, int vStride, int width, int height,
                          const uint16_t* gain) {
  const int chromaWidth = ChromaWidth(width);
  const int chromaHeight = ChromaHeight(height);
  return ValidPlane(y, yStride, width, height) &&
         ValidPlane(u, uStride, chromaWidth, chromaHeight) &&
         ValidPlane(v, vStride, chromaWidth, chromaHeight) && gain != nullptr;
}

}  // namespace

int ScaleChromaByLumaPlane_C(const uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                             int vStride, int width, int height, const uint16_t gain[256]) {
  if (!ValidChromaArguments(y, yStride, u, uStride, v, vStride, width, height, gain)) return -1;
  for (int cy = 0; cy < ChromaHeight(height); ++cy) {
    for (int cx = 0; cx < ChromaWidth(width); ++cx) {
      int sum = 0;
      int count = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int row = 2 * cy + dy;
          int x = 2 * cx + dx;
          if (row < height && x < width) {
            sum += y[static_cast<std::ptrdiff_t>(row) * yStride + x];
            ++count;
          }
        }
      }
      // Adding count / 2 rounds halves up for 4, 2 or 1 pixels alike. The fast path's + 2 >> 2 and
      // + 1 >> 1 have to match this: a sum of 6 over four pixels gives 2 in both.
      int mean = (sum + count / 2) / count;
      uint8_t* pu = u + static_cast<std::ptrdiff_t>(cy) * uStride + cx;
      uint8_t* pv = v + static_cast<std::ptrdiff_t>(cy) * vStride + cx;
      *pu = ScaleChroma(*pu, gain[mean]);
      *pv = ScaleChroma(*pv, gain[mean]);
    }
  }
  return 0;
}

namespace {

BLUR_CLONES void BlockMeanRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                              uint8_t* __restrict mean, int count) {
  for (int i = 0; i < count; ++i) {
    mean[i] = static_cast<uint8_t>(
        (top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1] + 2) >> 2);
  }
}

BLUR_CLONES void PairMeanRow(const uint8_t* __restrict line, uint8_t* __restrict mean, int count) {
  for (int i = 0; i < count; ++i) {
    mean[i] = static_cast<uint8_t>((line[2 * i] + line[2 * i + 1] + 1) >> 1);
  }
}

// In 16-bit lanes: with g = 256 gh + gl, ((c - 128) g + 128) >> 8 is (c - 128) gh +
// (((c - 128) gl + 128) >> 8) exactly, and each term and their sum fit in 16 bits.
BLUR_CLONES void ScaleChromaRow(uint8_t* __restrict chroma, const uint16_t* __restrict gain,
                                int count) {
  for (int i = 0; i < count; ++i) {
    const int16_t centred = static_cast<int16_t>(chroma[i] - 128);
    const int16_t high = static_cast<int16_t>(gain[i] >> 8);
    const int16_t low = static_cast<int16_t>(gain[i] & 0xff);
    // For c = 100 and gain 588 (high 2, low 76): -28 * 76 + 128 = -2000, shifted to -8; then 128 -
    // 56 - 8 = 64, the same as ScaleChroma gives.
    const int16_t fine = static_cast<int16_t>(static_cast<int16_t>(centred * low + 128) >> 8);
    const int16_t scaled = static_cast<int16_t>(128 + static_cast<int16_t>(centred * high) + fine);
    chroma[i] = static_cast<uint8_t>(scaled < 0 ? 0 : (scaled > 255 ? 255 : scaled));
  }
}

}  // namespace

int ScaleChromaByLumaPlane(const uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                           int vStride, int width, int height, const uint16_t gain[256]) {
  if (!ValidChromaArguments(y, yStride, u, uStride, v, vStride, width, height, gain)) return -1;
  // A chunk at a time: block means (vectorised), their gains (a table lookup), then the
  // scaling of both chroma rows (vectorised).
  constexpr int kChunk = 512;
  // One chunk's means and gains, reused for each chunk and for both chroma rows. A width of 1100
  // has 550 full columns, done as chunks of 512 and 38.
  uint8_t means[kChunk];
  uint16_t gains[kChunk];
  const int fullColumns = width / 2;
  for (int cy = 0; cy < ChromaHeight(height); ++cy) {
    const uint8_t* top = y + static_cast<std::ptrdiff_t>(2 * cy) * yStride;
    const bool twoRows = 2 * cy + 1 < height;
    // On the last row of an odd height there is no row below. BlockMeanRow, which reads `bottom`,
    // is then passed over for PairMeanRow.
    const uint8_t* bottom = twoRows ? top + yStride : top;
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(cy) * uStride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(cy) * vStride;
    for (int x0 = 0; x0 < fullColumns; x0 += kChunk) {
      const int count = std::min(kChunk, fullColumns - x0);
      if (twoRows) {
        BlockMeanRow(top + 2 * x0, bottom + 2 * x0, means, count);
      } else {
        PairMeanRow(top + 2 * x0, means, count);
      }
      for (int i = 0; i < count; ++i) gains[i] = gain[means[i]];
      ScaleChromaRow(pu + x0, gains, count);
      ScaleChromaRow(pv + x0, gains, count);
    }
    // An odd width leaves a last chroma column with one luma pixel per row. It averages two
    // pixels, or takes the corner pixel as it is when the row is also alone. With width 1 the
    // chunk loop does not run and this does all the work.
    if (width & 1) {
      const int cx = fullColumns;
      const int g = twoRows ? gain[(top[2 * cx] + bottom[2 * cx] + 1) >> 1] : gain[top[2 * cx]];
      pu[cx] = ScaleChroma(pu[cx], g);
      pv[cx] = ScaleChroma(pv[cx], g);
    }
  }
  return 0;
}

namespace {

// `high` is the upper byte already mapped through the table, not the index of the row; only the
// lower byte is looked up here.
BLUR_CLONES void PairLutRow(const uint8_t* __restrict lut, uint8_t high, uint16_t* __restrict row) {
  const uint16_t upper = static_cast<uint16_t>(high << 8);
  for (int i = 0; i < 256; ++i) row[i] = static_cast<uint16_t>(lut[i] | upper);
}

}  // namespace

void BuildPairLut(const uint8_t lut[256], uint16_t pairLut[65536]) {
  // Each byte of the pair maps on its own, so the table is the same whatever the byte order:
  // entry i is lut[i & 0xff] | lut[i >> 8] << 8, a row of 256 entries for each upper byte.
  for (int high = 0; high < 256; ++high) PairLutRow(lut, lut[high], pairLut + 256 * high);
}

int ApplyLumaPairLutPlane(uint8_t* y, int yStride, int width, int height,
                          const uint16_t pairLut[65536]) {
  if (!ValidPlane(y, yStride, width, height) || pairLut == nullptr) return -1;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * yStride;
    int x = 0;
    // Four lookups for eight pixels.
    for (; x + 8 <= width; x += 8) {
      uint16_t in[4];
      // Copying through memcpy lets the row start at any address, where reading it as uint16_t
      // directly would need alignment. Writing back the same way keeps each mapped byte in its own
      // pixel's place.
      std::memcpy(in, line + x, 8);
      uint16_t out[4] = {pairLut[in[0]], pairLut[in[1]], pairLut[in[2]], pairLut[in[3]]};
      std::memcpy(line + x, out, 8);
    }
    for (; x < width; ++x) {
      // A lone byte maps like the first byte of a pair made of itself.
      uint16_t single = static_cast<uint16_t>(line[x] | (line[x] << 8));
      uint16_t mapped = pairLut[single];
      // Both bytes of `mapped` equal lut[line[x]], so it does not matter which one comes first in
      // memory. Copying just one keeps the write inside the row.
      std::memcpy(&line[x], &mapped, 1);
    }
  }
  return 0;
}

}  // namespace effects
