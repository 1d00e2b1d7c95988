#include "effects/planes/resample.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {

void ResampleTable::Build(int source, int target) {
  index0.resize(target);
  index1.resize(target);
  weight0.resize(target);
  weight1.resize(target);
  const double scale = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    double position = (i + 0.5) * scale - 0.5;
    position = std::min(std::max(position, 0.0), static_cast<double>(source - 1));
    const int first = static_cast<int>(position);
    const float fraction = static_cast<float>(position - first);
    index0[i] = first;
    index1[i] = std::min(first + 1, source - 1);
    weight1[i] = fraction;
    weight0[i] = 1.0f - fraction;
  }
  weight1Q7.resize(target);
  weight1Q15.resize(target);
  for (int i = 0; i < target; ++i) {
    weight1Q7[i] = static_cast<int16_t>(std::lround(weight1[i] * 128.0f));
    weight1Q15[i] = static_cast<int16_t>(std::min(32767L, std::lround(weight1[i] * 32768.0f)));
  }
  runs.clear();
  for (int i = 0; i < target; ++i) {
    if (i == 0 || index0[i] != index0[i - 1]) runs.push_back(i);
  }
  runs.push_back(target);
}

void AreaTable::Build(int source, int target) {
  begin.resize(target);
  end.resize(target);
  for (int i = 0; i < target; ++i) {
    int first = static_cast<int>(static_cast<int64_t>(i) * source / target);
    int last = static_cast<int>(static_cast<int64_t>(i + 1) * source / target);
    first = std::min(first, source - 1);
    begin[i] = first;
    end[i] = std::max(last, first + 1);
  }
}

namespace {

BLUR_CLONES void AccumulateRow(uint32_t* __restrict sums, const uint8_t* __restrict row,
                               int width) {
  for (int x = 0; x < width; ++x) sums[x] += row[x];
}

// Two rows at a time, added as 16-bit pairs before widening; `first` stores instead of adding.
BLUR_CLONES void AccumulateRowPair(uint32_t* __restrict sums, const uint8_t* __restrict row0,
                                   const uint8_t* __restrict row1, bool first, int width) {
  if (first) {
    for (int x = 0; x < width; ++x) sums[x] = static_cast<uint16_t>(row0[x] + row1[x]);
  } else {
    for (int x = 0; x < width; ++x) sums[x] += static_cast<uint16_t>(row0[x] + row1[x]);
  }
}

// Sums of spans of a row of column sums, each span on its own: spans are short and
// independent of each other.
void SpanSums(const uint32_t* __restrict sums, const int* __restrict begin,
              const int* __restrict end, uint32_t* __restrict out, int count) {
  for (int i = 0; i < count; ++i) {
    uint32_t sum = 0;
    for (int x = begin[i]; x < end[i]; ++x) sum += sums[x];
    out[i] = sum;
  }
}

// Rounded means of span sums, each `height` rows tall: sums stay below 2^32 / 2^8 and counts
// below 2^16, so the reciprocal's product is within 1e-6 of the quotient, and a quotient's
// fraction is a multiple of 1 / count away from the next integer.
BLUR_CLONES void SpanMeans(const uint32_t* __restrict sums, const int* __restrict begin,
                           const int* __restrict end, uint32_t height, uint8_t* __restrict out,
                           int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t pixels = height * static_cast<uint32_t>(end[i] - begin[i]);
    const double quotient = (sums[i] + pixels / 2) * (1.0 / pixels) + 1e-6;
    out[i] = static_cast<uint8_t>(static_cast<uint32_t>(quotient));
  }
}

// Whether every span of a table lies inside a source of `source` samples and holds one at least.
bool ValidSpans(const AreaTable& table, int source) {
  if (table.begin.empty() || table.begin.size() != table.end.size()) return false;
  for (size_t i = 0; i < table.begin.size(); ++i) {
    if (table.begin[i] < 0 || table.end[i] <= table.begin[i] || table.end[i] > source) {
      return false;
    }
  }
  return true;
}

bool ValidArea(const uint8_t* src, int srcWidth, int srcHeight, const uint8_t* dst,
               const AreaTable& columns, const AreaTable& rows) {
  return src && dst && srcWidth > 0 && srcHeight > 0 && ValidSpans(columns, srcWidth) &&
         ValidSpans(rows, srcHeight);
}

// Spans of at most this many pixels have sums that fit 16 bits: 257 * 255 = 65535.
constexpr int kSixteenBitPixels = 257;
// The widest column span the sliding sums take: each width is a pass of adds.
constexpr int kWidestSlidingSpan = 16;
// Columns (and outputs) a chunk of outputs may cover, their sums held on the stack: a row of
// 1920 in one chunk.
constexpr int kChunkColumns = 2048;

typedef uint16_t Words16 __attribute__((vector_size(32)));

// Column spans that the 16-bit path takes: each `narrow` or `narrow + 1` wide (as a table built
// for a downscale has them), and begins and ends in order, so that a run of outputs covers a
// run of columns.
bool SlidingColumns(const AreaTable& columns, int* narrow, bool* uniform) {
  int least = columns.end[0] - columns.begin[0];
  int most = least;
  for (size_t i = 1; i < columns.begin.size(); ++i) {
    if (columns.begin[i] < columns.begin[i - 1] || columns.end[i] < columns.end[i - 1]) {
      return false;
    }
    const int width = columns.end[i] - columns.begin[i];
    least = std::min(least, width);
    most = std::max(most, width);
  }
  if (most > least + 1 || most > kWidestSlidingSpan) return false;
  *narrow = least;
  *uniform = most == least;
  return true;
}

// sums[x] = (or +=, unless `first`) the x-th bytes of `count` rows (1 to 4) `stride` apart,
// added as 16-bit values: one pass over the sums for up to four rows.
BLUR_CLONES void AddRows16(uint16_t* __restrict sums, const uint8_t* __restrict row,
                           ptrdiff_t stride, int count, bool first, int width) {
  const uint8_t* __restrict a = row;
  if (count == 1) {
    if (first) {
      for (int x = 0; x < width; ++x) sums[x] = a[x];
    } else {
      for (int x = 0; x < width; ++x) sums[x] += a[x];
    }
    return;
  }
  const uint8_t* __restrict b = row + stride;
  if (count == 2) {
    if (first) {
      for (int x = 0; x < width; ++x) sums[x] = static_cast<uint16_t>(a[x] + b[x]);
    } else {
      for (int x = 0; x < width; ++x) sums[x] += static_cast<uint16_t>(a[x] + b[x]);
    }
    return;
  }
  const uint8_t* __restrict c = row + 2 * stride;
  if (count == 3) {
    if (first) {
      for (int x = 0; x < width; ++x) sums[x] = static_cast<uint16_t>(a[x] + b[x] + c[x]);
    } else {
      for (int x = 0; x < width; ++x) sums[x] += static_cast<uint16_t>(a[x] + b[x] + c[x]);
    }
    return;
  }
  const uint8_t* __restrict d = row + 3 * stride;
  if (first) {
    for (int x = 0; x < width; ++x) sums[x] = static_cast<uint16_t>(a[x] + b[x] + c[x] + d[x]);
  } else {
    for (int x = 0; x < width; ++x) sums[x] += static_cast<uint16_t>(a[x] + b[x] + c[x] + d[x]);
  }
}

// narrow[x] = sums[x] + ... + sums[x + kSpan - 1] for x below count (16 or more), the last
// block overlapping the one before; the span a constant, so that the adds unroll.
template <int kSpan>
__attribute__((always_inline)) inline void SlidingSumsOf(const uint16_t* __restrict sums, int count,
                                                         uint16_t* __restrict narrow) {
  constexpr int kLanes = 16;
  for (int x = 0;; x += kLanes) {
    x = std::min(x, count - kLanes);
    Words16 sum;
    std::memcpy(&sum, sums + x, sizeof sum);
    for (int k = 1; k < kSpan; ++k) {
      Words16 next;
      std::memcpy(&next, sums + x + k, sizeof next);
      sum += next;
    }
    std::memcpy(narrow + x, &sum, sizeof sum);
    if (x == count - kLanes) break;
  }
}

// SlidingSumsOf<span> for a span up to kSpan.
template <int kSpan>
__attribute__((always_inline)) inline void SlidingSumsUpTo(int span,
                                                           const uint16_t* __restrict sums,
                                                           int count, uint16_t* __restrict narrow) {
  if (span == kSpan) {
    SlidingSumsOf<kSpan>(sums, count, narrow);
  } else if constexpr (kSpan > 1) {
    SlidingSumsUpTo<kSpan - 1>(span, sums, count, narrow);
  }
}

// narrow[x] = sums[x] + ... + sums[x + span - 1] for x in [0, width - span], and with `wide`
// also wide[x] = narrow[x] + sums[x + span] for x below width - span.
BLUR_CLONES void SlidingSums16(const uint16_t* __restrict sums, int width, int span,
                               uint16_t* __restrict narrow, uint16_t* __restrict wide) {
  const int count = width - span + 1;
  if (count < 16) {
    for (int x = 0; x < count; ++x) {
      uint16_t sum = 0;
      for (int k = 0; k < span; ++k) sum += sums[x + k];
      narrow[x] = sum;
    }
  } else {
    SlidingSumsUpTo<kWidestSlidingSpan>(span, sums, count, narrow);
  }
  if (wide) {
    for (int x = 0; x + 1 < count; ++x) {
      wide[x] = static_cast<uint16_t>(narrow[x] + sums[x + span]);
    }
  }
}

// Rounded means of span sums, `height` rows tall and `narrow` (or where `wide` says,
// `narrow + 1`) wide. Spans hold at most 257 pixels: a rounded sum is below 2^17, exact in a
// float, and its product with the reciprocal is within 2^-15 of the quotient, whose fraction is
// 0 or at least 1 / 257 away from the next integer: adding 2^-12 truncates to the exact mean.
BLUR_CLONES void NarrowSpanMeans(const uint16_t* __restrict sums, const uint8_t* __restrict wide,
                                 int narrow, int height, uint8_t* __restrict out, int count) {
  const int narrowPixels = height * narrow;
  const int widePixels = narrowPixels + height;
  const float narrowReciprocal = 1.0f / static_cast<float>(narrowPixels);
  const float wideReciprocal = 1.0f / static_cast<float>(widePixels);
  constexpr float kNudge = 1.0f / 4096.0f;
  if (!wide) {
    for (int i = 0; i < count; ++i) {
      const int sum = sums[i] + narrowPixels / 2;
      out[i] = static_cast<uint8_t>(
          static_cast<int>(static_cast<float>(sum) * narrowReciprocal + kNudge));
    }
    return;
  }
  for (int i = 0; i < count; ++i) {
    const int sum = sums[i] + (wide[i] ? widePixels / 2 : narrowPixels / 2);
    out[i] = static_cast<uint8_t>(static_cast<int>(
        static_cast<float>(sum) * (wide[i] ? wideReciprocal : narrowReciprocal) + kNudge));
  }
}

}  // namespace

int ResizePlaneArea_C(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
                      int dstStride, const AreaTable& columns, const AreaTable& rows) {
  if (!ValidArea(src, srcWidth, srcHeight, dst, columns, rows)) return -1;
  for (size_t j = 0; j < rows.begin.size(); ++j) {
    for (size_t i = 0; i < columns.begin.size(); ++i) {
      uint32_t sum = 0;
      for (int r = rows.begin[j]; r < rows.end[j]; ++r) {
        for (int c = columns.begin[i]; c < columns.end[i]; ++c) {
          sum += src[static_cast<ptrdiff_t>(r) * srcStride + c];
        }
      }
      const uint32_t pixels = static_cast<uint32_t>((rows.end[j] - rows.begin[j]) *
                                                    (columns.end[i] - columns.begin[i]));
      dst[static_cast<ptrdiff_t>(j) * dstStride + i] =
          static_cast<uint8_t>((sum + pixels / 2) / pixels);
    }
  }
  return 0;
}

int ResizePlaneAreaSpans(const uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                         uint8_t* dst, int dstStride, const AreaTable& columns,
                         const AreaTable& rows, uint32_t* rowSums) {
  if (!rowSums || !ValidArea(src, srcWidth, srcHeight, dst, columns, rows)) return -1;
  const int dstWidth = static_cast<int>(columns.begin.size());
  const int dstHeight = static_cast<int>(rows.begin.size());
  // Column sums of the rows of each output row, then the means of their spans.
  for (int j = 0; j < dstHeight; ++j) {
    int r = rows.begin[j];
    for (; r + 1 < rows.end[j]; r += 2) {
      const uint8_t* row = src + static_cast<ptrdiff_t>(r) * srcStride;
      AccumulateRowPair(rowSums, row, row + srcStride, r == rows.begin[j], srcWidth);
    }
    if (r < rows.end[j]) {
      if (r == rows.begin[j]) std::fill(rowSums, rowSums + srcWidth, 0u);
      AccumulateRow(rowSums, src + static_cast<ptrdiff_t>(r) * srcStride, srcWidth);
    }
    // A chunk of outputs at a time, so that the means run over contiguous sums.
    constexpr int kChunk = 64;
    uint32_t spans[kChunk];
    for (int i = 0; i < dstWidth; i += kChunk) {
      const int count = std::min(kChunk, dstWidth - i);
      SpanSums(rowSums, columns.begin.data() + i, columns.end.data() + i, spans, count);
      SpanMeans(spans, columns.begin.data() + i, columns.end.data() + i,
                static_cast<uint32_t>(rows.end[j] - rows.begin[j]),
                dst + static_cast<ptrdiff_t>(j) * dstStride + i, count);
    }
  }
  return 0;
}

// A chunk of outputs at a time, each output row of it: 16-bit sums of its columns over the
// row's rows, sliding sums of the narrow column width (and of the wide one) over those, and a
// mean from the sliding sum at each span's start.
int ResizePlaneArea(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
                    int dstStride, const AreaTable& columns, const AreaTable& rows,
                    uint32_t* rowSums) {
  if (!rowSums || !ValidArea(src, srcWidth, srcHeight, dst, columns, rows)) return -1;
  int narrow = 0;
  bool uniform = false;
  int tallest = 0;
  for (size_t j = 0; j < rows.begin.size(); ++j) {
    tallest = std::max(tallest, rows.end[j] - rows.begin[j]);
  }
  if (!SlidingColumns(columns, &narrow, &uniform) ||
      tallest * (uniform ? narrow : narrow + 1) > kSixteenBitPixels) {
    return ResizePlaneAreaSpans(src, srcStride, srcWidth, srcHeight, dst, dstStride, columns, rows,
                                rowSums);
  }
  const int dstWidth = static_cast<int>(columns.begin.size());
  const int dstHeight = static_cast<int>(rows.begin.size());
  uint16_t sums[kChunkColumns];
  // Sliding sums of the narrow width, then of the wide one.
  uint16_t sliding[2 * kChunkColumns];
  uint16_t spans[kChunkColumns];
  // Where in `sliding` each output's sum is, and whether its span is wide.
  uint16_t offsets[kChunkColumns];
  uint8_t wide[kChunkColumns];
  for (int i = 0; i < dstWidth;) {
    const int first = columns.begin[i];
    int last = i + 1;
    while (last < dstWidth && last - i < kChunkColumns &&
           columns.end[last] - first <= kChunkColumns) {
      ++last;
    }
    const int width = columns.end[last - 1] - first;
    const int count = last - i;
    for (int k = 0; k < count; ++k) {
      wide[k] = columns.end[i + k] - columns.begin[i + k] > narrow;
      offsets[k] = static_cast<uint16_t>(columns.begin[i + k] - first + wide[k] * kChunkColumns);
    }
    for (int j = 0; j < dstHeight; ++j) {
      const int height = rows.end[j] - rows.begin[j];
      const uint8_t* top = src + static_cast<ptrdiff_t>(rows.begin[j]) * srcStride + first;
      for (int r = 0; r < height; r += 4) {
        AddRows16(sums, top + static_cast<ptrdiff_t>(r) * srcStride, srcStride,
                  std::min(4, height - r), r == 0, width);
      }
      SlidingSums16(sums, width, narrow, sliding, uniform ? nullptr : sliding + kChunkColumns);
      for (int k = 0; k < count; ++k) spans[k] = sliding[offsets[k]];
      NarrowSpanMeans(spans, uniform ? nullptr : wide, narrow, height,
                      dst + static_cast<ptrdiff_t>(j) * dstStride + i, count);
    }
    i = last;
  }
  return 0;
}

namespace {

// The rounded mean of the block at (x, row), of the pixels it has inside the plane.
uint8_t BlockMean(const uint8_t* src, int srcStride, int width, int height, int factor, int x,
                  int row) {
  const int y0 = row * factor;
  const int y1 = std::min(height, y0 + factor);
  const int x0 = x * factor;
  const int x1 = std::min(width, x0 + factor);
  int sum = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* line = src + static_cast<ptrdiff_t>(y) * srcStride;
    for (int column = x0; column < x1; ++column) sum += line[column];
  }
  const int count = (y1 - y0) * (x1 - x0);
  return static_cast<uint8_t>((sum + count / 2) / count);
}

// Blocks of factor x factor pixels across and down a plane, a partial one at each edge.
struct Blocks {
  int across;
  int down;
};

Blocks BlocksOf(int width, int height, int factor) {
  return {(width + factor - 1) / factor, (height + factor - 1) / factor};
}

bool ValidBlocks(const uint8_t* src, int srcStride, int width, int height, int factor,
                 const uint8_t* dst, int dstStride) {
  if (!ValidPlane(src, srcStride, width, height) || (factor != 1 && factor != 2 && factor != 4)) {
    return false;
  }
  const Blocks blocks = BlocksOf(width, height, factor);
  return ValidPlane(dst, dstStride, blocks.across, blocks.down);
}

// dst at block columns [x0, x1) of block rows [row0, row1) from value(x, row).
template <typename Value>
void FillBlocks(uint8_t* dst, int dstStride, int x0, int x1, int row0, int row1, Value value) {
  for (int row = row0; row < row1; ++row) {
    uint8_t* out = dst + static_cast<ptrdiff_t>(row) * dstStride;
    for (int x = x0; x < x1; ++x) out[x] = value(x, row);
  }
}

// The references: every block from value(x, row), after the checks.
template <typename Value>
int FillEveryBlock(const uint8_t* src, int srcStride, int width, int height, int factor,
                   uint8_t* dst, int dstStride, Value value) {
  if (!ValidBlocks(src, srcStride, width, height, factor, dst, dstStride)) return -1;
  const Blocks blocks = BlocksOf(width, height, factor);
  FillBlocks(dst, dstStride, 0, blocks.across, 0, blocks.down, value);
  return 0;
}

}  // namespace

int DownscalePlaneBlocks_C(const uint8_t* src, int srcStride, int width, int height, int factor,
                           uint8_t* dst, int dstStride) {
  return FillEveryBlock(src, srcStride, width, height, factor, dst, dstStride, [&](int x, int row) {
    return BlockMean(src, srcStride, width, height, factor, x, row);
  });
}

// libyuv's box scaling takes the whole blocks (its rounded 2x2 and 4x4 means, in SIMD and
// without allocating); the partial ones at the right and bottom take the plain loop.
int DownscalePlaneBlocks(const uint8_t* src, int srcStride, int width, int height, int factor,
                         uint8_t* dst, int dstStride) {
  if (!ValidBlocks(src, srcStride, width, height, factor, dst, dstStride)) return -1;
  const Blocks blocks = BlocksOf(width, height, factor);
  const int wholeWidth = width / factor;
  const int wholeHeight = height / factor;
  if (wholeWidth > 0 && wholeHeight > 0) {
    libyuv::ScalePlane(src, srcStride, wholeWidth * factor, wholeHeight * factor, dst, dstStride,
                       wholeWidth, wholeHeight, libyuv::kFilterBox);
  }
  auto mean = [&](int x, int row) {
    return BlockMean(src, srcStride, width, height, factor, x, row);
  };
  FillBlocks(dst, dstStride, wholeWidth, blocks.across, 0, wholeHeight, mean);
  FillBlocks(dst, dstStride, 0, blocks.across, wholeHeight, blocks.down, mean);
  return 0;
}

namespace {

// Byte 2 of each 4-byte block, taken from 32-bit words so that the loop vectorises.
BLUR_CLONES void SampleRow4(const uint8_t* __restrict line, uint8_t* __restrict out, int count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  constexpr int kShift = 8;
#else
  constexpr int kShift = 16;
#endif
  for (int x = 0; x < count; ++x) {
    uint32_t block;
    std::memcpy(&block, line + 4 * x, 4);
    out[x] = static_cast<uint8_t>(block >> kShift);
  }
}

// The source row of a block row's centre, clamped to the last.
const uint8_t* CentreRow(const uint8_t* src, int srcStride, int height, int factor, int row) {
  return src +
         static_cast<std::ptrdiff_t>(std::min(height - 1, row * factor + factor / 2)) * srcStride;
}

}  // namespace

int SampleBlockCentres_C(const uint8_t* src, int srcStride, int width, int height, int factor,
                         uint8_t* dst, int dstStride) {
  return FillEveryBlock(src, srcStride, width, height, factor, dst, dstStride, [&](int x, int row) {
    const uint8_t* line = CentreRow(src, srcStride, height, factor, row);
    return line[std::min(width - 1, x * factor + factor / 2)];
  });
}

int SampleBlockCentres(const uint8_t* src, int srcStride, int width, int height, int factor,
                       uint8_t* dst, int dstStride) {
  if (!ValidBlocks(src, srcStride, width, height, factor, dst, dstStride)) return -1;
  const Blocks blocks = BlocksOf(width, height, factor);
  // Whole blocks of 4 by words; then the columns whose centre lies inside the row; then the
  // clamped last ones. A word is read only where its block lies inside the row.
  const int lastCentre = width - 1 - factor / 2;
  const int inside = lastCentre < 0 ? 0 : std::min(blocks.across, lastCentre / factor + 1);
  const int words = factor == 4 ? std::min(inside, width / 4) : 0;
  for (int row = 0; row < blocks.down; ++row) {
    const uint8_t* line = CentreRow(src, srcStride, height, factor, row);
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(row) * dstStride;
    SampleRow4(line, out, words);
    for (int x = words; x < inside; ++x) out[x] = line[x * factor + factor / 2];
    for (int x = inside; x < blocks.across; ++x) out[x] = line[width - 1];
  }
  return 0;
}

}  // namespace effects
