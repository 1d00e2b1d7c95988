#include "effects/person_mask/mask_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace effects {
namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kCells = kWidth * kHeight;

// A model-size picture of smooth texture, moved right by `shift` cells and enlarged `zoom`
// times about its middle; only its luma counts.
I420Block Texture(float shift, float zoom = 1.0f) {
  I420Block picture(kWidth, kHeight);
  const I420Planes planes = picture.planes();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float u = (static_cast<float>(x) - kWidth / 2) / zoom + kWidth / 2 - shift;
      const float v = (static_cast<float>(y) - kHeight / 2) / zoom + kHeight / 2;
      const float level = 128.0f + 40.0f * std::sin(u / 4.0f) + 30.0f * std::cos(v / 5.0f) +
                          20.0f * std::sin((u + v) / 3.0f);
      planes.y[y * kWidth + x] = static_cast<uint8_t>(std::lround(level));
    }
  }
  return picture;
}

// An unsure person on the left, its edge at column `edge`.
std::vector<float> Person(float edge) {
  std::vector<float> probability(kCells);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      probability[y * kWidth + x] = x < edge ? 0.6f : 0.4f;
    }
  }
  return probability;
}

std::vector<float> Smoothed(const MaskHistory& history) {
  return std::vector<float>(history.smoothed(), history.smoothed() + kCells);
}

// The first frame, a frame of another region and the first after Forget are taken as they
// are; a frame of the same still picture is smoothed against the history.
TEST(MaskHistoryTest, SmoothsOnlyWhatItHasAHistoryFor) {
  I420Block still = Texture(0.0f);
  const CropRegion whole{0, 0, 1280, 720};
  const CropRegion crop{320, 180, 640, 360};
  const std::vector<float> left = Person(40.0f);
  const std::vector<float> right = Person(60.0f);
  MaskHistory history;
  history.Configure(kWidth, kHeight);
  EXPECT_FALSE(history.started());

  ASSERT_EQ(0, history.Follow(still.planes(), whole));
  EXPECT_TRUE(history.restarted());
  ASSERT_EQ(0, history.Apply(still.planes(), left.data()));
  EXPECT_EQ(left, Smoothed(history));
  EXPECT_TRUE(history.started());
  EXPECT_EQ(whole, history.region());

  ASSERT_EQ(0, history.Follow(still.planes(), whole));
  EXPECT_FALSE(history.restarted());
  ASSERT_EQ(0, history.Apply(still.planes(), right.data()));
  const float between = history.smoothed()[50];  // a cell the person reached: held back
  EXPECT_GT(between, 0.41f);
  EXPECT_LT(between, 0.59f);

  ASSERT_EQ(0, history.Follow(still.planes(), crop));
  EXPECT_TRUE(history.restarted());
  ASSERT_EQ(0, history.Apply(still.planes(), right.data()));
  EXPECT_EQ(right, Smoothed(history));
  EXPECT_EQ(crop, history.region());

  history.Forget();
  ASSERT_EQ(0, history.Follow(still.planes(), crop));
  EXPECT_TRUE(history.restarted());
  ASSERT_EQ(0, history.Apply(still.planes(), left.data()));
  EXPECT_EQ(left, Smoothed(history));
}

// A pan moves the history with the picture: against an answer that cannot tell (0.5
// everywhere), the person's edge stays on the picture, moved with it.
TEST(MaskHistoryTest, FollowsAPan) {
  const CropRegion whole{0, 0, 1280, 720};
  const std::vector<float> before = Person(40.0f);
  const std::vector<float> after(kCells, 0.5f);
  MaskHistory history;
  history.Configure(kWidth, kHeight);
  I420Block first = Texture(0.0f);
  ASSERT_EQ(0, history.Follow(first.planes(), whole));
  ASSERT_EQ(0, history.Apply(first.planes(), before.data()));
  EXPECT_FALSE(history.measured());
  I420Block panned = Texture(1.0f);
  ASSERT_EQ(0, history.Follow(panned.planes(), whole));
  EXPECT_TRUE(history.restarted());
  EXPECT_TRUE(history.measured());
  EXPECT_NEAR(1.0f, history.shift_x(), 0.1f);
  EXPECT_NEAR(0.0f, history.shift_y(), 0.1f);
  ASSERT_EQ(0, history.Apply(panned.planes(), after.data()));
  // Column 40 was background and now shows the person's edge; column 42 still background.
  for (int y = 8; y < kHeight - 8; ++y) {
    EXPECT_GT(history.smoothed()[y * kWidth + 40], 0.55f) << y;
    EXPECT_LT(history.smoothed()[y * kWidth + 42], 0.45f) << y;
  }
}

// A pan alone is told from a pan with a slow zoom, whose cells each stay near what the pan
// explains but whose halves move apart; a still picture from one where a patch changed.
TEST(MaskHistoryTest, TellsAPanAloneAndAStillPictureFromOtherMotion) {
  const CropRegion whole{0, 0, 1280, 720};
  const std::vector<float> answer(kCells, 0.5f);
  const struct {
    const char* name;
    float shift, zoom;
    bool patch;
    bool panOnly, stillOnly;
  } cases[] = {{"pan", 0.7f, 1.0f, false, true, false},
               {"pan and zoom", 0.7f, 1.01f, false, false, false},
               {"still", 0.0f, 1.0f, false, false, true},
               {"still, a patch changed", 0.0f, 1.0f, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaskHistory history;
    history.Configure(kWidth, kHeight);
    I420Block first = Texture(0.0f);
    ASSERT_EQ(0, history.Follow(first.planes(), whole));
    ASSERT_EQ(0, history.Apply(first.planes(), answer.data()));
    I420Block next = Texture(c.shift, c.zoom);
    if (c.patch) {
      for (int y = 20; y < 30; ++y) {
        for (int x = 40; x < 50; ++x) next.planes().y[y * kWidth + x] ^= 0x80;
      }
    }
    ASSERT_EQ(0, history.Follow(next.planes(), whole));
    EXPECT_EQ(c.panOnly, history.PanOnly(next.planes()));
    EXPECT_EQ(c.stillOnly, history.StillOnly(next.planes()));
  }
}

}  // namespace
}  // namespace effects
