/*
 * Exercises the brightness curve by itself, then the whole enhancer on synthetic dark frames and
 * one bright photograph. DarkScene builds a repeatable frame from a brightness and a noise seed,
 * Enhance runs it through Apply in place, and MeanLuma or curve_strength() gives the number to
 * compare. The enhancer keeps state between frames, so tests that compare levels use fresh
 * instances, while tests of behaviour over time feed one instance a sequence of frames. Frames are
 * overwritten by Enhance, which is why tests copy or rebuild them before the next run.
 */
#include "effects/low_light.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effects/planes/tone_planes.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::Frame;
using testing::GuardedBuffer;
using testing::kOddPlaneSizes;
using testing::PlaneSize;

TEST(LowLightCurveTest, MonotonicIdentityAtZeroAndLimitedAtBlack) {
  uint8_t lut[256];
  uint16_t gain[256];
  // Strength 0 must change nothing: the table is the identity, and 256 is the gain that stands for
  // a factor of one.
  BuildLowLightCurve(0.0f, lut, gain);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(i, lut[i]);
    EXPECT_EQ(256, gain[i]);
  }
  for (float a : {0.1f, 0.5f, 1.0f}) {
    BuildLowLightCurve(a, lut, gain);
    for (int i = 1; i < 256; ++i) EXPECT_GE(lut[i], lut[i - 1]) << a;
    for (int i = 17; i <= 235; ++i) EXPECT_GE(lut[i], i) << a;
    // Limits the lift just above black, where a steep curve would amplify noise: 17 may rise to at
    // most 21, and 45 to at most 133.
    for (int k = 1; k < 30; ++k) EXPECT_LE(lut[16 + k] - 16, 4 * k + 1) << a;
    // The end of the video range and the codes outside it, above 235 and below 16, have to stay
    // where they are.
    EXPECT_EQ(235, lut[235]);
    EXPECT_EQ(250, lut[250]);
    EXPECT_EQ(10, lut[10]);
  }
}

// A dark scene: a gradient with a few objects, camera noise on top.
Frame DarkScene(int width, int height, int brightness, uint32_t noise_seed) {
  Frame frame(width, height);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      // The ramp stays below 16 + brightness. With brightness 50 the brightest block reaches about
      // 81, while with 200 the sum can pass 235 and is cut there.
      int luma = 16 + brightness * (x + row) / (width + height);
      if ((x / 40 + row / 40) % 3 == 0) luma += brightness / 3;
      frame.y()[static_cast<size_t>(row) * width + x] = static_cast<uint8_t>(std::min(luma, 235));
    }
  }
  for (int row = 0; row < frame.chroma_height(); ++row) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      // The halves sit on opposite sides of neutral 128, so both signs of U and V occur.
      frame.u()[static_cast<size_t>(row) * frame.chroma_width() + x] =
          x < frame.chroma_width() / 2 ? 120 : 134;
      frame.v()[static_cast<size_t>(row) * frame.chroma_width() + x] =
          x < frame.chroma_width() / 2 ? 138 : 122;
    }
  }
  // Seed 0 means a noise-free scene. Otherwise luma and U get noise from different seeds, and V
  // stays exact.
  if (noise_seed != 0) {
    testing::AddNoise(frame.y(), width, width, height, 4.0, noise_seed);
    testing::AddNoise(frame.u(), frame.chroma_width(), frame.chroma_width(), frame.chroma_height(),
                      1.5, noise_seed + 100);
  }
  return frame;
}

double MeanLuma(const Frame& frame) {
  double sum = 0.0;
  for (int i = 0; i < frame.width * frame.height; ++i) sum += frame.y()[i];
  return sum / (frame.width * frame.height);
}

// Overwrites the frame and returns the status of Apply; the strides equal the plane widths, so
// rows lie back to back.
int Enhance(LowLightEnhancer& enhancer, Frame& frame) {
  return enhancer.Apply(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                        frame.chroma_width(), frame.width, frame.height);
}

TEST(LowLightEnhancerTest, BrightensDarkFrameMoreWithHigherLevel) {
  const Frame dark = DarkScene(640, 360, 50, 7);
  double previous = MeanLuma(dark);
  for (int level : {1, 3, 6, 10}) {
    Frame frame = dark;
    // A new enhancer for this level, so that its first frame is not eased from the strength of the
    // previous level.
    LowLightEnhancer enhancer;
    enhancer.SetLevel(level);
    ASSERT_EQ(0, Enhance(enhancer, frame));
    const double mean = MeanLuma(frame);
    EXPECT_GT(mean, previous + 3.0) << level;
    previous = mean;
  }
  // Level 10 lifts the mean to about 55% of the video range.
  EXPECT_NEAR(previous, 16 + 0.55 * 219, 6.0);
}

TEST(LowLightEnhancerTest, ChromaFollowsTheLumaGain) {
  const Frame dark = DarkScene(320, 180, 50, 0);
  Frame frame = dark;
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  ASSERT_EQ(0, Enhance(enhancer, frame));
  // Saturation grows with the brightening, but by less than the luma gain.
  const int cx = 10, cy = 40;
  const int cw = frame.chroma_width();
  // The chroma sample (10, 40) covers luma (20, 80), which is 26 here, 10 above black; V is 138,
  // also 10 from neutral. Gains are ratios of these distances, and with so few steps noise would
  // drown them, hence seed 0.
  const double luma_gain =
      (frame.y()[2 * cy * 320 + 2 * cx] - 16.0) / (dark.y()[2 * cy * 320 + 2 * cx] - 16.0);
  const double chroma_gain = (frame.v()[cy * cw + cx] - 128.0) / (dark.v()[cy * cw + cx] - 128.0);
  EXPECT_GT(luma_gain, 1.3);
  EXPECT_GT(chroma_gain, 1.1);
  EXPECT_LT(chroma_gain, luma_gain);
}

TEST(LowLightEnhancerTest, LeavesBrightFrameAlone) {
  Frame bright;
  ASSERT_TRUE(
      testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png", &bright));
  const Frame original = bright;
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  ASSERT_EQ(0, Enhance(enhancer, bright));
  EXPECT_NEAR(MeanLuma(original), MeanLuma(bright), 1.0);
  // Changes of opposite sign could cancel in the mean, so the largest change of a single sample is
  // bounded as well.
  int largest = 0;
  for (size_t i = 0; i < bright.pixels.size(); ++i) {
    largest = std::max(largest, std::abs(bright.pixels[i] - original.pixels[i]));
  }
  EXPECT_LE(largest, 3);
}

TEST(LowLightEnhancerTest, StaticNoisySceneDoesNotPump) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  std::vector<double> means;
  for (int frame_number = 0; frame_number < 60; ++frame_number) {
    // The scene is the same while the seed changes, so a moving mean can come only from the noise
    // or from the enhancer reacting to it.
    Frame frame = DarkScene(320, 180, 40, 1000 + frame_number);
    ASSERT_EQ(0, Enhance(enhancer, frame));
    means.push_back(MeanLuma(frame));
  }
  const auto [low, high] = std::minmax_element(means.begin(), means.end());
  EXPECT_LT(*high - *low, 0.5);
  // Without this an enhancer that did nothing would pass: the first frame must already be clearly
  // brighter than the clean scene.
  EXPECT_GT(means.front(), MeanLuma(DarkScene(320, 180, 40, 0)) + 10.0);
}

TEST(LowLightEnhancerTest, FollowsSceneChangesSmoothlyAndResetJumps) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  Frame dark = DarkScene(320, 180, 40, 5);
  ASSERT_EQ(0, Enhance(enhancer, dark));
  // The first frame has no history, so this is the strength chosen for the dark scene without
  // easing, and the reference for the checks below.
  const float dark_strength = enhancer.curve_strength();
  EXPECT_GT(dark_strength, 0.05f);
  // The light comes on: the strength falls step by step, not at once.
  float previous = dark_strength;
  for (int i = 0; i < 5; ++i) {
    Frame lit = DarkScene(320, 180, 200, 6 + i);
    ASSERT_EQ(0, Enhance(enhancer, lit));
    EXPECT_LT(enhancer.curve_strength(), previous);
    // After five lit frames more than 30% of the dark strength must remain, which rules out a
    // jump; the 100 frames that follow must bring it close to zero.
    EXPECT_GT(enhancer.curve_strength(), 0.3f * dark_strength);
    previous = enhancer.curve_strength();
  }
  for (int i = 0; i < 100; ++i) {
    Frame lit = DarkScene(320, 180, 200, 20 + i);
    ASSERT_EQ(0, Enhance(enhancer, lit));
  }
  EXPECT_LT(enhancer.curve_strength(), 0.01f);
  // After a reset the next frame's curve is taken at once.
  enhancer.Reset();
  Frame again = DarkScene(320, 180, 40, 9);
  ASSERT_EQ(0, Enhance(enhancer, again));
  // The noise seed differs from the first dark frame, so the strengths are close rather than
  // equal.
  EXPECT_NEAR(dark_strength, enhancer.curve_strength(), 0.02f);
}

TEST(LowLightEnhancerTest, LevelChangeIsEasedIn) {
  // The worker sends 3 after Init and 6 on a settings change: no sudden jump between them.
  LowLightEnhancer enhancer;
  enhancer.SetLevel(3);
  // Thirty frames let the strength settle, so that at_three is a resting value and not a point on
  // the way.
  for (int i = 0; i < 30; ++i) {
    Frame frame = DarkScene(320, 180, 40, 50 + i);
    ASSERT_EQ(0, Enhance(enhancer, frame));
  }
  const float at_three = enhancer.curve_strength();
  enhancer.SetLevel(6);
  Frame frame = DarkScene(320, 180, 40, 99);
  ASSERT_EQ(0, Enhance(enhancer, frame));
  const float first_step = enhancer.curve_strength();
  for (int i = 0; i < 60; ++i) {
    Frame next = DarkScene(320, 180, 40, 100 + i);
    ASSERT_EQ(0, Enhance(enhancer, next));
  }
  const float at_six = enhancer.curve_strength();
  EXPECT_GT(at_six, at_three + 0.1f);
  EXPECT_GT(first_step, at_three);
  // The first frame after the change must move, but by less than a fifth of the whole way: if the
  // levels lie 0.2 apart, by less than 0.04.
  EXPECT_LT(first_step - at_three, 0.2f * (at_six - at_three));
}

TEST(LowLightEnhancerTest, LevelClampsAndZeroIsOff) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(-3);
  EXPECT_EQ(0, enhancer.level());
  const Frame dark = DarkScene(160, 90, 40, 3);
  Frame frame = dark;
  ASSERT_EQ(0, Enhance(enhancer, frame));
  // Level 0 still reports success, and leaves the pixels untouched.
  EXPECT_EQ(dark.pixels, frame.pixels);

  enhancer.SetLevel(42);
  EXPECT_EQ(kLowLightLevelMax, enhancer.level());
  Frame clamped = dark;
  // This enhancer has already seen a frame at level 0. Matching a fresh one byte for byte means
  // that the frame while off left nothing to ease from.
  ASSERT_EQ(0, Enhance(enhancer, clamped));
  LowLightEnhancer top;
  top.SetLevel(10);
  Frame ten = dark;
  ASSERT_EQ(0, Enhance(top, ten));
  EXPECT_EQ(ten.pixels, clamped.pixels);
}

TEST(LowLightEnhancerTest, OddGuardedFramesAndBadArguments) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(8);
  for (const PlaneSize& size : kOddPlaneSizes) {
    const Frame dark = DarkScene(size.width, size.height, 40, 2);
    const int half_width = dark.chroma_width();
    const size_t luma = static_cast<size_t>(size.width) * size.height;
    const size_t chroma = static_cast<size_t>(half_width) * dark.chroma_height();
    // Buffers are requested at exactly the plane sizes, without row padding that could hide an
    // access past the end of a row.
    GuardedBuffer y(luma), u(chroma), v(chroma);
    std::memcpy(y.data(), dark.y(), luma);
    std::memcpy(u.data(), dark.u(), chroma);
    std::memcpy(v.data(), dark.v(), chroma);
    // The frame size changes on each pass, so history from the last size is dropped first.
    enhancer.Reset();
    EXPECT_EQ(0, enhancer.Apply(y.data(), size.width, u.data(), half_width, v.data(), half_width,
                                size.width, size.height));
  }
  Frame frame(8, 8);
  EXPECT_EQ(-1, enhancer.Apply(nullptr, 8, frame.u(), 4, frame.v(), 4, 8, 8));
  // An 8-pixel-wide frame has 4 chroma samples a row, so a U stride of 3 is too short; the other
  // two calls pass a null plane and a negative height.
  EXPECT_EQ(-1, enhancer.Apply(frame.y(), 8, frame.u(), 3, frame.v(), 4, 8, 8));
  EXPECT_EQ(-1, enhancer.Apply(frame.y(), 8, frame.u(), 4, frame.v(), 4, 8, -8));
}

}  // namespace
}  // namespace effects
