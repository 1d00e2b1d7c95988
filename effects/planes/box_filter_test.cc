#include "effects/planes/box_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"

namespace effects {
namespace {

using testing::GuardedBuffer;

struct Size {
  int width, height, radius;
};

// Radii from none to wider than the plane, odd sizes, a single row and column.
constexpr Size kSizes[] = {{256, 144, 2}, {256, 256, 0}, {33, 17, 1}, {7, 5, 3},
                           {1, 9, 2},     {9, 1, 2},     {5, 4, 9},   {129, 65, 8}};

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
    std::vector<float> scratch(count + s.width + s.height);
    ASSERT_EQ(BoxMeanPlane(src.floats(), s.width, fast.floats(), s.width, s.width, s.height,
                           s.radius, scratch.data()),
              0);
    ASSERT_EQ(BoxMeanPlane_C(src.floats(), s.width, reference.floats(), s.width, s.width, s.height,
                             s.radius),
              0);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(fast.floats()[i], reference.floats()[i])
          << s.width << "x" << s.height << " radius " << s.radius << " at " << i;
    }
  }
}

TEST(BoxBlurWeightedPlanesTest, FastPathMatchesReference) {
  std::mt19937 random(37);
  const int radii_sets[][3] = {{1, 1, 2}, {3, 3, 3}, {0, 2, 0}, {6, 7, 7}};
  for (const Size& s : kSizes) {
    for (const auto& radii : radii_sets) {
      const size_t plane = static_cast<size_t>(s.width) * s.height;
      GuardedBuffer fast(4 * plane * sizeof(float)), reference(4 * plane * sizeof(float));
      std::uniform_real_distribution<float> value(0.0f, 65025.0f);
      for (size_t i = 0; i < 4 * plane; ++i)
        fast.floats()[i] = reference.floats()[i] = value(random);
      auto planes_of = [&](GuardedBuffer& buffer) {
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
      ASSERT_EQ(BoxBlurWeightedPlanes(planes_of(fast), s.width, s.height, radii, &scratch), 0);
      ASSERT_EQ(BoxBlurWeightedPlanes_C(planes_of(reference), s.width, s.height, radii), 0);
      for (size_t i = 0; i < 4 * plane; ++i) {
        ASSERT_EQ(fast.floats()[i], reference.floats()[i])
            << s.width << "x" << s.height << " radii " << radii[0] << "," << radii[1] << ","
            << radii[2] << " at " << i;
      }
    }
  }
}

TEST(BoxSumPlaneTest, FastPathMatchesReferenceAtEveryUnrolledRadius) {
  std::mt19937 random(41);
  for (const Size& s : {Size{67, 23, 0}, Size{1030, 9, 3}, Size{5, 40, 12}, Size{2100, 3, 1}}) {
    for (int radius = s.radius; radius <= s.radius + 9; ++radius) {
      const size_t count = static_cast<size_t>(s.width) * s.height;
      std::vector<int32_t> src(count), fast(count), reference(count);
      for (auto& value : src) value = static_cast<int32_t>(random() % 65026);
      ASSERT_EQ(BoxSumPlane(src.data(), s.width, fast.data(), s.width, s.width, s.height, radius),
                0);
      ASSERT_EQ(
          BoxSumPlane_C(src.data(), s.width, reference.data(), s.width, s.width, s.height, radius),
          0);
      ASSERT_EQ(fast, reference) << s.width << "x" << s.height << " radius " << radius;
    }
  }
}

TEST(BoxFilterTest, RefuseBadArguments) {
  std::vector<float> plane(16), scratch(32);
  EXPECT_EQ(BoxMeanPlane(nullptr, 4, plane.data(), 4, 4, 4, 1, scratch.data()), -1);
  EXPECT_EQ(BoxMeanPlane_C(plane.data(), 4, plane.data(), 4, 4, 4, -1), -1);
  EXPECT_EQ(BoxMeanPlane_C(plane.data(), 4, nullptr, 4, 4, 4, 1), -1);
  WeightedPlanes planes;
  const int radii[3] = {1, 1, 1};
  EXPECT_EQ(BoxBlurWeightedPlanes_C(planes, 4, 4, radii), -1);
  std::vector<int32_t> sums(16);
  EXPECT_EQ(BoxSumPlane_C(sums.data(), 4, sums.data(), 4, 4, 4, 128), -1);
}

}  // namespace
}  // namespace effects
