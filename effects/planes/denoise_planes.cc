#include "effects/planes/denoise_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {
namespace {

bool ValidWeights(const DenoiseWeights& weights) {
  return weights.knee >= 0 && weights.knee <= kMaxDenoiseKnee && weights.slope >= 0 &&
         weights.slope <= kMaxDenoiseSlope && weights.limit >= 0 &&
         weights.limit <= kMaxDenoiseWeight;
}

// Checks the arguments of both versions and gives the columns [first, last) whose history
// column x - dx lies in the plane; false when an argument is out of range.
bool DenoiseColumns(const uint8_t* plane, int stride, const uint8_t* history, int historyStride,
                    int width, int height, int dx, int dy, const DenoiseWeights& weights,
                    const uint8_t* moving, int movingStride, int cell, int* first, int* last) {
  if (!ValidPlane(plane, stride, width, height) ||
      !ValidPlane(history, historyStride, width, height) || dx <= -width || dx >= width ||
      dy <= -height || dy >= height || !ValidWeights(weights) ||
      (moving != nullptr && (cell < 1 || movingStride < (width + cell - 1) / cell))) {
    return false;
  }
  *first = std::max(0, dx);
  *last = std::min(width, width + dx);
  return true;
}

// One pixel of value `pixel` whose difference from its history is `d`, `mean` the weighted sum
// of the differences around it.
inline uint8_t Blend(int pixel, int d, int mean, const DenoiseWeights& weights) {
  const int local = std::max(std::abs(mean), 4 * std::abs(d));
  const int room = weights.knee > local ? weights.knee - local : 0;
  const int weight = std::min((room * weights.slope) >> 10, weights.limit);
  const int step = ((d < 0 ? -d : d) * weight) >> 8;
  return static_cast<uint8_t>(d < 0 ? pixel + step : pixel - step);
}

// Rows in an order that reads each history row before it is overwritten: the row read is
// dy rows above the one written, so with dy > 0 the plane is walked from the bottom up.
template <typename RowFunction>
void ForEachRow(int height, int dy, RowFunction rowFunction) {
  if (dy > 0) {
    for (int y = height - 1; y >= 0; --y) rowFunction(y);
  } else {
    for (int y = 0; y < height; ++y) rowFunction(y);
  }
}

// d[i + 1] is the difference at pixels[i], d[0] and d[count + 1] those beside the ends.
// All lanes in 16 bits: room * slope / 1024 is taken as the high half of (room * 64) * slope,
// and difference * weight stays below 2^16 (255 * 224).
// Each result goes to `copy` too. `still` (unread unless kMasked) is nonzero where the pixel
// may take from its history; a zero weight leaves the pixel exactly as it is.
template <bool kMasked>
inline void DenoiseRowBody(uint8_t* __restrict pixels, uint8_t* __restrict copy,
                           const int16_t* __restrict d, const uint8_t* __restrict still, int count,
                           uint16_t knee, uint16_t slope, uint16_t limit) {
  for (int x = 0; x < count; ++x) {
    const int16_t centre = d[x + 1];
    const int16_t sum = static_cast<int16_t>(d[x] + 2 * centre + d[x + 2]);
    const uint16_t mean = static_cast<uint16_t>(sum < 0 ? -sum : sum);
    const uint16_t difference = static_cast<uint16_t>(centre < 0 ? -centre : centre);
    const uint16_t own = static_cast<uint16_t>(difference << 2);
    const uint16_t local = mean > own ? mean : own;
    const uint16_t room = static_cast<uint16_t>(knee > local ? knee - local : 0);
    const uint16_t scaled = static_cast<uint16_t>(room << 6);
    uint16_t weight = static_cast<uint16_t>((static_cast<uint32_t>(scaled) * slope) >> 16);
    weight = weight < limit ? weight : limit;
    if (kMasked) weight = still[x] ? weight : 0;
    const uint16_t step = static_cast<uint16_t>((difference * weight) >> 8);
    const uint8_t c = pixels[x];
    const uint8_t result = static_cast<uint8_t>(centre < 0 ? c + step : c - step);
    pixels[x] = result;
    copy[x] = result;
  }
}

BLUR_CLONES void DenoiseRow(uint8_t* __restrict pixels, uint8_t* __restrict copy,
                            const int16_t* __restrict d, int count, uint16_t knee, uint16_t slope,
                            uint16_t limit) {
  DenoiseRowBody<false>(pixels, copy, d, nullptr, count, knee, slope, limit);
}

BLUR_CLONES void DenoiseMaskedRow(uint8_t* __restrict pixels, uint8_t* __restrict copy,
                                  const int16_t* __restrict d, const uint8_t* __restrict still,
                                  int count, uint16_t knee, uint16_t slope, uint16_t limit) {
  DenoiseRowBody<true>(pixels, copy, d, still, count, knee, slope, limit);
}

// Whether each pixel of [x0, x0 + count) may take from its history: 1 unless its cell
// (x / cell) is marked. The common sizes are filled a cell's word at a time (which
// vectorises) from the cell holding x0 on, into `buffer` of at least count + 8; returns the
// entry of pixel x0.
BLUR_CLONES const uint8_t* StillPixels(const uint8_t* __restrict cells, int x0, int count, int cell,
                                       uint8_t* __restrict buffer) {
  const int firstCell = x0 / cell;
  const int cellCount = (x0 + count + cell - 1) / cell - firstCell;
  const uint8_t* row = cells + firstCell;
  if (cell == 4) {
    for (int c = 0; c < cellCount; ++c) {
      const uint32_t word = row[c] ? 0u : 0x01010101u;
      std::memcpy(buffer + 4 * c, &word, sizeof(word));
    }
  } else if (cell == 2) {
    for (int c = 0; c < cellCount; ++c) {
      const uint16_t word = row[c] ? 0 : 0x0101;
      std::memcpy(buffer + 2 * c, &word, sizeof(word));
    }
  } else {
    for (int i = 0; i < count; ++i) buffer[i] = cells[(x0 + i) / cell] ? 0 : 1;
    return buffer;
  }
  return buffer + (x0 - firstCell * cell);
}

BLUR_CLONES void DifferenceRow(const uint8_t* __restrict pixels, const uint8_t* __restrict past,
                               int16_t* __restrict d, int count) {
  for (int x = 0; x < count; ++x) d[x] = static_cast<int16_t>(pixels[x] - past[x]);
}

// The first cell from c on, before cellsEnd, that is marked, or cellsEnd: eight at a time
// over the still ones.
int NextMovingCell(const uint8_t* cells, int c, int cellsEnd) {
  for (; c + 8 <= cellsEnd; c += 8) {
    uint64_t word;
    std::memcpy(&word, cells + c, sizeof(word));
    if (word != 0) break;
  }
  while (c < cellsEnd && !cells[c]) ++c;
  return c;
}

}  // namespace

int TemporalDenoisePlane_C(uint8_t* plane, int stride, uint8_t* history, int historyStride,
                           int width, int height, int dx, int dy, const DenoiseWeights& weights,
                           const uint8_t* moving, int movingStride, int cell) {
  int first = 0, last = 0;
  if (!DenoiseColumns(plane, stride, history, historyStride, width, height, dx, dy, weights, moving,
                      movingStride, cell, &first, &last)) {
    return -1;
  }
  ForEachRow(height, dy, [&](int y) {
    uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    const int sourceRow = y - dy;
    if (sourceRow >= 0 && sourceRow < height && first < last) {
      const uint8_t* past = history + static_cast<ptrdiff_t>(sourceRow) * historyStride - dx;
      // The differences before any pixel of the row changes: the one to the left from the
      // last step, the one to the right read ahead.
      const uint8_t* cells =
          moving ? moving + static_cast<ptrdiff_t>(y / cell) * movingStride : nullptr;
      int left = line[first] - past[first];
      int centre = left;
      for (int x = first; x < last; ++x) {
        const int right = x + 1 < last ? line[x + 1] - past[x + 1] : centre;
        if (!cells || !cells[x / cell]) {
          line[x] = Blend(line[x], centre, left + 2 * centre + right, weights);
        }
        left = centre;
        centre = right;
      }
    }
    std::memcpy(history + static_cast<ptrdiff_t>(y) * historyStride, line, width);
  });
  return 0;
}

int TemporalDenoisePlane(uint8_t* plane, int stride, uint8_t* history, int historyStride, int width,
                         int height, int dx, int dy, const DenoiseWeights& weights,
                         const uint8_t* moving, int movingStride, int cell) {
  int first = 0, last = 0;
  if (!DenoiseColumns(plane, stride, history, historyStride, width, height, dx, dy, weights, moving,
                      movingStride, cell, &first, &last)) {
    return -1;
  }
  const uint16_t knee = static_cast<uint16_t>(weights.knee);
  const uint16_t slope = static_cast<uint16_t>(weights.slope);
  const uint16_t limit = static_cast<uint16_t>(weights.limit);
  // A chunk at a time: its differences (and the next one's first, read ahead before the
  // chunk's pixels change), then the blend; the difference left of the chunk carried over.
  constexpr int kChunk = 512;
  int16_t d[kChunk + 2];
  uint8_t still[kChunk + 8];
  // The blend writes the history row too, unless that row is the one it reads, shifted:
  // then to `spare`, and the row is copied at its end.
  const bool inPlace = dy == 0 && dx != 0;
  uint8_t spare[kChunk];
  ForEachRow(height, dy, [&](int y) {
    uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    uint8_t* historyRow = history + static_cast<ptrdiff_t>(y) * historyStride;
    const int sourceRow = y - dy;
    if (sourceRow >= 0 && sourceRow < height && first < last && weights.limit > 0) {
      const uint8_t* past = history + static_cast<ptrdiff_t>(sourceRow) * historyStride - dx;
      const uint8_t* cells =
          moving ? moving + static_cast<ptrdiff_t>(y / cell) * movingStride : nullptr;
      int16_t left = static_cast<int16_t>(line[first] - past[first]);
      for (int x0 = first; x0 < last; x0 += kChunk) {
        const int count = std::min(kChunk, last - x0);
        d[0] = left;
        DifferenceRow(line + x0, past + x0, d + 1, count);
        d[count + 1] = x0 + count < last ? static_cast<int16_t>(line[x0 + count] - past[x0 + count])
                                         : d[count];
        left = d[count];
        uint8_t* copy = inPlace ? spare : historyRow + x0;
        if (!cells) {
          DenoiseRow(line + x0, copy, d, count, knee, slope, limit);
          continue;
        }
        const int end = x0 + count;
        const int firstCell = x0 / cell;
        const int cellsEnd = (end + cell - 1) / cell;
        if (NextMovingCell(cells, firstCell, cellsEnd) == cellsEnd) {
          DenoiseRow(line + x0, copy, d, count, knee, slope, limit);
          continue;
        }
        // The pixels of moving cells get no weight, and so stay as they are.
        DenoiseMaskedRow(line + x0, copy, d, StillPixels(cells, x0, count, cell, still), count,
                         knee, slope, limit);
      }
      if (!inPlace) {
        // The columns without a history, as they are.
        std::memcpy(historyRow, line, first);
        std::memcpy(historyRow + last, line + last, width - last);
        return;
      }
    }
    std::memcpy(historyRow, line, width);
  });
  return 0;
}

namespace {

// Checks the arguments of both versions and clears the histogram; the blocks along a row (those
// whose pixels and both neighbours lie in the plane), or -1 when an argument is out of range.
int StartNoiseHistogram(const uint8_t* plane, int stride, int width, int height, int rowStep,
                        int low, int high, uint32_t* histogram) {
  if (!ValidPlane(plane, stride, width, height) || rowStep < 1 || low < 0 || high > 255 ||
      low > high || histogram == nullptr) {
    return -1;
  }
  std::memset(histogram, 0, kNoiseBins * sizeof(uint32_t));
  return width >= kNoiseBlock + 2 ? (width - 2) / kNoiseBlock : 0;
}

inline int Bin(int sum) { return std::min(sum / kNoiseBinWidth, kNoiseBins - 1); }

// Counts a block's high-pass sum when its pixels' sum is in range; whether it was counted.
inline bool CountBlock(int levelSum, int highPassSum, int low, int high,
                       uint32_t histogram[kNoiseBins]) {
  if (levelSum < kNoiseBlock * low || levelSum > kNoiseBlock * high) return false;
  ++histogram[Bin(highPassSum)];
  return true;
}

BLUR_CLONES void HighPassRow(const uint8_t* __restrict line, uint16_t* __restrict out, int count) {
  for (int x = 0; x < count; ++x) {
    const int16_t value = static_cast<int16_t>(2 * line[x + 1] - line[x] - line[x + 2]);
    out[x] = static_cast<uint16_t>(value < 0 ? -value : value);
  }
}

}  // namespace

int NoiseHistogram_C(const uint8_t* plane, int stride, int width, int height, int rowStep, int low,
                     int high, uint32_t histogram[kNoiseBins]) {
  const int blocks =
      StartNoiseHistogram(plane, stride, width, height, rowStep, low, high, histogram);
  if (blocks < 0) return -1;
  int counted = 0;
  for (int y = rowStep / 2; y < height; y += rowStep) {
    const uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int block = 0; block < blocks; ++block) {
      int sum = 0;
      int levels = 0;
      for (int i = 0; i < kNoiseBlock; ++i) {
        const int x = 1 + block * kNoiseBlock + i;
        const int value = 2 * line[x] - line[x - 1] - line[x + 1];
        sum += value < 0 ? -value : value;
        levels += line[x];
      }
      counted += CountBlock(levels, sum, low, high, histogram);
    }
  }
  return counted;
}

int NoiseHistogram(const uint8_t* plane, int stride, int width, int height, int rowStep, int low,
                   int high, uint32_t histogram[kNoiseBins]) {
  const int blocks =
      StartNoiseHistogram(plane, stride, width, height, rowStep, low, high, histogram);
  if (blocks < 0) return -1;
  // A chunk of blocks at a time: the high pass vectorised, then each block's sum.
  constexpr int kChunkBlocks = 32;
  uint16_t highPass[kChunkBlocks * kNoiseBlock];
  int counted = 0;
  for (int y = rowStep / 2; y < height; y += rowStep) {
    const uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int block0 = 0; block0 < blocks; block0 += kChunkBlocks) {
      const int chunk = std::min(kChunkBlocks, blocks - block0);
      HighPassRow(line + block0 * kNoiseBlock, highPass, chunk * kNoiseBlock);
      for (int block = 0; block < chunk; ++block) {
        const uint16_t* values = highPass + block * kNoiseBlock;
        const uint8_t* pixels = line + 1 + (block0 + block) * kNoiseBlock;
        int sum = 0;
        int levels = 0;
        for (int i = 0; i < kNoiseBlock; ++i) {
          sum += values[i];
          levels += pixels[i];
        }
        counted += CountBlock(levels, sum, low, high, histogram);
      }
    }
  }
  return counted;
}

}  // namespace effects
