#include "effects/person_mask/speck_fade.h"

#include <gtest/gtest.h>

#include <vector>

namespace effects {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kCells = kWidth * kHeight;

// A sure person (20 x 20 cells) and an unsure speck (`speck` x `speck` cells) apart from it,
// the speck's top left corner at (left, top).
std::vector<float> PersonAndSpeck(int left, int top, int speck) {
  std::vector<float> probability(kCells, 0.05f);
  for (int y = 4; y < 24; ++y) {
    for (int x = 4; x < 24; ++x) probability[y * kWidth + x] = 0.95f;
  }
  for (int y = top; y < top + speck; ++y) {
    for (int x = left; x < left + speck; ++x) probability[y * kWidth + x] = 0.7f;
  }
  return probability;
}

std::vector<float> Cleaned(const SpeckFade& fade) {
  return std::vector<float>(fade.cleaned(), fade.cleaned() + kCells);
}

const CropRegion kWhole{0, 0, 640, 480};

// The person with a 4 x 4 speck at (40, 30), and fading stages sized for it.
class SpeckFadeTest : public ::testing::Test {
 protected:
  static SpeckFade Sized() {
    SpeckFade fade;
    fade.Configure(kWidth, kHeight);
    return fade;
  }
  const std::vector<float> scene_ = PersonAndSpeck(40, 30, 4);
  static constexpr int kSpeck = 32 * kWidth + 42;  // a cell of the speck
};

// The speck fades over a few frames; without carrying over it starts again from unfaded.
TEST_F(SpeckFadeTest, FadesOverFramesAndStartsAfreshWithoutCarryingOver) {
  SpeckFade fade = Sized();
  ASSERT_EQ(0, fade.Apply(scene_.data(), kWhole, false));
  const std::vector<float> first = Cleaned(fade);
  EXPECT_LT(first[kSpeck], 0.7f);
  EXPECT_FLOAT_EQ(0.95f, first[10 * kWidth + 10]);  // the person stays
  ASSERT_EQ(0, fade.Apply(scene_.data(), kWhole, true));
  EXPECT_LT(fade.cleaned()[kSpeck], first[kSpeck]);
  ASSERT_EQ(0, fade.Apply(scene_.data(), kWhole, false));
  EXPECT_EQ(first, Cleaned(fade));
}

// ApplyOnce decides at once and leaves the fading carried between Apply calls as it was.
TEST_F(SpeckFadeTest, ApplyOnceLeavesTheCarriedFadingAlone) {
  SpeckFade carried = Sized();
  ASSERT_EQ(0, carried.Apply(scene_.data(), kWhole, false));
  const float first = carried.cleaned()[kSpeck];
  ASSERT_EQ(0, carried.Apply(scene_.data(), kWhole, true));
  const std::vector<float> want = Cleaned(carried);

  SpeckFade looked = Sized();
  ASSERT_EQ(0, looked.Apply(scene_.data(), kWhole, false));
  ASSERT_EQ(0, looked.ApplyOnce(scene_.data()));
  EXPECT_LT(looked.cleaned()[kSpeck], want[kSpeck]);  // faded all the way at once
  ASSERT_EQ(0, looked.Apply(scene_.data(), kWhole, true));
  EXPECT_EQ(want, Cleaned(looked));
  EXPECT_LT(want[kSpeck], first);
}

// When the region changes, the fading moves with it: the speck seen through a crop (twice as
// large, elsewhere on the cells) goes on fading instead of starting again.
TEST_F(SpeckFadeTest, TheFadingFollowsTheRegion) {
  const std::vector<float> wholeView = PersonAndSpeck(44, 10, 4);
  // The top right quarter of the frame: cell (x, y) of the crop shows about whole cell
  // (32 + x / 2, y / 2).
  const CropRegion crop{320, 0, 320, 240};
  std::vector<float> cropView(kCells, 0.05f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      cropView[y * kWidth + x] = wholeView[(y / 2) * kWidth + 32 + x / 2];
    }
  }
  // ... and a sure person inside the crop, so that the speck is still small beside it.
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 10; ++x) cropView[y * kWidth + x] = 0.95f;
  }
  const int speckInCrop = 23 * kWidth + 27;  // whole cell (45, 11)
  SpeckFade fresh = Sized();
  ASSERT_EQ(0, fresh.Apply(cropView.data(), crop, false));
  SpeckFade followed = Sized();
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(0, followed.Apply(wholeView.data(), kWhole, frame > 0));
  }
  ASSERT_EQ(0, followed.Apply(cropView.data(), crop, true));
  EXPECT_LT(followed.cleaned()[speckInCrop], fresh.cleaned()[speckInCrop] - 0.1f);
}

}  // namespace
}  // namespace effects
