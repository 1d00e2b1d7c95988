#include "effects/planes/motion_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"

namespace effects {
namespace {

// Smooth texture (sums of sines) seen moved by (dx, dy): value at (x - dx, y - dy).
std::vector<uint8_t> Texture(int width, int height, double dx, double dy) {
  std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = x - dx;
      const double v = y - dy;
      // The amplitudes add up to 110, so values stay between 18 and 238 and fit a byte without
      // clamping, which would flatten the peaks and spoil the gradients.
      const double value = 128 + 40 * std::sin(0.21 * u + 0.5) + 30 * std::sin(0.17 * v) +
                           25 * std::sin(0.11 * (u + v)) + 15 * std::cos(0.29 * u - 0.23 * v);
      plane[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::lround(value));
    }
  }
  return plane;
}

TEST(EstimateShiftTest, FindsSubCellTranslations) {
  const int width = 256, height = 144;
  const std::vector<uint8_t> before = Texture(width, height, 0.0, 0.0);
  const struct {
    double dx, dy;
  } cases[] = {{0.0, 0.0},  {0.4, 0.0},  {-0.4, 0.0}, {0.0, 0.7},
               {-0.6, 0.3}, {1.5, -1.2}, {2.5, 0.5}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> after = Texture(width, height, c.dx, c.dy);
    float dx = 9.0f, dy = 9.0f;
    ASSERT_EQ(EstimateShift(before.data(), width, after.data(), width, width, height, &dx, &dy), 0);
    EXPECT_NEAR(dx, c.dx, 0.05) << c.dx << ", " << c.dy;
    EXPECT_NEAR(dy, c.dy, 0.05) << c.dx << ", " << c.dy;
  }
}

TEST(EstimateShiftTest, SomethingMovingOnItsOwnLeavesTheRoomStill) {
  // A bright patch a tenth of the plane moves 1.5 cells; the rest holds still.
  const int width = 256, height = 144;
  std::vector<uint8_t> before = Texture(width, height, 0.0, 0.0);
  std::vector<uint8_t> after = before;
  for (int y = 50; y < 90; ++y) {
    for (int x = 100; x < 190; ++x) {
      // Vertical bands six cells wide, alternating between 200 and 240.
      before[y * width + x] = static_cast<uint8_t>(200 + (x / 6) % 2 * 40);
      const int moved = x + 2;  // the patch's pattern two cells on
      // The second frame shows at x what the first had at x + 2, so following the patch alone
      // would give dx = -2. From the second step on the estimator drops cells that differ by more
      // than 12 levels, which removes band edges about 40 levels apart.
      after[y * width + x] = static_cast<uint8_t>(200 + (moved / 6) % 2 * 40);
    }
  }
  float dx = 9.0f, dy = 9.0f;
  ASSERT_EQ(EstimateShift(before.data(), width, after.data(), width, width, height, &dx, &dy), 0);
  EXPECT_LT(std::fabs(dx), 0.1f);
  EXPECT_LT(std::fabs(dy), 0.1f);
}

TEST(EstimateShiftTest, FlatOrTooFarGivesNoMotion) {
  const int width = 128, height = 72;
  const std::vector<uint8_t> flat(static_cast<size_t>(width) * height, 90);
  std::vector<uint8_t> noisy = flat;
  std::mt19937 random(3);
  // Neighbours differ by at most one level, so a gradient is at most 0.5 and its square 0.25,
  // below the texture limit of 0.5. The noise goes in as the current frame because gradients are
  // taken from that one.
  for (uint8_t& value : noisy) value = static_cast<uint8_t>(90 + random() % 2);
  float dx = 9.0f, dy = 9.0f;
  ASSERT_EQ(EstimateShift(flat.data(), width, noisy.data(), width, width, height, &dx, &dy), 0);
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(dy, 0.0f);
  // Unrelated pictures: nothing to follow, or at least nothing beyond a few cells.
  const std::vector<uint8_t> one = Texture(width, height, 0.0, 0.0);
  std::vector<uint8_t> other(one.size());
  for (uint8_t& value : other) value = static_cast<uint8_t>(random());
  ASSERT_EQ(EstimateShift(one.data(), width, other.data(), width, width, height, &dx, &dy), 0);
  // The estimator gives up with zero once its sum passes 4 cells on an axis, so this bound holds
  // whatever the noise suggests.
  EXPECT_LE(std::fabs(dx), 4.0f);
  EXPECT_LE(std::fabs(dy), 4.0f);
  // Too small to hold the margins.
  ASSERT_EQ(EstimateShift(one.data(), width, one.data(), width, 5, 5, &dx, &dy), 0);
  // Two cells of margin on each side need more than 2 * 2 + 2 = 6 cells, and the plane has 5. That
  // counts as no motion, not as an error.
  EXPECT_EQ(dx, 0.0f);
  EXPECT_EQ(EstimateShift(nullptr, width, one.data(), width, width, height, &dx, &dy), -1);
  EXPECT_EQ(EstimateShift(one.data(), width, one.data(), width, 0, height, &dx, &dy), -1);
}

TEST(ShiftPlaneTest, MovesByWholeAndPartCellsClampingAtTheSides) {
  const int width = 9, height = 4;
  std::vector<float> ramp(width * height);
  for (int y = 0; y < height; ++y) {
    // Different steps per column and row make a swapped axis visible.
    for (int x = 0; x < width; ++x) ramp[y * width + x] = 10.0f * x + 100.0f * y;
  }
  std::vector<float> out(ramp.size());
  const struct {
    float dx, dy;
  } cases[] = {{0.0f, 0.0f}, {2.0f, 0.0f}, {-1.0f, 1.0f}, {0.25f, 0.0f}, {-0.5f, -0.75f}};
  for (const auto& c : cases) {
    // With dx = 0.25, column 1 samples at 0.75 and gives 7.5, while column 0 would sample at -0.25
    // and is held at the edge value 0.
    ASSERT_EQ(ShiftPlane(ramp.data(), width, out.data(), width, width, height, c.dx, c.dy), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The source point, clamped to the plane; the ramp is linear in between.
        const float sx = std::fmin(std::fmax(x - c.dx, 0.0f), width - 1.0f);
        const float sy = std::fmin(std::fmax(y - c.dy, 0.0f), height - 1.0f);
        EXPECT_NEAR(out[y * width + x], 10.0f * sx + 100.0f * sy, 1e-3)
            << c.dx << ", " << c.dy << " at " << x << ", " << y;
      }
    }
  }
  // Bytes round to the nearest level.
  std::vector<uint8_t> bytes = {0, 100, 200, 250};
  std::vector<uint8_t> moved(bytes.size());
  // Half a cell averages neighbours: 200 and 250 give 225. Both neighbours of the first cell clamp
  // to cell 0, so it keeps its value.
  ASSERT_EQ(ShiftPlane(bytes.data(), 4, moved.data(), 4, 4, 1, 0.5f, 0.0f), 0);
  EXPECT_EQ(moved, (std::vector<uint8_t>{0, 50, 150, 225}));
  // Working in place is refused, since cells already overwritten would be read again as source.
  EXPECT_EQ(ShiftPlane(ramp.data(), width, ramp.data(), width, width, height, 1.0f, 0.0f), -1);
  // NaN fails every size comparison, so it needs its own check before it is turned into a whole
  // cell offset.
  EXPECT_EQ(ShiftPlane(ramp.data(), width, out.data(), width, width, height, NAN, 0.0f), -1);
}

// A pan leaves about no cell unexplained, texture moved by a fraction of a cell included, nor
// does what it brings in along the sides; a patch changing on its own is counted cell by cell.
TEST(CountUnexplainedCellsTest, CountsWhatThePanDoesNotExplain) {
  const int width = 256, height = 144;
  const std::vector<uint8_t> before = Texture(width, height, 0.0, 0.0);
  const struct {
    float dx, dy;
  } pans[] = {{1.4f, -0.6f}, {-0.5f, 0.0f}, {0.0f, 2.25f}, {-3.7f, 3.1f}};
  for (const auto& pan : pans) {
    SCOPED_TRACE(::testing::Message() << pan.dx << ", " << pan.dy);
    std::vector<uint8_t> after = Texture(width, height, pan.dx, pan.dy);
    const int border =
        static_cast<int>(std::ceil(std::max(std::fabs(pan.dx), std::fabs(pan.dy)))) + 1;
    EXPECT_EQ(CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                    pan.dx, pan.dy, border, 2.0f),
              0);
    // Another pan does not explain it.
    EXPECT_GT(CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                    pan.dx + 2.0f, pan.dy, border + 2, 2.0f),
              1000);
    for (int y = 40; y < 60; ++y) {
      for (int x = 100; x < 130; ++x) after[y * width + x] = after[y * width + x] < 128 ? 250 : 5;
    }
    EXPECT_EQ(CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                    pan.dx, pan.dy, border, 40.0f),
              20 * 30);
    EXPECT_EQ(CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                    pan.dx, pan.dy, border, 255.0f),
              0);
  }
  const std::vector<uint8_t> after = Texture(width, height, 1.5, 0.0);
  auto count = [&](const uint8_t* previous, float dx, int border, float levels) {
    return CountUnexplainedCells(previous, width, after.data(), width, width, height, dx, 0.0f,
                                 border, levels);
  };
  EXPECT_EQ(count(before.data(), 1.5f, 2, 2.0f), -1);  // a border the motion reaches past
  EXPECT_EQ(count(nullptr, 1.5f, 3, 2.0f), -1);
  EXPECT_EQ(count(before.data(), NAN, 3, 2.0f), -1);
  EXPECT_EQ(count(before.data(), 1.5f, 3, NAN), -1);
  EXPECT_EQ(CountUnexplainedCells(before.data(), width, after.data(), width, width, height, 1.5f,
                                  0.0f, 3, 2.0f, -0.1f),
            -1);
  EXPECT_EQ(CountUnexplainedCells(before.data(), width, after.data(), width, width, height, 1.5f,
                                  0.0f, 3, 2.0f, NAN),
            -1);
}

// With a share of the range, a cell may stray further beyond a neighbourhood of more contrast,
// and no further beyond a flat one.
TEST(CountUnexplainedCellsTest, AShareOfTheRangeWidensOnlyTexturedNeighbourhoods) {
  const int width = 16, height = 8;
  std::vector<uint8_t> before(width * height, 100);
  // The left half a checkerboard of 100 and 140 (a range of 40), the right half flat at 100.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width / 2; ++x) before[y * width + x] = (x + y) % 2 ? 140 : 100;
  }
  std::vector<uint8_t> after = before;
  after[3 * width + 4] = 140 + 7 + 10;   // beyond the checkerboard's range by 17
  after[3 * width + 12] = 100 + 7 + 10;  // beyond the flat half by as much
  auto count = [&](float share) {
    return CountUnexplainedCells(before.data(), width, after.data(), width, width, height, 0.0f,
                                 0.0f, 1, 7.0f, share);
  };
  EXPECT_EQ(count(0.0f), 2);
  EXPECT_EQ(count(0.3f), 1);  // 7 + 12 levels beside the checkerboard
  EXPECT_EQ(count(0.2f), 2);  // 7 + 8
}

// The row kernel counts and marks as the cell-by-cell reference does, on odd sizes with the
// planes ending at a page end, any pan, levels and share.
TEST(CountUnexplainedCellsTest, CountsAndMarksAsTheReferenceDoes) {
  std::mt19937 random(11);
  const struct {
    int width, height, stride;
  } sizes[] = {{5, 5, 5}, {33, 9, 35}, {255, 143, 255}, {1100, 7, 1103}};
  const struct {
    float dx, dy, levels, share;
  } cases[] = {{0.4f, -0.3f, 7.0f, 0.3f}, {-1.7f, 1.2f, 2.0f, 0.0f}, {2.5f, 0.0f, 0.0f, 1.0f}};
  for (const auto& size : sizes) {
    const size_t bytes = static_cast<size_t>(size.height - 1) * size.stride + size.width;
    testing::GuardedBuffer previous(bytes), current(bytes), marks(bytes), expected(bytes);
    for (size_t i = 0; i < bytes; ++i) {
      previous.data()[i] = static_cast<uint8_t>(random());
      current.data()[i] = static_cast<uint8_t>(previous.data()[i] + random() % 41 - 20);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " " << c.dx << ", "
                                        << c.dy << " " << c.levels << " " << c.share);
      const int border =
          static_cast<int>(std::ceil(std::max(std::fabs(c.dx), std::fabs(c.dy)))) + 1;
      std::fill(marks.data(), marks.data() + bytes, uint8_t{7});
      std::fill(expected.data(), expected.data() + bytes, uint8_t{7});
      const int want = CountUnexplainedCells_C(
          previous.data(), size.stride, current.data(), size.stride, size.width, size.height, c.dx,
          c.dy, border, c.levels, c.share, expected.data(), size.stride);
      EXPECT_EQ(want, CountUnexplainedCells(previous.data(), size.stride, current.data(),
                                            size.stride, size.width, size.height, c.dx, c.dy,
                                            border, c.levels, c.share, marks.data(), size.stride));
      EXPECT_EQ(want, CountUnexplainedCells(previous.data(), size.stride, current.data(),
                                            size.stride, size.width, size.height, c.dx, c.dy,
                                            border, c.levels, c.share));
      EXPECT_TRUE(std::equal(marks.data(), marks.data() + bytes, expected.data()));
      // Enough cells that some are unexplained, so that the marks are compared where it matters.
      if ((size.width - 2 * border) * (size.height - 2 * border) >= 64) {
        EXPECT_GT(want, 0);
      }
    }
  }
}

// The halves of a panned plane move as the whole does; a zoom parts the left and right halves
// and the top and bottom ones, about the middle; a flat half tells nothing.
TEST(EstimateHalfShiftsTest, HalvesMoveAlikeOnAPanAndApartOnAZoom) {
  const int width = 256, height = 144;
  const std::vector<uint8_t> before = Texture(width, height, 0.0, 0.0);
  float shifts[4][2];
  const std::vector<uint8_t> panned = Texture(width, height, 0.8, -0.4);
  ASSERT_EQ(0, EstimateHalfShifts(before.data(), width, panned.data(), width, width, height, 0.75f,
                                  -0.35f, shifts));
  for (int half = 0; half < 4; ++half) {
    EXPECT_NEAR(0.8f, shifts[half][0], 0.05f) << half;
    EXPECT_NEAR(-0.4f, shifts[half][1], 0.05f) << half;
  }
  // 1% larger about the middle: the halves' middles move by about a quarter of the width (and
  // height) times 0.01 outwards.
  std::vector<uint8_t> zoomed(before.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x - width / 2.0) / 1.01 + width / 2.0;
      const double v = (y - height / 2.0) / 1.01 + height / 2.0;
      const double value = 128 + 40 * std::sin(0.21 * u + 0.5) + 30 * std::sin(0.17 * v) +
                           25 * std::sin(0.11 * (u + v)) + 15 * std::cos(0.29 * u - 0.23 * v);
      zoomed[y * width + x] = static_cast<uint8_t>(std::lround(value));
    }
  }
  ASSERT_EQ(0, EstimateHalfShifts(before.data(), width, zoomed.data(), width, width, height, 0.0f,
                                  0.0f, shifts));
  EXPECT_LT(shifts[0][0], -0.3f);   // left half to the left
  EXPECT_GT(shifts[1][0], 0.3f);    // right half to the right
  EXPECT_LT(shifts[2][1], -0.15f);  // top half up
  EXPECT_GT(shifts[3][1], 0.15f);   // bottom half down
  // A flat right half.
  std::vector<uint8_t> flat = before;
  for (int y = 0; y < height; ++y)
    std::fill(flat.begin() + y * width + width / 2, flat.begin() + (y + 1) * width, 90);
  ASSERT_EQ(0, EstimateHalfShifts(flat.data(), width, flat.data(), width, width, height, 0.0f, 0.0f,
                                  shifts));
  EXPECT_NEAR(0.0f, shifts[0][0], 0.01f);
  EXPECT_TRUE(std::isnan(shifts[1][0]) && std::isnan(shifts[1][1]));
  EXPECT_EQ(-1, EstimateHalfShifts(nullptr, width, flat.data(), width, width, height, 0.0f, 0.0f,
                                   shifts));
  EXPECT_EQ(-1, EstimateHalfShifts(flat.data(), width, flat.data(), width, width, height, NAN, 0.0f,
                                   shifts));
}

// The marks say which cells were counted, and only those.
TEST(CountUnexplainedCellsTest, MarksTheCellsItCounts) {
  const int width = 64, height = 40, stride = 70;
  const std::vector<uint8_t> before = Texture(width, height, 0.0, 0.0);
  std::vector<uint8_t> after = Texture(width, height, 0.6, 0.0);
  for (int y = 10; y < 14; ++y) {
    for (int x = 20; x < 27; ++x) after[y * width + x] ^= 0x80;
  }
  std::vector<uint8_t> marks(stride * height, 9);
  const int count = CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                          0.6f, 0.0f, 2, 7.0f, 0.3f, marks.data(), stride);
  EXPECT_EQ(count, CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                         0.6f, 0.0f, 2, 7.0f, 0.3f));
  EXPECT_GE(count, 20);
  int marked = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t mark = marks[y * stride + x];
      ASSERT_LE(mark, 1) << x << ", " << y;
      marked += mark;
      if (mark) {
        EXPECT_TRUE(y >= 10 && y < 14 && x >= 20 && x < 27) << x << ", " << y;
      }
    }
    // Past the width the marks are left alone.
    EXPECT_EQ(9, marks[y * stride + width]);
  }
  EXPECT_EQ(count, marked);
  EXPECT_EQ(-1, CountUnexplainedCells(before.data(), width, after.data(), width, width, height,
                                      0.6f, 0.0f, 2, 7.0f, 0.3f, marks.data(), width - 1));
}

// A marked cell counts with enough marked neighbours: lone cells and pairs do not, the middle
// of a row of three does, a block all of it, at the sides of the plane too.
TEST(CountClusteredCellsTest, CountsCellsWithEnoughMarkedNeighbours) {
  const int width = 20, height = 12, stride = 23;
  std::vector<uint8_t> marks(stride * height, 0);
  auto mark = [&](int x, int y) { marks[y * stride + x] = 1; };
  mark(5, 5);                             // alone
  mark(9, 2), mark(10, 2);                // a pair
  mark(13, 8), mark(14, 8), mark(15, 8);  // a row of three: its middle has two neighbours
  for (int y = 0; y < 3; ++y) {
    for (int x = 17; x < 20; ++x) mark(x, y);  // a block in the corner
  }
  marks[3 * stride + width] = 1;  // past the width: not a neighbour
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 1), 2 + 3 + 9);
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 2), 1 + 9);
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 3), 9);
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 8), 1);
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 0), -1);
  EXPECT_EQ(CountClusteredCells(marks.data(), stride, width, height, 9), -1);
  EXPECT_EQ(CountClusteredCells(nullptr, stride, width, height, 2), -1);
  EXPECT_EQ(CountClusteredCells(marks.data(), width - 1, width, height, 2), -1);
}

// Cells that changed by more than the levels, counted on odd sizes with strides, the planes
// ending at a page end; the same count as one cell at a time.
TEST(CountChangedCellsTest, CountsCellsBeyondTheLevelsAsOneAtATimeDoes) {
  std::mt19937 random(7);
  const struct {
    int width, height, stride;
  } sizes[] = {{1, 1, 1}, {17, 5, 17}, {255, 143, 259}, {63, 31, 64}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    const size_t bytes = static_cast<size_t>(size.height - 1) * size.stride + size.width;
    testing::GuardedBuffer previous(bytes), current(bytes);
    for (size_t i = 0; i < bytes; ++i) {
      previous.data()[i] = static_cast<uint8_t>(random());
      // Mostly small changes either way, some large, some to the ends of the range.
      const int change = static_cast<int>(random() % 25) - 12;
      current.data()[i] = static_cast<uint8_t>(
          std::clamp(previous.data()[i] + change * (i % 7 == 0 ? 20 : 1), 0, 255));
    }
    for (int levels : {0, 6, 12, 255}) {
      int expected = 0;
      for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
          const size_t at = static_cast<size_t>(y) * size.stride + x;
          expected += std::abs(current.data()[at] - previous.data()[at]) > levels;
        }
      }
      EXPECT_EQ(CountChangedCells(previous.data(), size.stride, current.data(), size.stride,
                                  size.width, size.height, levels),
                expected)
          << levels;
    }
  }
  const uint8_t cell = 0;
  EXPECT_EQ(CountChangedCells(nullptr, 1, &cell, 1, 1, 1, 6), -1);
  EXPECT_EQ(CountChangedCells(&cell, 1, &cell, 1, 2, 1, 6), -1);  // a stride below the width
  EXPECT_EQ(CountChangedCells(&cell, 1, &cell, 1, 1, 1, -1), -1);
}

}  // namespace
}  // namespace effects
