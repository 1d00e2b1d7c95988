#include "effects/planes/resample.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"

namespace effects {
namespace {

using testing::GuardedBuffer;

// Odd sizes, shrinking and growing, and planes whose last byte ends a page (with the input's
// stride its width), so that a read past a row's end faults.
TEST(ResizePlaneAreaTest, FastPathMatchesReference) {
  struct Size {
    int src_width, src_height, width, height;
  };
  const Size sizes[] = {{1920, 1080, 256, 144}, {1281, 721, 256, 256}, {641, 361, 128, 128},
                        {100, 60, 256, 144},    {7, 5, 3, 2},          {1, 1, 1, 1},
                        {3, 257, 3, 2},         {255, 3, 64, 3}};
  std::mt19937 random(29);
  for (const Size& s : sizes) {
    GuardedBuffer src(static_cast<size_t>(s.src_width) * s.src_height);
    for (size_t i = 0; i < src.size(); ++i) src.data()[i] = random() & 255;
    AreaTable columns, rows;
    columns.Build(s.src_width, s.width);
    rows.Build(s.src_height, s.height);
    GuardedBuffer fast(static_cast<size_t>(s.width) * s.height);
    GuardedBuffer reference(static_cast<size_t>(s.width) * s.height);
    std::vector<uint32_t> sums(s.src_width + 1);
    ASSERT_EQ(ResizePlaneArea(src.data(), s.src_width, s.src_width, s.src_height, fast.data(),
                              s.width, columns, rows, sums.data()),
              0);
    ASSERT_EQ(ResizePlaneArea_C(src.data(), s.src_width, s.src_width, s.src_height,
                                reference.data(), s.width, columns, rows),
              0);
    EXPECT_EQ(std::vector<uint8_t>(fast.data(), fast.data() + fast.size()),
              std::vector<uint8_t>(reference.data(), reference.data() + reference.size()))
        << s.src_width << "x" << s.src_height << " to " << s.width << "x" << s.height;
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

}  // namespace
}  // namespace effects
