#include "effects/planes/resample.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::GuardedBuffer;
using testing::kOddPlaneSizes;
using testing::PlaneSize;

enum class Fill { kRandom, kExtremes, kWhite };

struct AreaCase {
  int srcWidth, srcHeight, width, height;
  // The source is the bottom right corner of a plane this much wider and taller (its stride the
  // plane's width), so that the plane's last byte, just before a page it cannot read, ends the
  // source's last row.
  int marginX = 0, marginY = 0;
  Fill fill = Fill::kRandom;
};

// Results of the fast path, the general path and the reference on one source, or a failure.
void ExpectAreaPathsAgree(const uint8_t* src, int stride, int srcWidth, int srcHeight,
                          const AreaTable& columns, const AreaTable& rows, const char* label) {
  const int width = static_cast<int>(columns.begin.size());
  const int height = static_cast<int>(rows.begin.size());
  GuardedBuffer fast(static_cast<size_t>(width) * height);
  GuardedBuffer general(static_cast<size_t>(width) * height);
  GuardedBuffer reference(static_cast<size_t>(width) * height);
  std::vector<uint32_t> sums(srcWidth + 1);
  ASSERT_EQ(ResizePlaneArea(src, stride, srcWidth, srcHeight, fast.data(), width, columns, rows,
                            sums.data()),
            0)
      << label;
  ASSERT_EQ(ResizePlaneAreaSpans(src, stride, srcWidth, srcHeight, general.data(), width, columns,
                                 rows, sums.data()),
            0)
      << label;
  ASSERT_EQ(
      ResizePlaneArea_C(src, stride, srcWidth, srcHeight, reference.data(), width, columns, rows),
      0)
      << label;
  const std::vector<uint8_t> expected(reference.data(), reference.data() + reference.size());
  EXPECT_EQ(std::vector<uint8_t>(fast.data(), fast.data() + fast.size()), expected) << label;
  EXPECT_EQ(std::vector<uint8_t>(general.data(), general.data() + general.size()), expected)
      << label;
}

// The frame and crop sizes brought to the model's (factors 5, 4, 7.5, rows of 2.8125), odd
// widths and widths of no whole number of vectors, upscales (spans sharing columns), spans of
// up to 257 pixels and past them (the general path), columns wider than 16 (the general path
// too); white planes give the largest sums a span can have.
TEST(ResizePlaneAreaTest, FastPathMatchesReference) {
  const AreaCase cases[] = {
      {1280, 720, 256, 144},
      {640, 360, 128, 72},
      {1920, 1080, 256, 144},
      {960, 540, 128, 72},
      {1280, 720, 256, 256},
      {640, 360, 128, 128},
      {1024, 576, 256, 144},
      {1001, 563, 256, 144, 279, 157},
      {501, 282, 128, 72, 139, 78},
      {1281, 721, 256, 256},
      {641, 361, 128, 128, 3, 1},
      {100, 60, 256, 144},
      {33, 9, 11, 3, 1, 0, Fill::kExtremes},
      {37, 23, 7, 5, 5, 2},
      {7, 5, 3, 2},
      {1, 1, 1, 1},
      {3, 257, 3, 2},
      {255, 3, 64, 3},
      {16, 514, 16, 2, 0, 0, Fill::kWhite},
      {16, 516, 16, 2, 0, 0, Fill::kWhite},
      {32, 257, 16, 1, 0, 0, Fill::kWhite},
      {256, 16, 16, 1, 0, 0, Fill::kWhite},
      {272, 4, 16, 2, 9, 0, Fill::kExtremes},
      {1280, 720, 256, 144, 0, 0, Fill::kWhite},
      {1920, 1080, 256, 144, 0, 0, Fill::kExtremes},
  };
  std::mt19937 random(29);
  for (const AreaCase& c : cases) {
    const int stride = c.srcWidth + c.marginX;
    GuardedBuffer plane(static_cast<size_t>(stride) * (c.srcHeight + c.marginY));
    for (size_t i = 0; i < plane.size(); ++i) {
      const uint32_t value = random();
      switch (c.fill) {
        case Fill::kRandom:
          plane.data()[i] = value & 255;
          break;
        case Fill::kExtremes:
          plane.data()[i] = value % 3 == 0 ? 0 : value % 3 == 1 ? 255 : (value >> 8) & 255;
          break;
        case Fill::kWhite:
          plane.data()[i] = 255;
          break;
      }
    }
    const uint8_t* src = plane.data() + static_cast<ptrdiff_t>(c.marginY) * stride + c.marginX;
    AreaTable columns, rows;
    columns.Build(c.srcWidth, c.width);
    rows.Build(c.srcHeight, c.height);
    const std::string label = std::to_string(c.srcWidth) + "x" + std::to_string(c.srcHeight) +
                              " to " + std::to_string(c.width) + "x" + std::to_string(c.height);
    ExpectAreaPathsAgree(src, stride, c.srcWidth, c.srcHeight, columns, rows, label.c_str());
  }
}

// Spans of 25 pixels (factor 5), of 55, 41 and 61 (whose means a plain float reciprocal gets
// wrong for some sums), 256 and 257 (the most the 16-bit path takes), each output with a
// different sum, so that every sum such a span can have is rounded once.
TEST(ResizePlaneAreaTest, MeansRoundEverySumASpanCanHave) {
  struct Shape {
    int width, height;
  };
  for (const Shape& shape :
       {Shape{5, 5}, Shape{11, 5}, Shape{1, 41}, Shape{1, 61}, Shape{16, 16}, Shape{1, 257}}) {
    const int pixels = shape.width * shape.height;
    const int sums = 255 * pixels + 1;
    const int across = 256;
    const int down = (sums + across - 1) / across;
    const int srcWidth = across * shape.width;
    const int srcHeight = down * shape.height;
    GuardedBuffer src(static_cast<size_t>(srcWidth) * srcHeight);
    for (int j = 0; j < down; ++j) {
      for (int i = 0; i < across; ++i) {
        // The span's sum spread over its pixels: the first (sum % pixels) one more than the rest.
        const int sum = (j * across + i) % sums;
        for (int p = 0; p < pixels; ++p) {
          const int y = j * shape.height + p / shape.width;
          const int x = i * shape.width + p % shape.width;
          src.data()[static_cast<size_t>(y) * srcWidth + x] =
              static_cast<uint8_t>(sum / pixels + (p < sum % pixels ? 1 : 0));
        }
      }
    }
    AreaTable columns, rows;
    columns.Build(srcWidth, across);
    rows.Build(srcHeight, down);
    std::vector<uint8_t> dst(static_cast<size_t>(across) * down);
    std::vector<uint32_t> rowSums(srcWidth + 1);
    ASSERT_EQ(ResizePlaneArea(src.data(), srcWidth, srcWidth, srcHeight, dst.data(), across,
                              columns, rows, rowSums.data()),
              0);
    for (int k = 0; k < across * down; ++k) {
      const int sum = k % sums;
      ASSERT_EQ(dst[k], (sum + pixels / 2) / pixels)
          << shape.width << "x" << shape.height << " spans, sum " << sum;
    }
  }
}

// Tables no Build makes: spans of three widths, out of order, overlapping, or with gaps between
// them, and runs of spans that start past the first column.
TEST(ResizePlaneAreaTest, HandMadeTablesMatchReference) {
  struct Spans {
    std::vector<int> begin, end;
  };
  const Spans tables[] = {
      {{0, 1, 4, 6, 10, 13, 15}, {1, 4, 6, 10, 13, 15, 40}},
      {{20, 0, 33, 5}, {25, 3, 40, 30}},
      {{0, 0, 2, 2, 4}, {3, 4, 5, 6, 40}},
      {{3, 7, 11, 15, 19, 23, 27, 31, 35}, {7, 11, 15, 19, 23, 27, 31, 35, 39}},
  };
  std::mt19937 random(31);
  GuardedBuffer plane(40 * 40);
  for (size_t i = 0; i < plane.size(); ++i) plane.data()[i] = random() & 255;
  for (const Spans& columnSpans : tables) {
    for (const Spans& rowSpans : tables) {
      const AreaTable columns{columnSpans.begin, columnSpans.end};
      const AreaTable rows{rowSpans.begin, rowSpans.end};
      ExpectAreaPathsAgree(plane.data(), 40, 40, 40, columns, rows, "hand-made");
    }
  }
}

TEST(ResizePlaneAreaTest, RefusesTablesLargerThanThePlane) {
  std::vector<uint8_t> src(16 * 16), dst(8 * 8);
  std::vector<uint32_t> sums(17);
  AreaTable columns, rows;
  columns.Build(32, 8);  // spans reach column 32 of a 16-wide plane
  rows.Build(16, 8);
  EXPECT_EQ(ResizePlaneArea(src.data(), 16, 16, 16, dst.data(), 8, columns, rows, sums.data()), -1);
  EXPECT_EQ(ResizePlaneArea_C(src.data(), 16, 16, 16, dst.data(), 8, columns, rows), -1);
}

// A span past the plane's end before the last one, before its start, or empty.
TEST(ResizePlaneAreaTest, RefusesSpansOutsideThePlaneOrEmpty) {
  std::vector<uint8_t> src(16 * 16), dst(8 * 8);
  std::vector<uint32_t> sums(17);
  AreaTable fits;
  fits.Build(16, 8);
  const AreaTable outsideEarly{{0, 14, 4}, {2, 18, 8}};
  const AreaTable beforeStart{{-1, 2}, {2, 4}};
  const AreaTable emptySpan{{0, 3, 3}, {3, 3, 6}};
  const AreaTable noSpans;
  for (const AreaTable* bad : {&outsideEarly, &beforeStart, &emptySpan, &noSpans}) {
    for (bool badColumns : {true, false}) {
      const AreaTable& columns = badColumns ? *bad : fits;
      const AreaTable& rows = badColumns ? fits : *bad;
      EXPECT_EQ(ResizePlaneArea(src.data(), 16, 16, 16, dst.data(), 8, columns, rows, sums.data()),
                -1);
      EXPECT_EQ(
          ResizePlaneAreaSpans(src.data(), 16, 16, 16, dst.data(), 8, columns, rows, sums.data()),
          -1);
      EXPECT_EQ(ResizePlaneArea_C(src.data(), 16, 16, 16, dst.data(), 8, columns, rows), -1);
    }
  }
}

TEST(DownscalePlaneBlocksTest, FastPathMatchesReference) {
  struct Size {
    int width, height;
  };
  std::mt19937 random(53);
  for (int factor : {1, 2, 4}) {
    for (const Size& s : {Size{1920, 1080}, Size{1281, 721}, Size{641, 361}, Size{1, 1}, Size{3, 2},
                          Size{5, 9}, Size{67, 3}}) {
      const int width = (s.width + factor - 1) / factor;
      const int height = (s.height + factor - 1) / factor;
      GuardedBuffer src(static_cast<size_t>(s.width) * s.height);
      for (size_t i = 0; i < src.size(); ++i) src.data()[i] = random() & 255;
      GuardedBuffer fast(static_cast<size_t>(width) * height);
      GuardedBuffer reference(static_cast<size_t>(width) * height);
      ASSERT_EQ(
          DownscalePlaneBlocks(src.data(), s.width, s.width, s.height, factor, fast.data(), width),
          0);
      ASSERT_EQ(DownscalePlaneBlocks_C(src.data(), s.width, s.width, s.height, factor,
                                       reference.data(), width),
                0);
      EXPECT_EQ(std::vector<uint8_t>(fast.data(), fast.data() + fast.size()),
                std::vector<uint8_t>(reference.data(), reference.data() + reference.size()))
          << s.width << "x" << s.height << " by " << factor;
    }
  }
  std::vector<uint8_t> plane(16);
  EXPECT_EQ(DownscalePlaneBlocks(plane.data(), 4, 4, 4, 3, plane.data(), 4), -1);
  EXPECT_EQ(DownscalePlaneBlocks_C(plane.data(), 3, 4, 4, 2, plane.data(), 2), -1);
}

TEST(SampleBlockCentresTest, FastPathMatchesReferenceAtAPageEnd) {
  std::mt19937 random(59);
  // Widths of every remainder by 4, so that a last block runs past the row's end.
  for (int factor : {1, 2, 4}) {
    for (const PlaneSize& s : kOddPlaneSizes) {
      for (int extra : {0, 1, 2, 3}) {
        const int width = s.width + extra;
        const int dstWidth = (width + factor - 1) / factor;
        const int dstHeight = (s.height + factor - 1) / factor;
        GuardedBuffer src(static_cast<size_t>(width) * s.height);
        for (size_t i = 0; i < src.size(); ++i) src.data()[i] = random() & 255;
        GuardedBuffer fast(static_cast<size_t>(dstWidth) * dstHeight);
        GuardedBuffer reference(fast.size());
        ASSERT_EQ(
            SampleBlockCentres(src.data(), width, width, s.height, factor, fast.data(), dstWidth),
            0);
        ASSERT_EQ(SampleBlockCentres_C(src.data(), width, width, s.height, factor, reference.data(),
                                       dstWidth),
                  0);
        EXPECT_EQ(std::memcmp(fast.data(), reference.data(), fast.size()), 0)
            << width << "x" << s.height << " by " << factor;
      }
    }
  }
  // The centre of each block; the last column's pixel for a block whose centre lies outside.
  const uint8_t row[] = {10, 11, 12, 13, 14, 15};
  uint8_t out[2];
  ASSERT_EQ(SampleBlockCentres(row, 6, 6, 1, 4, out, 2), 0);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 15);
  std::vector<uint8_t> plane(16);
  EXPECT_EQ(SampleBlockCentres(plane.data(), 4, 4, 4, 3, plane.data(), 4), -1);
  EXPECT_EQ(SampleBlockCentres_C(plane.data(), 4, 4, 4, 2, plane.data(), 1), -1);
}

}  // namespace
}  // namespace effects
