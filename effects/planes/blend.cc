#include "effects/planes/blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/planes/target_clones.h"

namespace effects {

namespace {

BLUR_CLONES void BlendRow(const uint8_t* __restrict background, const uint8_t* __restrict alpha,
                          uint8_t* __restrict dst, int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t a = alpha[x];
    const uint16_t t = static_cast<uint16_t>(dst[x] * a + background[x] * (255 - a) + 128);
    dst[x] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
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
  const int16_t* w1 = columns.weight1Q7.data();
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
  int runBegin = 0;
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
    if (run != kNone) blend(runBegin, x, run == kClear);
    run = kind;
    runBegin = x;
  }
  if (x < width) {
    if (run != kMixed) {
      if (run != kNone) blend(runBegin, x, run == kClear);
      runBegin = x;
    }
    blend(runBegin, width, false);
  } else if (run != kNone) {
    blend(runBegin, width, run == kClear);
  }
}

}  // namespace

int BlendUpsampledPlane_C(const uint8_t* background, int backgroundStride,
                          const ResampleTable& columns, const ResampleTable& rows,
                          const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
                          int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0 ||
      static_cast<int>(columns.index0.size()) != width ||
      static_cast<int>(rows.index0.size()) != height) {
    return -1;
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* top = background + static_cast<ptrdiff_t>(rows.index0[y]) * backgroundStride;
    const uint8_t* bottom = background + static_cast<ptrdiff_t>(rows.index1[y]) * backgroundStride;
    for (int x = 0; x < width; ++x) {
      const int c0 = columns.index0[x];
      const int c1 = columns.index1[x];
      const int w1 = columns.weight1Q7[x];
      const uint8_t enlarged = VerticalQ15(HorizontalQ7(top, c0, c1, w1),
                                           HorizontalQ7(bottom, c0, c1, w1), rows.weight1Q15[y]);
      uint8_t& pixel = dst[static_cast<ptrdiff_t>(y) * dstStride + x];
      pixel = BlendValue(pixel, enlarged, alpha[static_cast<ptrdiff_t>(y) * alphaStride + x]);
    }
  }
  return 0;
}

int BlendUpsampledPlane(const uint8_t* background, int backgroundStride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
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
  ResampledRowPair held;
  for (int y = 0; y < height; ++y) {
    const ResampledRowPair::Change change = held.Advance(rows, y);
    if (change != ResampledRowPair::kSame) {
      if (change == ResampledRowPair::kShifted) {
        std::swap(upper, lower);
      } else {
        ResampleBytes(background + static_cast<ptrdiff_t>(rows.index0[y]) * backgroundStride,
                      columns, upper);
      }
      ResampleBytes(background + static_cast<ptrdiff_t>(rows.index1[y]) * backgroundStride, columns,
                    lower);
    }
    const uint8_t* alphaRow = alpha + static_cast<ptrdiff_t>(y) * alphaStride;
    uint8_t* dstRow = dst + static_cast<ptrdiff_t>(y) * dstStride;
    const int16_t fraction = rows.weight1Q15[y];
    ForTranslucentRuns(alphaRow, width, [&](int begin, int end, bool clear) {
      if (clear) {
        VerticalBytes(upper + begin, lower + begin, fraction, dstRow + begin, end - begin);
      } else {
        VerticalBytes(upper + begin, lower + begin, fraction, enlarged + begin, end - begin);
        BlendRow(enlarged + begin, alphaRow + begin, dstRow + begin, end - begin);
      }
    });
  }
  return 0;
}

int BlendPlaneByMask_C(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                       int alphaStride, uint8_t* dst, int dstStride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* b = background + static_cast<ptrdiff_t>(y) * backgroundStride;
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(y) * alphaStride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int x = 0; x < width; ++x) {
      const int total = d[x] * a[x] + b[x] * (255 - a[x]);
      d[x] = static_cast<uint8_t>((2 * total + 255) / 510);
    }
  }
  return 0;
}

int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, uint8_t* dst, int dstStride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* backgroundRow = background + static_cast<ptrdiff_t>(y) * backgroundStride;
    const uint8_t* alphaRow = alpha + static_cast<ptrdiff_t>(y) * alphaStride;
    uint8_t* dstRow = dst + static_cast<ptrdiff_t>(y) * dstStride;
    ForTranslucentRuns(alphaRow, width, [&](int begin, int end, bool clear) {
      if (clear) {
        std::memcpy(dstRow + begin, backgroundRow + begin, end - begin);
      } else {
        BlendRow(backgroundRow + begin, alphaRow + begin, dstRow + begin, end - begin);
      }
    });
  }
  return 0;
}
}  // namespace effects
