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
Frame DarkScene(int width, int height, int brightness, uint32_t noiseSeed, double noise = 4.0) {
  Frame frame(width, height);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      int luma = 16 + brightness * (x + row) / (width + height);
      if ((x / 40 + row / 40) % 3 == 0) luma += brightness / 3;
      frame.y()[static_cast<size_t>(row) * width + x] = static_cast<uint8_t>(std::min(luma, 235));
    }
  }
  for (int row = 0; row < frame.chroma_height(); ++row) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      frame.u()[static_cast<size_t>(row) * frame.chroma_width() + x] =
          x < frame.chroma_width() / 2 ? 120 : 134;
      frame.v()[static_cast<size_t>(row) * frame.chroma_width() + x] =
          x < frame.chroma_width() / 2 ? 138 : 122;
    }
  }
  if (noiseSeed != 0) {
    testing::AddNoise(frame.y(), width, width, height, noise, noiseSeed);
    testing::AddNoise(frame.u(), frame.chroma_width(), frame.chroma_width(), frame.chroma_height(),
                      1.5, noiseSeed + 100);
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
  const double lumaGain =
      (frame.y()[2 * cy * 320 + 2 * cx] - 16.0) / (dark.y()[2 * cy * 320 + 2 * cx] - 16.0);
  const double chromaGain = (frame.v()[cy * cw + cx] - 128.0) / (dark.v()[cy * cw + cx] - 128.0);
  EXPECT_GT(lumaGain, 1.3);
  EXPECT_GT(chromaGain, 1.1);
  EXPECT_LT(chromaGain, lumaGain);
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
  for (int frameNumber = 0; frameNumber < 60; ++frameNumber) {
    Frame frame = DarkScene(320, 180, 40, 1000 + frameNumber);
    ASSERT_EQ(0, Enhance(enhancer, frame));
    means.push_back(MeanLuma(frame));
  }
  const auto [low, high] = std::minmax_element(means.begin(), means.end());
  EXPECT_LT(*high - *low, 0.5);
  EXPECT_GT(means.front(), MeanLuma(DarkScene(320, 180, 40, 0)) + 10.0);
}

TEST(LowLightEnhancerTest, FollowsSceneChangesSmoothlyAndResetJumps) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  Frame dark = DarkScene(320, 180, 40, 5);
  ASSERT_EQ(0, Enhance(enhancer, dark));
  const float darkStrength = enhancer.curve_strength();
  EXPECT_GT(darkStrength, 0.05f);
  // The light comes on: the strength falls step by step, not at once.
  float previous = darkStrength;
  for (int i = 0; i < 5; ++i) {
    Frame lit = DarkScene(320, 180, 200, 6 + i);
    ASSERT_EQ(0, Enhance(enhancer, lit));
    EXPECT_LT(enhancer.curve_strength(), previous);
    EXPECT_GT(enhancer.curve_strength(), 0.3f * darkStrength);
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
  EXPECT_NEAR(darkStrength, enhancer.curve_strength(), 0.02f);
}

TEST(LowLightEnhancerTest, LevelChangeIsEasedIn) {
  // The worker sends 3 after Init and 6 on a settings change: no sudden jump between them.
  LowLightEnhancer enhancer;
  enhancer.SetLevel(3);
  for (int i = 0; i < 30; ++i) {
    Frame frame = DarkScene(320, 180, 40, 50 + i);
    ASSERT_EQ(0, Enhance(enhancer, frame));
  }
  const float atThree = enhancer.curve_strength();
  enhancer.SetLevel(6);
  Frame frame = DarkScene(320, 180, 40, 99);
  ASSERT_EQ(0, Enhance(enhancer, frame));
  const float firstStep = enhancer.curve_strength();
  for (int i = 0; i < 60; ++i) {
    Frame next = DarkScene(320, 180, 40, 100 + i);
    ASSERT_EQ(0, Enhance(enhancer, next));
  }
  const float atSix = enhancer.curve_strength();
  EXPECT_GT(atSix, atThree + 0.1f);
  EXPECT_GT(firstStep, atThree);
  EXPECT_LT(firstStep - atThree, 0.2f * (atSix - atThree));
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

// A frame's planes copied into buffers that end at a page end, so that a read past a plane's
// last row faults.
class GuardedPlanes {
 public:
  explicit GuardedPlanes(const Frame& frame)
      : width_(frame.width),
        height_(frame.height),
        chromaWidth_(frame.chroma_width()),
        y_(static_cast<size_t>(frame.width) * frame.height),
        u_(static_cast<size_t>(chromaWidth_) * frame.chroma_height()),
        v_(static_cast<size_t>(chromaWidth_) * frame.chroma_height()) {
    std::memcpy(y_.data(), frame.y(), static_cast<size_t>(width_) * height_);
    std::memcpy(u_.data(), frame.u(), static_cast<size_t>(chromaWidth_) * frame.chroma_height());
    std::memcpy(v_.data(), frame.v(), static_cast<size_t>(chromaWidth_) * frame.chroma_height());
  }

  int ApplyTo(LowLightEnhancer* enhancer) {
    return enhancer->Apply(y_.data(), width_, u_.data(), chromaWidth_, v_.data(), chromaWidth_,
                           width_, height_);
  }

 private:
  int width_;
  int height_;
  int chromaWidth_;
  GuardedBuffer y_, u_, v_;
};

TEST(LowLightEnhancerTest, OddGuardedFramesAndBadArguments) {
  LowLightEnhancer enhancer;
  enhancer.SetLevel(8);
  for (const PlaneSize& size : kOddPlaneSizes) {
    GuardedPlanes dark(DarkScene(size.width, size.height, 40, 2));
    enhancer.Reset();
    EXPECT_EQ(0, dark.ApplyTo(&enhancer));
  }
  Frame frame(8, 8);
  EXPECT_EQ(-1, enhancer.Apply(nullptr, 8, frame.u(), 4, frame.v(), 4, 8, 8));
  EXPECT_EQ(-1, enhancer.Apply(frame.y(), 8, frame.u(), 3, frame.v(), 4, 8, 8));
  EXPECT_EQ(-1, enhancer.Apply(frame.y(), 8, frame.u(), 4, frame.v(), 4, 8, -8));
}

// --- The temporal denoise ----------------------------------------------------------------

// The same frames through the enhancer with the denoise and without it: the curve is the same
// in both (it is found before the denoise), so they differ by the denoise alone.
class DenoiseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    denoised_.SetLevel(6);
    plain_.SetLevel(6);
    plain_.set_denoise(false);
  }
  // Runs a frame through both; the outputs in *denoised and *plain.
  void Run(const Frame& input, Frame* denoised, Frame* plain) {
    *denoised = input;
    *plain = input;
    ASSERT_EQ(0, Enhance(denoised_, *denoised));
    ASSERT_EQ(0, Enhance(plain_, *plain));
    ASSERT_EQ(denoised_.curve_strength(), plain_.curve_strength());
  }
  // Root mean square luma error of an output against the clean frame through the curve in use
  // (or against another output as it is, without `throughCurve`).
  double ErrorAgainstClean(const Frame& output, const Frame& clean, bool throughCurve = true) {
    uint8_t lut[256];
    uint16_t gain[256];
    BuildLowLightCurve(throughCurve ? denoised_.curve_strength() : 0.0f, lut, gain);
    double sum = 0.0;
    const int count = output.width * output.height;
    for (int i = 0; i < count; ++i) {
      const double error = output.y()[i] - lut[clean.y()[i]];
      sum += error * error;
    }
    return std::sqrt(sum / count);
  }

  LowLightEnhancer denoised_;
  LowLightEnhancer plain_;
};

TEST_F(DenoiseTest, StaticNoisySceneConvergesTowardsTheCleanFrame) {
  const Frame clean = DarkScene(320, 180, 40, 0);
  std::vector<double> denoisedError, plainError;
  Frame denoised, plain, lastDenoised, lastPlain;
  for (int n = 0; n < 16; ++n) {
    lastDenoised = denoised;
    lastPlain = plain;
    Run(DarkScene(320, 180, 40, 300 + n), &denoised, &plain);
    denoisedError.push_back(ErrorAgainstClean(denoised, clean));
    plainError.push_back(ErrorAgainstClean(plain, clean));
  }
  // The first frame has no past; then the error falls frame by frame, and settles well below
  // what the curve alone leaves; the flicker from frame to frame falls further.
  EXPECT_NEAR(denoisedError[0], plainError[0], 1e-9);
  for (int n = 1; n < 5; ++n) EXPECT_LT(denoisedError[n], denoisedError[n - 1]) << n;
  EXPECT_LT(denoisedError.back(), 0.7 * plainError.back());
  EXPECT_LT(ErrorAgainstClean(denoised, lastDenoised, false),
            0.6 * ErrorAgainstClean(plain, lastPlain, false));
  EXPECT_GT(plainError.back(), 8.0);  // the noise was lifted with the picture
  EXPECT_NEAR(4.0, denoised_.noise_level(), 0.6);
  EXPECT_NEAR(kDenoiseMaxWeight, denoised_.denoise_weight(), 0.01);
  EXPECT_EQ(0, denoised_.motion_x());
  EXPECT_EQ(0, denoised_.motion_y());
}

TEST_F(DenoiseTest, NoiseLevelIsFoundFromTheFrame) {
  for (double deviation : {2.0, 4.0, 8.0}) {
    denoised_.Reset();
    for (int n = 0; n < 6; ++n) {
      Frame frame = DarkScene(640, 360, 40, 900 + n, deviation);
      ASSERT_EQ(0, Enhance(denoised_, frame));
    }
    EXPECT_NEAR(deviation, denoised_.noise_level(), 0.15 * deviation) << deviation;
  }
  // Clean, and clean with crushed blacks beside the noisy picture: neither counts as noise.
  denoised_.Reset();
  Frame clean = DarkScene(640, 360, 40, 0);
  ASSERT_EQ(0, Enhance(denoised_, clean));
  EXPECT_LT(denoised_.noise_level(), 0.6);
  denoised_.Reset();
  Frame crushed = DarkScene(640, 360, 40, 31);
  for (int row = 0; row < crushed.height; ++row) {
    std::fill(crushed.y() + row * crushed.width, crushed.y() + row * crushed.width + 400, 16);
  }
  ASSERT_EQ(0, Enhance(denoised_, crushed));
  EXPECT_NEAR(4.0, denoised_.noise_level(), 0.6);
}

// A bright square crossing a dark noisy background at 8 pixels a frame.
Frame MovingSquare(int n, uint32_t seed) {
  constexpr int kWidth = 320, kHeight = 180, kSide = 48;
  Frame frame(kWidth, kHeight);
  std::fill(frame.pixels.begin(), frame.pixels.end(), 128);
  std::fill(frame.y(), frame.y() + kWidth * kHeight, 40);
  const int left = 16 + 8 * n;
  for (int row = 66; row < 66 + kSide; ++row) {
    std::fill(frame.y() + row * kWidth + left, frame.y() + row * kWidth + left + kSide, 200);
  }
  testing::AddNoise(frame.y(), kWidth, kWidth, kHeight, 4.0, seed);
  testing::AddNoise(frame.u(), frame.chroma_width(), frame.chroma_width(), frame.chroma_height(),
                    1.5, seed + 1);
  return frame;
}

double MeanOver(const Frame& frame, int x0, int y0, int x1, int y1) {
  double mean = 0.0, variance = 0.0;
  testing::RegionStatistics(frame.y(), frame.width, x0, y0, x1, y1, &mean, &variance);
  return mean;
}

TEST_F(DenoiseTest, MovingSquareLeavesNoTrail) {
  for (int n = 0; n < 20; ++n) {
    Frame denoised, plain;
    Run(MovingSquare(n, 40 + n), &denoised, &plain);
    if (n < 6) continue;
    const double background = MeanOver(denoised, 0, 0, 320, 50);
    // The strip the square left this frame and the one it left the frame before.
    const int left = 16 + 8 * n;
    EXPECT_NEAR(background, MeanOver(denoised, left - 8, 66, left, 114), 3.0) << n;
    EXPECT_NEAR(background, MeanOver(denoised, left - 16, 66, left - 8, 114), 3.0) << n;
    // The square itself follows at once.
    EXPECT_NEAR(MeanOver(plain, left, 66, left + 48, 114),
                MeanOver(denoised, left, 66, left + 48, 114), 1.0)
        << n;
  }
  // A still camera: the square does not drag the history along.
  EXPECT_EQ(0, denoised_.motion_x());
}

// A patch of faint texture (squares of 8 pixels, 16 levels apart: about what a single pixel's
// difference tells from the noise) crossing a still noisy scene at 6 pixels a frame.
Frame MovingTexture(int n, uint32_t seed) {
  Frame frame = DarkScene(320, 180, 40, 0);
  const int left = 20 + 6 * n;
  for (int row = 50; row < 130; ++row) {
    for (int x = left; x < left + 80; ++x) {
      const int pattern = ((x - left) / 8 + row / 8) % 2 ? 8 : -8;
      frame.y()[row * 320 + x] = static_cast<uint8_t>(48 + pattern);
    }
  }
  if (seed != 0) testing::AddNoise(frame.y(), 320, 320, 180, 4.0, seed);
  return frame;
}

TEST_F(DenoiseTest, MovingTextureKeepsItsDetail) {
  uint8_t lut[256];
  uint16_t gain[256];
  for (int n = 0; n < 16; ++n) {
    Frame denoised, plain;
    Run(MovingTexture(n, 800 + n), &denoised, &plain);
    if (n < 4) continue;
    // The share of the clean patch's high pass kept, noise falling away on average.
    BuildLowLightCurve(denoised_.curve_strength(), lut, gain);
    const Frame clean = MovingTexture(n, 0);
    const int left = 20 + 6 * n;
    auto kept = [&](const Frame& output) {
      double product = 0.0, energy = 0.0;
      for (int row = 54; row < 126; ++row) {
        for (int x = left + 4; x < left + 76; ++x) {
          auto highPass = [&](auto value) {
            return 4.0 * value(x, row) - value(x - 1, row) - value(x + 1, row) - value(x, row - 1) -
                   value(x, row + 1);
          };
          const double h = highPass([&](int px, int py) { return output.y()[py * 320 + px]; });
          const double hClean =
              highPass([&](int px, int py) { return lut[clean.y()[py * 320 + px]]; });
          product += h * hClean;
          energy += hClean * hClean;
        }
      }
      return product / energy;
    };
    EXPECT_GT(kept(denoised), 0.9) << n;
    EXPECT_GT(kept(plain), 0.9) << n;
  }
}

TEST_F(DenoiseTest, SceneCutIsTakenAtOnce) {
  for (int n = 0; n < 10; ++n) {
    Frame denoised, plain;
    Run(DarkScene(320, 180, 40, 500 + n), &denoised, &plain);
  }
  // Another picture: mirrored, with other tiles and brighter.
  Frame other = DarkScene(320, 180, 80, 0);
  for (int row = 0; row < other.height; ++row) {
    std::reverse(other.y() + row * other.width, other.y() + (row + 1) * other.width);
  }
  testing::AddNoise(other.y(), other.width, other.width, other.height, 4.0, 77);
  Frame denoised, plain;
  Run(other, &denoised, &plain);
  EXPECT_EQ(plain.pixels, denoised.pixels);
  // The next frame of the new scene is denoised against it.
  testing::AddNoise(other.y(), other.width, other.width, other.height, 4.0, 78);
  Run(other, &denoised, &plain);
  EXPECT_NE(plain.pixels, denoised.pixels);
}

// A textured dark scene, clean or noisy, moved right by `pan` pixels.
Frame PannedScene(int pan, uint32_t noiseSeed) {
  constexpr int kWidth = 320, kHeight = 180;
  Frame frame(kWidth, kHeight);
  std::fill(frame.pixels.begin(), frame.pixels.end(), 128);
  for (int row = 0; row < kHeight; ++row) {
    for (int x = 0; x < kWidth; ++x) {
      const int source = x - pan + 64;
      const int tiles = (source / 24 % 2) * 14 + (row / 24 % 2) * 8;
      const int bars = (source % 11 < 3 ? 9 : 0) + (row % 13 < 2 ? 6 : 0);
      frame.y()[row * kWidth + x] = static_cast<uint8_t>(28 + tiles + bars + row / 12);
    }
  }
  if (noiseSeed != 0) testing::AddNoise(frame.y(), kWidth, kWidth, kHeight, 4.0, noiseSeed);
  return frame;
}

TEST_F(DenoiseTest, FineTextureThatMovesIsKept) {
  // A clean dark scene with a patch of one-pixel checks moving a pixel a frame while the rest
  // stands: against the still history the checks differ up and down by turns, which is detail,
  // not noise, so the frames come out as the curve alone makes them.
  constexpr int kWidth = 321, kHeight = 181;
  for (int n = 0; n < 6; ++n) {
    Frame input = DarkScene(kWidth, kHeight, 40, 0);
    for (int row = 60; row < 120; ++row) {
      for (int x = 120; x < 200; ++x) {
        input.y()[row * kWidth + x] = static_cast<uint8_t>(36 + 16 * ((x + row + n) % 2));
      }
    }
    Frame denoised, plain;
    Run(input, &denoised, &plain);
    int changed = 0;
    for (size_t i = 0; i < plain.pixels.size(); ++i)
      changed += plain.pixels[i] != denoised.pixels[i];
    EXPECT_EQ(0, changed) << n;
  }
  EXPECT_LT(denoised_.noise_level(), 0.6);
  EXPECT_EQ(0, denoised_.motion_x());
  EXPECT_EQ(0, denoised_.motion_y());
}

TEST_F(DenoiseTest, HistoryFollowsAPan) {
  std::vector<double> denoisedError, plainError;
  for (int n = 0; n < 12; ++n) {
    Frame denoised, plain;
    Run(PannedScene(4 * n, 600 + n), &denoised, &plain);
    if (n > 0) {
      EXPECT_EQ(4, denoised_.motion_x()) << n;
      EXPECT_EQ(0, denoised_.motion_y()) << n;
    }
    denoisedError.push_back(ErrorAgainstClean(denoised, PannedScene(4 * n, 0)));
    plainError.push_back(ErrorAgainstClean(plain, PannedScene(4 * n, 0)));
  }
  EXPECT_LT(denoisedError.back(), 0.65 * plainError.back());
}

TEST_F(DenoiseTest, OddGuardedFramesWithAHistory) {
  // Frames after the first run the denoise, its motion and noise estimates on every size.
  for (const PlaneSize& size : kOddPlaneSizes) {
    denoised_.Reset();
    for (int n = 0; n < 3; ++n) {
      GuardedPlanes dark(DarkScene(size.width, size.height, 40, 70 + n));
      EXPECT_EQ(0, dark.ApplyTo(&denoised_)) << size.width << "x" << size.height;
    }
  }
}

TEST_F(DenoiseTest, CleanInputPassesNearlyUnchanged) {
  // A clean dark pan, lifted: the denoise changes next to nothing.
  for (int n = 0; n < 10; ++n) {
    Frame denoised, plain;
    Run(PannedScene(3 * n, 0), &denoised, &plain);
    int largest = 0;
    double sum = 0.0;
    for (size_t i = 0; i < denoised.pixels.size(); ++i) {
      const int difference = std::abs(denoised.pixels[i] - plain.pixels[i]);
      largest = std::max(largest, difference);
      sum += difference;
    }
    EXPECT_LE(largest, 4) << n;
    EXPECT_LT(sum / denoised.pixels.size(), 0.1) << n;
  }
  // A bright camera, even a noisy one, is not lifted and so not denoised either.
  denoised_.Reset();
  plain_.Reset();
  for (int n = 0; n < 10; ++n) {
    const Frame bright = DarkScene(320, 180, 200, 700 + n);
    Frame denoised, plain;
    Run(bright, &denoised, &plain);
    EXPECT_EQ(bright.pixels, denoised.pixels) << n;
  }
}

}  // namespace
}  // namespace effects
