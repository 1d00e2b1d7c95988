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
  weight1_q7.resize(target);
  weight1_q15.resize(target);
  for (int i = 0; i < target; ++i) {
    weight1_q7[i] = static_cast<int16_t>(std::lround(weight1[i] * 128.0f));
    weight1_q15[i] = static_cast<int16_t>(std::min(32767L, std::lround(weight1[i] * 32768.0f)));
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

}  // namespace

int ResizePlaneArea_C(const uint8_t* src, int src_stride, int src_width, int src_height,
                      uint8_t* dst, int dst_stride, const AreaTable& columns,
                      const AreaTable& rows) {
  if (!src || !dst || src_width <= 0 || src_height <= 0 || columns.begin.empty() ||
      rows.begin.empty() || columns.end.back() > src_width || rows.end.back() > src_height) {
    return -1;
  }
  for (size_t j = 0; j < rows.begin.size(); ++j) {
    for (size_t i = 0; i < columns.begin.size(); ++i) {
      uint32_t sum = 0;
      for (int r = rows.begin[j]; r < rows.end[j]; ++r) {
        for (int c = columns.begin[i]; c < columns.end[i]; ++c) {
          sum += src[static_cast<ptrdiff_t>(r) * src_stride + c];
        }
      }
      const uint32_t pixels = static_cast<uint32_t>((rows.end[j] - rows.begin[j]) *
                                                    (columns.end[i] - columns.begin[i]));
      dst[static_cast<ptrdiff_t>(j) * dst_stride + i] =
          static_cast<uint8_t>((sum + pixels / 2) / pixels);
    }
  }
  return 0;
}

int ResizePlaneArea(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                    int dst_stride, const AreaTable& columns, const AreaTable& rows,
                    uint32_t* row_sums) {
  if (!src || !dst || !row_sums || src_width <= 0 || src_height <= 0 || columns.begin.empty() ||
      rows.begin.empty() || columns.end.back() > src_width || rows.end.back() > src_height) {
    return -1;
  }
  const int dst_width = static_cast<int>(columns.begin.size());
  const int dst_height = static_cast<int>(rows.begin.size());
  // Column sums of the rows of each output row, then the means of their spans.
  for (int j = 0; j < dst_height; ++j) {
    int r = rows.begin[j];
    for (; r + 1 < rows.end[j]; r += 2) {
      const uint8_t* row = src + static_cast<ptrdiff_t>(r) * src_stride;
      AccumulateRowPair(row_sums, row, row + src_stride, r == rows.begin[j], src_width);
    }
    if (r < rows.end[j]) {
      if (r == rows.begin[j]) std::fill(row_sums, row_sums + src_width, 0u);
      AccumulateRow(row_sums, src + static_cast<ptrdiff_t>(r) * src_stride, src_width);
    }
    // A chunk of outputs at a time, so that the means run over contiguous sums.
    constexpr int kChunk = 64;
    uint32_t spans[kChunk];
    for (int i = 0; i < dst_width; i += kChunk) {
      const int count = std::min(kChunk, dst_width - i);
      SpanSums(row_sums, columns.begin.data() + i, columns.end.data() + i, spans, count);
      SpanMeans(spans, columns.begin.data() + i, columns.end.data() + i,
                static_cast<uint32_t>(rows.end[j] - rows.begin[j]),
                dst + static_cast<ptrdiff_t>(j) * dst_stride + i, count);
    }
  }
  return 0;
}
namespace {

// The rounded mean of the block at (x, row), of the pixels it has inside the plane.
uint8_t BlockMean(const uint8_t* src, int src_stride, int width, int height, int factor, int x,
                  int row) {
  const int y0 = row * factor;
  const int y1 = std::min(height, y0 + factor);
  const int x0 = x * factor;
  const int x1 = std::min(width, x0 + factor);
  int sum = 0;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* line = src + static_cast<ptrdiff_t>(y) * src_stride;
    for (int column = x0; column < x1; ++column) sum += line[column];
  }
  const int count = (y1 - y0) * (x1 - x0);
  return static_cast<uint8_t>((sum + count / 2) / count);
}

bool ValidBlocks(const uint8_t* src, int src_stride, int width, int height, int factor,
                 const uint8_t* dst, int dst_stride) {
  return ValidPlane(src, src_stride, width, height) &&
         (factor == 1 || factor == 2 || factor == 4) &&
         ValidPlane(dst, dst_stride, (width + factor - 1) / factor, (height + factor - 1) / factor);
}

}  // namespace

int DownscalePlaneBlocks_C(const uint8_t* src, int src_stride, int width, int height, int factor,
                           uint8_t* dst, int dst_stride) {
  if (!ValidBlocks(src, src_stride, width, height, factor, dst, dst_stride)) return -1;
  for (int row = 0; row < (height + factor - 1) / factor; ++row) {
    for (int x = 0; x < (width + factor - 1) / factor; ++x) {
      dst[static_cast<ptrdiff_t>(row) * dst_stride + x] =
          BlockMean(src, src_stride, width, height, factor, x, row);
    }
  }
  return 0;
}

// libyuv's box scaling takes the whole blocks (its rounded 2x2 and 4x4 means, in SIMD and
// without allocating); the partial ones at the right and bottom take the plain loop.
int DownscalePlaneBlocks(const uint8_t* src, int src_stride, int width, int height, int factor,
                         uint8_t* dst, int dst_stride) {
  if (!ValidBlocks(src, src_stride, width, height, factor, dst, dst_stride)) return -1;
  const int dst_width = (width + factor - 1) / factor;
  const int dst_height = (height + factor - 1) / factor;
  const int whole_width = width / factor;
  const int whole_height = height / factor;
  if (whole_width > 0 && whole_height > 0) {
    libyuv::ScalePlane(src, src_stride, whole_width * factor, whole_height * factor, dst,
                       dst_stride, whole_width, whole_height, libyuv::kFilterBox);
  }
  for (int row = 0; row < whole_height; ++row) {
    for (int x = whole_width; x < dst_width; ++x) {
      dst[static_cast<ptrdiff_t>(row) * dst_stride + x] =
          BlockMean(src, src_stride, width, height, factor, x, row);
    }
  }
  for (int row = whole_height; row < dst_height; ++row) {
    for (int x = 0; x < dst_width; ++x) {
      dst[static_cast<ptrdiff_t>(row) * dst_stride + x] =
          BlockMean(src, src_stride, width, height, factor, x, row);
    }
  }
  return 0;
}

}  // namespace effects
