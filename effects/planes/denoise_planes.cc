#include "effects/planes/denoise_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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

bool ValidDenoiseArguments(const uint8_t* plane, int stride, const uint8_t* history,
                           int history_stride, int width, int height, int dx, int dy,
                           const DenoiseWeights& weights) {
  return ValidPlane(plane, stride, width, height) &&
         ValidPlane(history, history_stride, width, height) && dx > -width && dx < width &&
         dy > -height && dy < height && ValidWeights(weights);
}

// One pixel of value `pixel` whose difference from its history is `d`, `mean` the weighted sum
// of the differences around it.
inline uint8_t Blend(int pixel, int d, int mean, const DenoiseWeights& weights) {
  const int local = std::max(std::abs(mean), 4 * std::abs(d));
  const int room = weights.knee > local ? weights.knee - local : 0;
  const int weight = std::min(room * weights.slope, weights.limit);
  const int step = ((d < 0 ? -d : d) * weight) >> 8;
  return static_cast<uint8_t>(d < 0 ? pixel + step : pixel - step);
}

// Rows in an order that reads each history row before it is overwritten: the row read is
// dy rows above the one written, so with dy > 0 the plane is walked from the bottom up.
template <typename RowFunction>
void ForEachRow(int height, int dy, RowFunction row_function) {
  if (dy > 0) {
    for (int y = height - 1; y >= 0; --y) row_function(y);
  } else {
    for (int y = 0; y < height; ++y) row_function(y);
  }
}

// The columns [first, last) whose history column x - dx lies in the plane.
void HistoryColumns(int width, int dx, int* first, int* last) {
  *first = std::max(0, dx);
  *last = std::min(width, width + dx);
}

// d[i + 1] is the difference at pixels[i], d[0] and d[count + 1] those beside the ends.
// All lanes in 16 bits: room * slope stays below 2^16 (1020 * 64), difference * weight too
// (255 * 224).
BLUR_CLONES void DenoiseRow(uint8_t* __restrict pixels, const int16_t* __restrict d, int count,
                            uint16_t knee, uint16_t slope, uint16_t limit) {
  for (int x = 0; x < count; ++x) {
    const int16_t centre = d[x + 1];
    const int16_t sum = static_cast<int16_t>(d[x] + 2 * centre + d[x + 2]);
    const uint16_t mean = static_cast<uint16_t>(sum < 0 ? -sum : sum);
    const uint16_t difference = static_cast<uint16_t>(centre < 0 ? -centre : centre);
    const uint16_t own = static_cast<uint16_t>(difference << 2);
    const uint16_t local = mean > own ? mean : own;
    const uint16_t room = static_cast<uint16_t>(knee > local ? knee - local : 0);
    uint16_t weight = static_cast<uint16_t>(room * slope);
    weight = weight < limit ? weight : limit;
    const uint16_t step = static_cast<uint16_t>((difference * weight) >> 8);
    const uint8_t c = pixels[x];
    pixels[x] = static_cast<uint8_t>(centre < 0 ? c + step : c - step);
  }
}

BLUR_CLONES void DifferenceRow(const uint8_t* __restrict pixels, const uint8_t* __restrict past,
                               int16_t* __restrict d, int count) {
  for (int x = 0; x < count; ++x) d[x] = static_cast<int16_t>(pixels[x] - past[x]);
}

}  // namespace

int TemporalDenoisePlane_C(uint8_t* plane, int stride, uint8_t* history, int history_stride,
                           int width, int height, int dx, int dy, const DenoiseWeights& weights) {
  if (!ValidDenoiseArguments(plane, stride, history, history_stride, width, height, dx, dy,
                             weights)) {
    return -1;
  }
  int first = 0;
  int last = 0;
  HistoryColumns(width, dx, &first, &last);
  ForEachRow(height, dy, [&](int y) {
    uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    const int source_row = y - dy;
    if (source_row >= 0 && source_row < height && first < last) {
      const uint8_t* past = history + static_cast<ptrdiff_t>(source_row) * history_stride - dx;
      // The differences before any pixel of the row changes: the one to the left from the
      // last step, the one to the right read ahead.
      int left = line[first] - past[first];
      int centre = left;
      for (int x = first; x < last; ++x) {
        const int right = x + 1 < last ? line[x + 1] - past[x + 1] : centre;
        line[x] = Blend(line[x], centre, left + 2 * centre + right, weights);
        left = centre;
        centre = right;
      }
    }
    std::memcpy(history + static_cast<ptrdiff_t>(y) * history_stride, line, width);
  });
  return 0;
}

int TemporalDenoisePlane(uint8_t* plane, int stride, uint8_t* history, int history_stride,
                         int width, int height, int dx, int dy, const DenoiseWeights& weights) {
  if (!ValidDenoiseArguments(plane, stride, history, history_stride, width, height, dx, dy,
                             weights)) {
    return -1;
  }
  int first = 0;
  int last = 0;
  HistoryColumns(width, dx, &first, &last);
  const uint16_t knee = static_cast<uint16_t>(weights.knee);
  const uint16_t slope = static_cast<uint16_t>(weights.slope);
  const uint16_t limit = static_cast<uint16_t>(weights.limit);
  // A chunk at a time: its differences (and the next one's first, read ahead before the
  // chunk's pixels change), then the blend; the difference left of the chunk carried over.
  constexpr int kChunk = 512;
  int16_t d[kChunk + 2];
  ForEachRow(height, dy, [&](int y) {
    uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    const int source_row = y - dy;
    if (source_row >= 0 && source_row < height && first < last && weights.limit > 0) {
      const uint8_t* past = history + static_cast<ptrdiff_t>(source_row) * history_stride - dx;
      int16_t left = static_cast<int16_t>(line[first] - past[first]);
      for (int x0 = first; x0 < last; x0 += kChunk) {
        const int count = std::min(kChunk, last - x0);
        d[0] = left;
        DifferenceRow(line + x0, past + x0, d + 1, count);
        d[count + 1] = x0 + count < last ? static_cast<int16_t>(line[x0 + count] - past[x0 + count])
                                         : d[count];
        left = d[count];
        DenoiseRow(line + x0, d, count, knee, slope, limit);
      }
    }
    std::memcpy(history + static_cast<ptrdiff_t>(y) * history_stride, line, width);
  });
  return 0;
}

namespace {

bool ValidNoiseArguments(const uint8_t* plane, int stride, int width, int height, int row_step,
                         const uint32_t* histogram) {
  return ValidPlane(plane, stride, width, height) && row_step >= 1 && histogram != nullptr;
}

inline int Bin(int sum) { return std::min(sum / kNoiseBinWidth, kNoiseBins - 1); }

// The blocks along a row: those whose pixels and both neighbours lie in the plane.
int BlocksInRow(int width) { return width >= kNoiseBlock + 2 ? (width - 2) / kNoiseBlock : 0; }

BLUR_CLONES void HighPassRow(const uint8_t* __restrict line, uint16_t* __restrict out, int count) {
  for (int x = 0; x < count; ++x) {
    const int16_t value = static_cast<int16_t>(2 * line[x + 1] - line[x] - line[x + 2]);
    out[x] = static_cast<uint16_t>(value < 0 ? -value : value);
  }
}

}  // namespace

int NoiseHistogram_C(const uint8_t* plane, int stride, int width, int height, int row_step,
                     uint32_t histogram[kNoiseBins]) {
  if (!ValidNoiseArguments(plane, stride, width, height, row_step, histogram)) return -1;
  std::memset(histogram, 0, kNoiseBins * sizeof(uint32_t));
  const int blocks = BlocksInRow(width);
  int counted = 0;
  for (int y = row_step / 2; y < height; y += row_step) {
    const uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int block = 0; block < blocks; ++block) {
      int sum = 0;
      for (int i = 0; i < kNoiseBlock; ++i) {
        const int x = 1 + block * kNoiseBlock + i;
        const int value = 2 * line[x] - line[x - 1] - line[x + 1];
        sum += value < 0 ? -value : value;
      }
      ++histogram[Bin(sum)];
      ++counted;
    }
  }
  return counted;
}

int NoiseHistogram(const uint8_t* plane, int stride, int width, int height, int row_step,
                   uint32_t histogram[kNoiseBins]) {
  if (!ValidNoiseArguments(plane, stride, width, height, row_step, histogram)) return -1;
  std::memset(histogram, 0, kNoiseBins * sizeof(uint32_t));
  const int blocks = BlocksInRow(width);
  // A chunk of blocks at a time: the high pass vectorised, then each block's sum.
  constexpr int kChunkBlocks = 32;
  uint16_t high_pass[kChunkBlocks * kNoiseBlock];
  int counted = 0;
  for (int y = row_step / 2; y < height; y += row_step) {
    const uint8_t* line = plane + static_cast<ptrdiff_t>(y) * stride;
    for (int block0 = 0; block0 < blocks; block0 += kChunkBlocks) {
      const int chunk = std::min(kChunkBlocks, blocks - block0);
      HighPassRow(line + block0 * kNoiseBlock, high_pass, chunk * kNoiseBlock);
      for (int block = 0; block < chunk; ++block) {
        const uint16_t* values = high_pass + block * kNoiseBlock;
        int sum = 0;
        for (int i = 0; i < kNoiseBlock; ++i) sum += values[i];
        ++histogram[Bin(sum)];
      }
      counted += chunk;
    }
  }
  return counted;
}

}  // namespace effects
