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

}  // namespace
}  // namespace effects
