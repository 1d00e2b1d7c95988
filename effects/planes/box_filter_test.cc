/*
 * Holds the fast box filters to their references and to sums worked out independently. Three tests
 * feed the same seeded input to a fast function and its _C version and require equal results, with
 * no tolerance. Two more pin down the edge rules: replicated borders against sums worked by hand,
 * zeros beyond the edges against a brute-force loop. The last passes arguments out of range and
 * expects -1.
 */
#include "effects/planes/box_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::GuardedBuffer;

// One case: a plane's size and the radius to filter it with. The blur test takes only the size and
// brings its own radii.
struct Size {
  int width, height, radius;
};

// Radii from none to wider than the plane, odd sizes, a single row and column.
constexpr Size kSizes[] = {{256, 144, 2}, {256, 256, 0}, {33, 17, 1}, {7, 5, 3},
                           {1, 9, 2},     {9, 1, 2},     {5, 4, 9},   {129, 65, 8}};

int32_t* Ints(GuardedBuffer& buffer) { return reinterpret_cast<int32_t*>(buffer.data()); }

// Seeded values with the spread of the guided filter's planes, ending at a page end.
void FillFloats(GuardedBuffer& buffer, size_t count, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  for (size_t i = 0; i < count; ++i) buffer.floats()[i] = value(random);
}

TEST(BoxMeanPlaneTest, FastPathMatchesReference) {
  std::mt19937 random(31);
  for (const Size& s : kSizes) {
    const size_t count = static_cast<size_t>(s.width) * s.height;
    GuardedBuffer src(count * sizeof(float));
    FillFloats(src, count, random);
    GuardedBuffer fast(count * sizeof(float)), reference(count * sizeof(float));
    // The working space BoxMeanPlane asks for, a plane plus a row plus a column: 36864 + 256 + 144
    // floats at 256x144.
    std::vector<float> scratch(count + s.width + s.height);
    ASSERT_EQ(BoxMeanPlane(src.floats(), s.width, fast.floats(), s.width, s.width, s.height,
                           s.radius, scratch.data()),
              0);
    ASSERT_EQ(BoxMeanPlane_C(src.floats(), s.width, reference.floats(), s.width, s.width, s.height,
                             s.radius),
              0);
    for (size_t i = 0; i < count; ++i) {
      // Exact equality on floats holds only while both versions add in the same order, as each
      // addition rounds. A change that merely reorders the sums fails here.
      ASSERT_EQ(fast.floats()[i], reference.floats()[i])
          << s.width << "x" << s.height << " radius " << s.radius << " at " << i;
    }
  }
}

TEST(BoxBlurWeightedPlanesTest, FastPathMatchesReference) {
  std::mt19937 random(37);
  // Unequal radii within a set show up a pass that takes the wrong one; a radius of 0 gives a box
  // one value wide.
  const int radiiSets[][3] = {{1, 1, 2}, {3, 3, 3}, {0, 2, 0}, {6, 7, 7}};
  for (const Size& s : kSizes) {
    for (const auto& radii : radiiSets) {
      const size_t plane = static_cast<size_t>(s.width) * s.height;
      GuardedBuffer fast(4 * plane * sizeof(float)), reference(4 * plane * sizeof(float));
      std::uniform_real_distribution<float> value(0.0f, 65025.0f);
      // The blur works in place, so each version needs its own copy of the same input.
      for (size_t i = 0; i < 4 * plane; ++i)
        fast.floats()[i] = reference.floats()[i] = value(random);
      // The four planes lie back to back in one buffer, with rows packed at a stride of the width.
      // The result only points into the buffer, which must outlive it.
      auto planesOf = [&](GuardedBuffer& buffer) {
        WeightedPlanes planes;
        planes.y = buffer.floats();
        planes.u = planes.y + plane;
        planes.v = planes.u + plane;
        planes.weight = planes.v + plane;
        planes.stride = s.width;
        return planes;
      };
      BoxBlurScratch scratch;
      scratch.Resize(s.width, s.height);
      ASSERT_EQ(BoxBlurWeightedPlanes(planesOf(fast), s.width, s.height, radii, &scratch), 0);
      ASSERT_EQ(BoxBlurWeightedPlanes_C(planesOf(reference), s.width, s.height, radii), 0);
      for (size_t i = 0; i < 4 * plane; ++i) {
        ASSERT_EQ(fast.floats()[i], reference.floats()[i])
            << s.width << "x" << s.height << " radii " << radii[0] << "," << radii[1] << ","
            << radii[2] << " at " << i;
      }
    }
  }
}

TEST(BoxSumPlaneTest, FastPathMatchesReference) {
  for (const testing::PlaneSize& size : testing::kOddPlaneSizes) {
    // The sums must stay inside int32: at radius 40 the window has 81 * 81 = 6561 values, and even
    // if all were 65025 the sum would be 426629025.
    for (int radius : {0, 1, 2, 3, 4, 8, 9, 40}) {
      const size_t count = static_cast<size_t>(size.width) * size.height;
      GuardedBuffer src(count * 4), fast(count * 4), reference(count * 4);
      testing::FillRandom(Ints(src), count, 0, 65025, size.width * 7 + radius);
      ASSERT_EQ(0, BoxSumPlane_C(Ints(src), size.width, Ints(reference), size.width, size.width,
                                 size.height, radius));
      ASSERT_EQ(0, BoxSumPlane(Ints(src), size.width, Ints(fast), size.width, size.width,
                               size.height, radius));
      // EXPECT rather than ASSERT, so that a mismatch still lets the remaining sizes and radii
      // run.
      EXPECT_EQ(0, std::memcmp(fast.data(), reference.data(), count * 4))
          << size.width << "x" << size.height << " radius " << radius;
    }
  }
}

TEST(BoxSumPlaneTest, ReplicatesBorders) {
  // One row 1 2 3, radius 1: windows (1 1 2), (1 2 3), (2 3 3), and three rows of it.
  const int32_t src[3] = {1, 2, 3};
  int32_t dst[3];
  ASSERT_EQ(0, BoxSumPlane(src, 3, dst, 3, 3, 1, 1));
  // The rows above and below replicate the only row, hence the factor 3. With zeros beyond the
  // edges the results would be 3, 6 and 5 instead of 12, 18 and 24.
  EXPECT_EQ(3 * 4, dst[0]);
  EXPECT_EQ(3 * 6, dst[1]);
  EXPECT_EQ(3 * 8, dst[2]);
}

TEST(BoxSumsTest, RowsThenColumnsSumTheBoxWithZerosBeyondTheEdges) {
  // Whole values, so that the float sums are exact whatever their order.
  std::mt19937 random(23);
  for (const Size& s : kSizes) {
    const size_t count = static_cast<size_t>(s.width) * s.height;
    std::vector<float> in(count), rows(count), out(count), sums(s.width);
    // At most 15 each, so the largest box, 17 * 17 values at radius 8, sums to no more than 4335,
    // far below 2^24, up to which a float holds every whole number.
    for (float& value : in) value = static_cast<float>(random() % 16);
    BoxSumsAlongRows(in.data(), rows.data(), s.width, s.height, s.radius);
    // The row sums are the input here, so each output is the sum over the whole square box.
    BoxSumsDownColumns(rows.data(), out.data(), sums.data(), s.width, s.height, s.radius);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        float expected = 0.0f;
        for (int dy = -s.radius; dy <= s.radius; ++dy) {
          for (int dx = -s.radius; dx <= s.radius; ++dx) {
            // Skipping a position counts it as zero. The test must come before the index below,
            // where a negative row would turn into a huge size_t.
            if (y + dy < 0 || y + dy >= s.height || x + dx < 0 || x + dx >= s.width) continue;
            expected += in[static_cast<size_t>(y + dy) * s.width + x + dx];
          }
        }
        ASSERT_EQ(out[static_cast<size_t>(y) * s.width + x], expected)
            << s.width << "x" << s.height << " radius " << s.radius << " at " << x << "," << y;
      }
    }
  }
}

TEST(BoxFilterTest, RefuseBadArguments) {
  // Large enough for the 4x4 calls: 16 floats a plane, and 4 * 4 + 4 + 4 = 24 of scratch.
  std::vector<float> plane(16), scratch(32);
  int32_t sums[4] = {};
  int32_t sumsOut[4] = {};
  EXPECT_EQ(BoxMeanPlane(nullptr, 4, plane.data(), 4, 4, 4, 1, scratch.data()), -1);
  EXPECT_EQ(BoxMeanPlane_C(plane.data(), 4, plane.data(), 4, 4, 4, -1), -1);
  EXPECT_EQ(BoxMeanPlane_C(plane.data(), 4, nullptr, 4, 4, 4, 1), -1);
  // Left at its defaults: four null pointers and a stride of 0.
  WeightedPlanes planes;
  const int radii[3] = {1, 1, 1};
  EXPECT_EQ(BoxBlurWeightedPlanes_C(planes, 4, 4, radii), -1);
  EXPECT_EQ(-1, BoxSumPlane(nullptr, 2, sumsOut, 2, 2, 2, 1));
  EXPECT_EQ(-1, BoxSumPlane(sums, 1, sumsOut, 2, 2, 2, 1));
  // One past the largest radius accepted, 127.
  EXPECT_EQ(-1, BoxSumPlane(sums, 2, sumsOut, 2, 2, 2, 128));
  EXPECT_EQ(-1, BoxSumPlane_C(sums, 2, sumsOut, 2, 0, 2, 1));
}

}  // namespace
}  // namespace effects
