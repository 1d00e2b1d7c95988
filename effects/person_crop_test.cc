#include "effects/person_crop.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace effects {
namespace {

constexpr int kCells = 64;

// A probability plane with a rectangle of person (right and bottom exclusive), noise around.
std::vector<float> Plane(int left, int top, int right, int bottom, std::mt19937* random) {
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> plane(kCells * kCells);
  for (int y = 0; y < kCells; ++y) {
    for (int x = 0; x < kCells; ++x) {
      const bool in = x >= left && x < right && y >= top && y < bottom;
      plane[y * kCells + x] = (in ? 0.95f : 0.05f) + noise(*random);
    }
  }
  return plane;
}

TEST(PersonCellBoundsTest, BoundsLeaveOutSpecks) {
  std::mt19937 random(1);
  std::vector<float> plane = Plane(10, 20, 30, 50, &random);
  plane[2 * kCells + 60] = 0.9f;  // one stray cell
  CellBounds bounds;
  ASSERT_EQ(PersonCellBounds(plane.data(), kCells, kCells, kCells, 0.5f, 2, &bounds), 0);
  EXPECT_EQ(bounds.left, 10);
  EXPECT_EQ(bounds.top, 20);
  EXPECT_EQ(bounds.right, 30);
  EXPECT_EQ(bounds.bottom, 50);
  EXPECT_EQ(bounds.count, 20 * 30 + 1);
  std::vector<float> empty(kCells * kCells, 0.1f);
  ASSERT_EQ(PersonCellBounds(empty.data(), kCells, kCells, kCells, 0.5f, 2, &bounds), 0);
  EXPECT_EQ(bounds.count, 0);
  EXPECT_EQ(PersonCellBounds(nullptr, kCells, kCells, kCells, 0.5f, 2, &bounds), -1);
}

TEST(RemapProbabilitiesTest, CarriesThePlaneOverToAnotherRegion) {
  // A horizontal ramp seen through the whole 128x128 frame, carried into its right half.
  std::vector<float> whole(kCells * kCells);
  for (int y = 0; y < kCells; ++y) {
    for (int x = 0; x < kCells; ++x) whole[y * kCells + x] = (x + 0.5f) / kCells;
  }
  std::vector<float> half(kCells * kCells);
  const CropRegion frame{0, 0, 128, 128};
  const CropRegion right{64, 0, 64, 128};
  ASSERT_EQ(RemapProbabilities(whole.data(), kCells, frame, half.data(), kCells, right, kCells,
                               kCells, -1.0f),
            0);
  for (int x = 1; x < kCells - 1; ++x) {
    EXPECT_NEAR(half[10 * kCells + x], 0.5f + (x + 0.5f) / (2 * kCells), 1e-3) << x;
  }
  // And back: the left half was not seen.
  std::vector<float> back(kCells * kCells);
  ASSERT_EQ(RemapProbabilities(half.data(), kCells, right, back.data(), kCells, frame, kCells,
                               kCells, -1.0f),
            0);
  EXPECT_EQ(back[10 * kCells + 5], -1.0f);
  EXPECT_NEAR(back[10 * kCells + 50], whole[10 * kCells + 50], 1e-2);
}

// The model's view of a 1280x720 frame through whatever region the crop picks: the person is
// a fixed rectangle of the frame.
struct Scene {
  int left, top, right, bottom;  // frame pixels
  std::vector<float> View(const CropRegion& region, std::mt19937* random) const {
    auto cell = [&](int frame, int origin, int size) {
      return static_cast<int>((frame - origin) * static_cast<double>(kCells) / size);
    };
    return Plane(cell(left, region.left, region.width), cell(top, region.top, region.height),
                 cell(right, region.left, region.width), cell(bottom, region.top, region.height),
                 random);
  }
};

TEST(PersonCropTest, SmallPersonGetsAHeldCropThatHoldsThem) {
  PersonCrop crop;
  crop.Reset(1280, 720);
  EXPECT_TRUE(crop.full_frame());
  const Scene person{600, 300, 700, 600};
  std::mt19937 random(2);
  int crops = 0;
  CropRegion held;
  for (int frame = 0; frame < 40; ++frame) {
    const std::vector<float> view = person.View(crop.region(), &random);
    crop.Update(view.data(), kCells, kCells, kCells);
    if (crop.full_frame()) continue;
    const CropRegion& region = crop.region();
    // The person with room around them, at the frame's aspect, inside the frame.
    EXPECT_LE(region.left, person.left - 10);
    EXPECT_GE(region.left + region.width, person.right + 10);
    EXPECT_LE(region.top, person.top - 10);
    EXPECT_GE(region.top + region.height, person.bottom + 10);
    EXPECT_LE(region.left + region.width, 1280);
    EXPECT_LE(region.top + region.height, 720);
    EXPECT_NEAR(region.width * 720.0 / (region.height * 1280.0), 1.0, 0.02);
    EXPECT_LT(region.width * region.height, 1280 * 720 / 3);
    // Noise in the model's view does not move it.
    if (crops++ == 0) held = region;
    EXPECT_EQ(region, held) << frame;
  }
  // Whole-frame looks come now and then, crops in between.
  EXPECT_GT(crops, 30);
  EXPECT_LT(crops, 39);
}

TEST(PersonCropTest, LargePersonOrNobodyKeepsTheWholeFrame) {
  std::mt19937 random(3);
  for (const Scene& scene : {Scene{100, 50, 1180, 720}, Scene{0, 0, 0, 0}}) {
    PersonCrop crop;
    crop.Reset(1280, 720);
    for (int frame = 0; frame < 5; ++frame) {
      const std::vector<float> view = scene.View(crop.region(), &random);
      crop.Update(view.data(), kCells, kCells, kCells);
      EXPECT_TRUE(crop.full_frame()) << scene.left << " frame " << frame;
    }
  }
}

TEST(PersonCropTest, PersonReachingTheCropsSideGetsTheWholeFrameAtOnce) {
  PersonCrop crop;
  crop.Reset(1280, 720);
  std::mt19937 random(4);
  Scene person{600, 300, 700, 600};
  for (int frame = 0; frame < 3; ++frame) {
    const std::vector<float> view = person.View(crop.region(), &random);
    crop.Update(view.data(), kCells, kCells, kCells);
  }
  ASSERT_FALSE(crop.full_frame());
  // They stride right, past the crop's side.
  const CropRegion before = crop.region();
  person.right = before.left + before.width + 200;
  std::vector<float> view = person.View(crop.region(), &random);
  crop.Update(view.data(), kCells, kCells, kCells);
  EXPECT_TRUE(crop.full_frame());
  view = person.View(crop.region(), &random);
  crop.Update(view.data(), kCells, kCells, kCells);
  ASSERT_FALSE(crop.full_frame());
  EXPECT_GE(crop.region().left + crop.region().width, person.right);
}

}  // namespace
}  // namespace effects
