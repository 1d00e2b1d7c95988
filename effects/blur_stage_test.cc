// When the background blur makes its blurred background afresh and when the last one stands
// in, and what a frame that reuses it looks like against one that does not.
#include "effects/blur_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "effects/i420.h"
#include "effects/library.h"
#include "effects/testing/scenes.h"

namespace effects {
namespace {

using testing::Frame;
using testing::Psnr;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// A room with detail at the blur's scale and finer and a red person in it whose outline ramps
// over a few pixels, centred at `personX`, seen from `left`, `top` (a pan moves them).
struct Scene {
  double left = 0.0;
  double top = 0.0;
  double personX = kWidth / 2.0;
  double brightness = 0.0;
  int pattern = 0;  // another room for a cut
  // A pale hand beside the person, in the mask or not yet.
  bool hand = false;
  bool handInMask = false;
  double handY = 0.0;  // raised by
};

struct SceneFrame {
  Frame frame;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> chromaMask;
};

// 0 outside to 255 inside, over 4 pixels: the person an upright ellipse.
int PersonMask(double x, double y, const Scene& scene) {
  const double ax = kWidth * 0.12;
  const double ay = kHeight * 0.4;
  const double dx = (x + scene.left - scene.personX) / ax;
  const double dy = (y + scene.top - kHeight * 0.65) / ay;
  const double outside = (std::sqrt(dx * dx + dy * dy) - 1.0) * ax;
  return static_cast<int>(std::lround(std::clamp(0.5 - outside / 4.0, 0.0, 1.0) * 255.0));
}

bool InHand(double x, double y, const Scene& scene) {
  return scene.hand && std::fabs(x + scene.left - (scene.personX + kWidth * 0.2)) < 30 &&
         std::fabs(y + scene.top + scene.handY - kHeight * 0.45) < 30;
}

SceneFrame MakeSceneFrame(const Scene& scene) {
  SceneFrame out{Frame(kWidth, kHeight), std::vector<uint8_t>(kWidth * kHeight),
                 std::vector<uint8_t>(ChromaWidth(kWidth) * ChromaHeight(kHeight))};
  const double phase = scene.pattern * 1.7;
  auto room = [&](double x, double y) {
    const double wx = x + scene.left;
    const double wy = y + scene.top;
    const double broad = 60.0 * std::sin(wx / 41.0 + phase) * std::cos(wy / 29.0 - phase);
    const double fine =
        ((static_cast<int>(std::floor(wx / 3)) + static_cast<int>(std::floor(wy / 3))) % 2) ? 10
                                                                                            : -10;
    return 120.0 + broad + fine + scene.brightness;
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int m = PersonMask(x + 0.5, y + 0.5, scene);
      const bool hand = InHand(x + 0.5, y + 0.5, scene);
      const double value = m > 127 ? testing::kRed[0] : hand ? 210.0 : room(x, y);
      out.frame.y()[y * kWidth + x] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
      out.mask[y * kWidth + x] = static_cast<uint8_t>(hand && scene.handInMask ? 255 : m);
    }
  }
  const int cw = ChromaWidth(kWidth);
  for (int y = 0; y < ChromaHeight(kHeight); ++y) {
    for (int x = 0; x < cw; ++x) {
      const bool person = PersonMask(2 * x + 1, 2 * y + 1, scene) > 127;
      const double wx = 2 * x + scene.left;
      out.frame.u()[y * cw + x] =
          person ? testing::kRed[1] : static_cast<uint8_t>(128 + 30 * std::sin(wx / 53.0));
      out.frame.v()[y * cw + x] =
          person ? testing::kRed[2] : static_cast<uint8_t>(128 + 30 * std::cos(wx / 47.0));
      out.chromaMask[y * cw + x] = out.mask[(2 * y) * kWidth + 2 * x];
    }
  }
  return out;
}

// Blurs a copy of the frame; whether the blurred background was made afresh.
bool Blur(BackgroundBlur* blur, const SceneFrame& source, const FrameShift& shift = {},
          Frame* result = nullptr) {
  SceneFrame copy = source;
  blur->Apply(PlanesOfBlock(copy.frame.pixels.data(), kWidth, kHeight), copy.mask.data(),
              copy.chromaMask.data(), nullptr, nullptr, shift);
  if (result) *result = copy.frame;
  return blur->refreshed();
}

// `from`, then `next` after it; whether the second made the background afresh.
struct RefreshCase {
  std::string name;
  Scene from;
  Scene next;
  FrameShift shift;
  bool refreshes;
};

// Scene{} changed by `change`.
template <typename Change>
Scene With(Change change) {
  Scene scene;
  change(&scene);
  return scene;
}

TEST(BackgroundBlurRefreshTest, SecondFrameRefreshesOnlyWhenThePictureCallsForIt) {
  const Scene still;
  const Scene hand = With([](Scene* s) { s->hand = true; });
  const RefreshCase cases[] = {
      {"the same picture", still, still, {}, false},
      {"a pan, followed", still, With([](Scene* s) { s->left += 4; }), {true, -4.0f, 0.0f}, false},
      {"a diagonal pan, followed",
       still,
       With([](Scene* s) { s->left -= 3, s->top += 2; }),
       {true, 3.0f, -2.0f},
       false},
      {"the person swaying", still, With([](Scene* s) { s->personX += 2; }), {}, false},
      {"a cut", still, With([](Scene* s) { s->pattern = 1; }), {}, true},
      {"a jump in brightness", still, With([](Scene* s) { s->brightness = 12; }), {}, true},
      {"a pan not followed", still, With([](Scene* s) { s->left += 9, s->top += 5; }), {}, true},
      {"a pan too far to move the background by",
       still,
       With([](Scene* s) { s->left += 40; }),
       {true, -40.0f, 0.0f},
       true},
      {"the person gone from where the background was theirs",
       still,
       With([](Scene* s) { s->personX = kWidth * 0.85; }),
       {},
       true},
      {"the mask catching up with a hand that was there",
       hand,
       With([](Scene* s) { s->hand = s->handInMask = true; }),
       {},
       true},
  };
  // The default strength, whose check samples every second cell, and a light one that samples
  // each.
  for (int strength : {kDefaultBlurStrength, 20}) {
    for (const RefreshCase& c : cases) {
      BackgroundBlur blur;
      blur.Configure(kWidth, kHeight, strength);
      EXPECT_TRUE(Blur(&blur, MakeSceneFrame(c.from))) << c.name;
      EXPECT_EQ(Blur(&blur, MakeSceneFrame(c.next), c.shift), c.refreshes)
          << c.name << ", strength " << strength;
    }
  }
}

TEST(BackgroundBlurRefreshTest, PanRefreshesEverySecondFrame) {
  BackgroundBlur blur;
  blur.Configure(kWidth, kHeight, kDefaultBlurStrength);
  std::string pattern;
  for (int i = 0; i < 9; ++i) {
    Scene scene;
    scene.left = 4.0 * i;
    pattern += Blur(&blur, MakeSceneFrame(scene), {i > 0, i > 0 ? -4.0f : 0.0f, 0.0f}) ? 'R' : '-';
  }
  EXPECT_EQ(pattern, "R-R-R-R-R");
}

TEST(BackgroundBlurRefreshTest, ConfigureForgetAndEveryFrameRefreshAtOnce) {
  const SceneFrame frame = MakeSceneFrame(Scene{});
  BackgroundBlur blur;
  blur.Configure(kWidth, kHeight, kDefaultBlurStrength);
  ASSERT_TRUE(Blur(&blur, frame));
  // Another strength.
  blur.Configure(kWidth, kHeight, 20);
  EXPECT_TRUE(Blur(&blur, frame));
  EXPECT_FALSE(Blur(&blur, frame));
  EXPECT_TRUE(Blur(&blur, frame));
  blur.Forget();
  EXPECT_TRUE(Blur(&blur, frame));
  blur.SetRefreshInterval(1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Blur(&blur, frame)) << i;
  blur.SetRefreshInterval(3);
  std::string pattern;
  for (int i = 0; i < 7; ++i) pattern += Blur(&blur, frame) ? 'R' : '-';
  EXPECT_EQ(pattern, "R--R--R");
}

// A frame that reuses the blurred background against the same frame blurred afresh: on a pan
// (the background moved with it) every second frame reuses it and stays close; with the person
// walking or a hand waved in a still room, a frame reuses it only while it stays close too.
TEST(BackgroundBlurRefreshTest, ReusedBackgroundStaysCloseToTheFreshOne) {
  struct Motion {
    std::string name;
    double panPerFrame;
    double walkPerFrame;
    double wavePerFrame;
    int leastReused;
  };
  const Motion motions[] = {
      {"pan", 6.0, 0.0, 0.0, 4}, {"walk", 0.0, 8.0, 0.0, 0}, {"wave", 0.0, 0.0, 10.0, 0}};
  for (const Motion& motion : motions) {
    BackgroundBlur skipping, everyFrame;
    skipping.Configure(kWidth, kHeight, kDefaultBlurStrength);
    everyFrame.Configure(kWidth, kHeight, kDefaultBlurStrength);
    everyFrame.SetRefreshInterval(1);
    int reused = 0;
    for (int i = 0; i < 8; ++i) {
      Scene scene;
      scene.left = motion.panPerFrame * i;
      scene.personX += motion.walkPerFrame * i;
      scene.hand = scene.handInMask = motion.wavePerFrame > 0.0;
      scene.handY = motion.wavePerFrame * (i % 4 < 2 ? i % 4 : 4 - i % 4);
      const SceneFrame source = MakeSceneFrame(scene);
      const FrameShift shift{i > 0, static_cast<float>(-motion.panPerFrame), 0.0f};
      Frame fresh, skipped;
      ASSERT_TRUE(Blur(&everyFrame, source, shift, &fresh));
      if (Blur(&skipping, source, shift, &skipped)) {
        EXPECT_EQ(fresh.pixels, skipped.pixels) << motion.name << " frame " << i;
        continue;
      }
      ++reused;
      int most = 0;
      for (size_t k = 0; k < fresh.pixels.size(); ++k) {
        most = std::max(most, std::abs(fresh.pixels[k] - skipped.pixels[k]));
      }
      EXPECT_GE(Psnr(fresh, skipped), 45.0) << motion.name << " frame " << i;
      EXPECT_LE(most, 12) << motion.name << " frame " << i;
    }
    EXPECT_GE(reused, motion.leastReused) << motion.name;
  }
}

// Frames of a few pixels, panned: a grid narrower than the pan, no sample inside the frame.
TEST(BackgroundBlurRefreshTest, TinyFramesPanWithoutReadingOutside) {
  for (const auto& size :
       {std::make_pair(1, 1), std::make_pair(2, 2), std::make_pair(3, 5), std::make_pair(17, 2)}) {
    Frame frame = testing::MakeScene(size.first, size.second, true);
    const Frame original = frame;
    std::vector<uint8_t> mask(static_cast<size_t>(size.first) * size.second, 0);
    std::vector<uint8_t> chromaMask(
        static_cast<size_t>(ChromaWidth(size.first)) * ChromaHeight(size.second), 0);
    I420Planes planes = PlanesOfBlock(frame.pixels.data(), size.first, size.second);
    BackgroundBlur blur;
    blur.Configure(size.first, size.second, kMaxBlurStrength);
    for (int i = 0; i < 4; ++i) {
      frame = original;
      planes.y = frame.y();
      planes.u = frame.u();
      planes.v = frame.v();
      blur.Apply(planes, mask.data(), chromaMask.data(), nullptr, nullptr, {true, 3.5f, -3.5f});
    }
    // All background: the frame is its own blur, about.
    for (size_t i = 0; i < frame.pixels.size(); ++i) {
      EXPECT_NEAR(frame.pixels[i], original.pixels[i], 64) << size.first << "x" << size.second;
    }
  }
}

}  // namespace
}  // namespace effects
