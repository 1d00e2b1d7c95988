// The person mask against a stand-in segmenter that takes red for the person.
#include "effects/person_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "effects/segmentation/segmenter.h"
#include "effects/testing/scenes.h"
// The plain build, without a sanitizer, defines BLUR_COUNTS_ALLOCATIONS.
#ifdef BLUR_COUNTS_ALLOCATIONS
#include "testing/allocation_counter.h"
#endif

namespace effects {
namespace {

// Strongly blue: the person to the square model's stand-in alone.
constexpr uint8_t kBlue[3] = {41, 240, 110};

// A small red person centred on column `centre` in front of the checkerboard moved left by
// `pan` pixels (at most 63).
testing::Frame SmallPersonAt(int width, int height, int centre, int pan) {
  testing::Frame scene = testing::MakeScene(width + 64, height, false);
  testing::Frame moved(width, height);
  const I420Planes from = PlanesOfBlock(scene.pixels.data(), scene.width, scene.height);
  I420Planes to = PlanesOfBlock(moved.pixels.data(), width, height);
  const I420Planes window = PlanesInside(from, CropRegion{pan & ~1, 0, width, height});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool person =
          (x - centre) * (x - centre) * 9 + (y - height / 2) * (y - height / 2) * 4 <
          height * height / 4;
      to.y[y * to.strideY + x] = person ? testing::kRed[0] : window.y[y * window.strideY + x];
      const size_t chroma = (y / 2) * to.strideUv + x / 2;
      to.u[chroma] = person ? testing::kRed[1] : window.u[(y / 2) * window.strideUv + x / 2];
      to.v[chroma] = person ? testing::kRed[2] : window.v[(y / 2) * window.strideUv + x / 2];
    }
  }
  return moved;
}

// Once sized, frames allocate nothing: not when the crop moves with the person, not on the
// whole-frame looks between crops, not when the history follows a pan. Under a sanitizer,
// which brings its own allocator, nothing is counted and the frames run for its checks.
TEST(PersonMaskTest, CropsLooksAndPansAllocateNothingOnceSized) {
  constexpr int kWidth = 642;
  constexpr int kHeight = 362;
  constexpr int kFrames = 40;
  auto personCentre = [](int frame) { return 100 + 10 * frame; };
  std::string error;
  auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, true, &error);
  ASSERT_TRUE(mask) << error;
  mask->Configure(kWidth, kHeight);
  std::vector<testing::Frame> frames;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.push_back(SmallPersonAt(kWidth, kHeight, personCentre(frame),
                                   frame < kFrames / 2 ? 0 : 2 * (frame - kFrames / 2)));
  }
  auto run = [&](testing::Frame& frame) {
    const I420Planes planes = PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
    ASSERT_EQ(0, mask->Compute(planes));
    ASSERT_NE(nullptr, mask->ChromaMask());
  };
  run(frames[0]);
#ifdef BLUR_COUNTS_ALLOCATIONS
  const long before = test_support::AllocationCount();
  ASSERT_GT(before, 0);  // the counter sees the buffers
#endif
  for (testing::Frame& frame : frames) run(frame);
#ifdef BLUR_COUNTS_ALLOCATIONS
  EXPECT_EQ(before, test_support::AllocationCount());
#endif
  // The person was found: the mask covers it and leaves the far corner.
  EXPECT_EQ(255, mask->mask()[(kHeight / 2) * kWidth + personCentre(kFrames - 1)]);
  EXPECT_EQ(0, mask->mask()[kWidth - 1]);
}

// A pan of smooth texture, `pan` pixels to the left.
testing::Frame TextureAt(int width, int height, int pan) {
  testing::Frame frame(width, height);
  std::memset(frame.pixels.data(), 128, frame.pixels.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = x + pan;
      frame.y()[y * width + x] =
          static_cast<uint8_t>(128.0 + 50.0 * std::sin(u / 11.0) + 30.0 * std::cos(y / 13.0) +
                               20.0 * std::sin((u + y) / 7.0));
    }
  }
  return frame;
}

// The translation measured at the model's size comes out in the frame's pixels, and only for a
// frame that had one before it.
TEST(PersonMaskTest, PictureShiftIsThePanInFramePixels) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  std::string error;
  auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  ASSERT_TRUE(mask) << error;
  mask->Configure(kWidth, kHeight);
  float dx = 0.0f;
  float dy = 0.0f;
  testing::Frame first = TextureAt(kWidth, kHeight, 0);
  ASSERT_EQ(0, mask->Compute(PlanesOfBlock(first.pixels.data(), kWidth, kHeight)));
  EXPECT_FALSE(mask->PictureShift(&dx, &dy));  // nothing to measure against
  testing::Frame panned = TextureAt(kWidth, kHeight, 3);
  ASSERT_EQ(0, mask->Compute(PlanesOfBlock(panned.pixels.data(), kWidth, kHeight)));
  ASSERT_TRUE(mask->PictureShift(&dx, &dy));
  EXPECT_NEAR(-3.0f, dx, 0.3f);
  EXPECT_NEAR(0.0f, dy, 0.3f);
  mask->ForgetHistory();
  ASSERT_EQ(0, mask->Compute(PlanesOfBlock(first.pixels.data(), kWidth, kHeight)));
  EXPECT_FALSE(mask->PictureShift(&dx, &dy));
}

// What happens in a clip besides the camera's pan.
enum class Besides { kNothing, kNoisyDark, kZoom, kHandWaved, kPersonWalksIn };

// Frame `t` of a clip panning right over smooth texture by 3 pixels a frame, a red person
// standing in the room (panning with it); besides, the picture zooms in by 1.5% a frame, a grey
// square waves up and down by 15 pixels a frame, or a second red person walks in from the left
// from frame 10. Or the room is a dim one brightened, as low light leaves it: its texture finer
// and of more contrast, with fresh noise in each frame.
testing::Frame PanningClip(int width, int height, int t, Besides besides) {
  testing::Frame frame(width, height);
  std::memset(frame.pixels.data(), 128, frame.pixels.size());
  const double zoom = besides == Besides::kZoom ? 1.0 + 0.015 * t : 1.0;
  const int walker = -60 + 40 * (t - 10);  // its centre column
  std::mt19937 random(t);
  std::uniform_real_distribution<double> noise(-12.0, 12.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x - width / 2) / zoom + width / 2 + 3.0 * t;
      const double v = (y - height / 2) / zoom + height / 2;
      double texture = 128.0 + 50.0 * std::sin(u / 11.0) + 30.0 * std::cos(v / 13.0) +
                       20.0 * std::sin((u + v) / 7.0);
      if (besides == Besides::kNoisyDark) {
        texture = 128.0 + 1.6 * (texture - 128.0) + 40.0 * std::sin(u / 2.1) * std::cos(v / 2.7) +
                  noise(random);
      }
      uint8_t level = static_cast<uint8_t>(std::clamp(texture, 0.0, 255.0));
      const bool standing = (u - 400) * (u - 400) * 4 + (v - 200) * (v - 200) < 80.0 * 80.0;
      const bool walking = besides == Besides::kPersonWalksIn && t >= 10 &&
                           (x - walker) * (x - walker) * 4 + (y - 200) * (y - 200) < 100 * 100;
      const int phase = t % 8;
      const int wave = 40 + 15 * (phase < 4 ? phase : 8 - phase);  // 15 pixels each frame
      if (besides == Besides::kHandWaved && x >= 100 && x < 160 && y >= wave && y < wave + 60) {
        level = 235;
      }
      if (standing || walking) {
        level = testing::kRed[0];
        frame.u()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[1];
        frame.v()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[2];
      }
      frame.y()[y * width + x] = level;
    }
  }
  return frame;
}

// On a pan with nothing else moving the model runs on every other frame, in a noisy brightened
// room too; a zoom, a waved hand or a person walking in run it on every frame, and the person
// walking in is in the mask on the same frame as with the model on every frame.
TEST(PersonMaskTest, TheModelSkipsFramesOnlyWhileThePictureOnlyPans) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 20;
  const struct {
    Besides besides;
    int firstEveryFrame;  // from this frame on the model runs on every frame
  } cases[] = {{Besides::kNothing, kFrames},
               {Besides::kNoisyDark, kFrames},
               {Besides::kZoom, 0},
               {Besides::kHandWaved, 0},
               {Besides::kPersonWalksIn, 11}};
  std::string error;
  auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  auto every = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  ASSERT_TRUE(mask && every) << error;
  every->SetModelInterval(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.besides));
    mask->Configure(kWidth, kHeight);
    every->Configure(kWidth, kHeight);
    int runs = 0;
    int firstSeen = -1;
    int firstSeenEvery = -1;
    for (int t = 0; t < kFrames; ++t) {
      testing::Frame frame = PanningClip(kWidth, kHeight, t, c.besides);
      const I420Planes planes = PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
      ASSERT_EQ(0, mask->Compute(planes));
      ASSERT_EQ(0, every->Compute(planes));
      EXPECT_TRUE(every->model_ran());
      runs += mask->model_ran();
      if (t == 0 || t >= c.firstEveryFrame) {
        EXPECT_TRUE(mask->model_ran()) << t;
      }
      // The walker's middle once it is in the frame.
      const size_t walker = 200 * kWidth + std::max(10, -60 + 40 * (t - 10));
      if (firstSeen < 0 && mask->mask()[walker] == 255) firstSeen = t;
      if (firstSeenEvery < 0 && every->mask()[walker] == 255) firstSeenEvery = t;
      // The standing person stays in the mask, the far corner out of it.
      const int standing = static_cast<int>(400 - 3.0 * t);
      EXPECT_EQ(255, mask->mask()[200 * kWidth + standing]) << t;
      EXPECT_EQ(0, mask->mask()[kWidth * (kHeight - 1) + kWidth - 1]) << t;
    }
    if (c.firstEveryFrame == kFrames) {
      EXPECT_LE(runs, kFrames / 2 + 1);
    } else {
      EXPECT_GE(runs, kFrames - c.firstEveryFrame);
    }
    EXPECT_EQ(firstSeenEvery, firstSeen);
  }
}

// Frame `t` of a still camera on smooth texture, a red person standing in it until frame
// `movesFrom`, from then on walking left by 4 pixels a frame.
testing::Frame StillClip(int width, int height, int t, int movesFrom) {
  testing::Frame frame = TextureAt(width, height, 0);
  const int centre = 400 - 4 * std::max(0, t - movesFrom + 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((x - centre) * (x - centre) * 4 + (y - 200) * (y - 200) >= 80 * 80) continue;
      frame.y()[y * width + x] = testing::kRed[0];
      frame.u()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[1];
      frame.v()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[2];
    }
  }
  return frame;
}

// On a still picture the model runs on every frame until each view has been taken, then on
// every other frame; once the person starts to move it runs on every frame at once, and the
// mask reaches where the person went on the same frame as with the model on every frame.
TEST(PersonMaskTest, TheModelSkipsFramesOfAStillPictureOnceItsViewsAreTaken) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFrames = 24;
  constexpr int kMovesFrom = 14;
  std::string error;
  auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  auto every = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  ASSERT_TRUE(mask && every) << error;
  every->SetModelInterval(1);
  mask->Configure(kWidth, kHeight);
  every->Configure(kWidth, kHeight);
  int stillRuns = 0;
  int firstSeen = -1;
  int firstSeenEvery = -1;
  // Outside the standing person, 12 pixels left of it.
  const size_t ahead = 200 * kWidth + 348;
  for (int t = 0; t < kFrames; ++t) {
    testing::Frame frame = StillClip(kWidth, kHeight, t, kMovesFrom);
    const I420Planes planes = PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
    ASSERT_EQ(0, mask->Compute(planes));
    ASSERT_EQ(0, every->Compute(planes));
    if (t < ViewFusion::kViews || t >= kMovesFrom) {
      EXPECT_TRUE(mask->model_ran()) << t;
    } else {
      stillRuns += mask->model_ran();
    }
    if (firstSeen < 0 && mask->mask()[ahead] == 255) firstSeen = t;
    if (firstSeenEvery < 0 && every->mask()[ahead] == 255) firstSeenEvery = t;
    EXPECT_EQ(255, mask->mask()[200 * kWidth + 400 - 4 * std::max(0, t - kMovesFrom + 1)]) << t;
    EXPECT_EQ(0, mask->mask()[kWidth * (kHeight - 1) + kWidth - 1]) << t;
  }
  EXPECT_LE(stillRuns, (kMovesFrom - ViewFusion::kViews + 1) / 2);
  EXPECT_GE(firstSeen, kMovesFrom);
  EXPECT_EQ(firstSeenEvery, firstSeen);
}

// The red person and a strongly blue box at 16:9: the landscape model (the one for the frame)
// takes only the red for the person, the square one the blue too. The fusion rule decides the
// box: off, the first model's background; averaged, half way; only where the first model is
// unsure, its sure background stays.
TEST(PersonMaskTest, WhereTheTwoModelsDisagreeTheFusionRuleDecides) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  testing::Frame frame = testing::MakeScene(kWidth, kHeight, true);
  constexpr int kBoxLeft = 40, kBoxTop = 120, kBoxSide = 160;
  for (int y = kBoxTop; y < kBoxTop + kBoxSide; ++y) {
    for (int x = kBoxLeft; x < kBoxLeft + kBoxSide; ++x) {
      frame.y()[y * kWidth + x] = kBlue[0];
      frame.u()[(y / 2) * frame.chroma_width() + x / 2] = kBlue[1];
      frame.v()[(y / 2) * frame.chroma_width() + x / 2] = kBlue[2];
    }
  }
  const I420Planes planes = PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
  const size_t boxMiddle = (kBoxTop + kBoxSide / 2) * kWidth + kBoxLeft + kBoxSide / 2;
  const size_t personMiddle = (kHeight * 6 / 10) * kWidth + kWidth / 2;
  const size_t corner = (kHeight - 4) * kWidth + kWidth - 4;
  const struct {
    SecondModel mode;
    int boxLow;
    int boxHigh;
  } cases[] = {{SecondModel::kOff, 0, 0},
               {SecondModel::kEveryRun, 64, 192},
               {SecondModel::kWhereUnsure, 0, 0}};
  std::string error;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
    ASSERT_TRUE(mask) << error;
    mask->SetSecondModel(c.mode);
    mask->Configure(kWidth, kHeight);
    for (int t = 0; t < 4; ++t) ASSERT_EQ(0, mask->Compute(planes));
    EXPECT_EQ(c.mode == SecondModel::kEveryRun, mask->second_model_ran());
    EXPECT_GE(mask->mask()[boxMiddle], c.boxLow);
    EXPECT_LE(mask->mask()[boxMiddle], c.boxHigh);
    EXPECT_EQ(255, mask->mask()[personMiddle]);
    EXPECT_EQ(0, mask->mask()[corner]);
  }
}

// Held around the person, the square model's answer counts on a landscape frame inside the
// crop around the person: a blue sleeve beside the red person, which only the square model
// takes for the person, comes half way into the mask; a blue box far from the person stays
// out. A frame the square model is the first one for runs no second model.
TEST(PersonMaskTest, TheSquareModelAroundThePersonCountsInsideItsCrop) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  testing::Frame frame = testing::MakeScene(kWidth, kHeight, true);
  auto paint = [&frame](int left, int top, int width, int height) {
    for (int y = top; y < top + height; ++y) {
      for (int x = left; x < left + width; ++x) {
        frame.y()[y * frame.width + x] = kBlue[0];
        frame.u()[(y / 2) * frame.chroma_width() + x / 2] = kBlue[1];
        frame.v()[(y / 2) * frame.chroma_width() + x / 2] = kBlue[2];
      }
    }
  };
  // The person spans columns 205 to 435: the sleeve just right of it, the box at the far left.
  paint(436, 200, 28, 80);
  paint(16, 60, 60, 60);
  const I420Planes planes = PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
  const size_t sleeve = 240 * kWidth + 450;
  const size_t box = 90 * kWidth + 46;
  std::string error;
  auto off = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  auto held = PersonMask::Create(segmentation::ModelDirectory(), 1, false, &error);
  ASSERT_TRUE(off && held) << error;
  held->SetSecondModel(SecondModel::kAroundPersonHeld);
  off->Configure(kWidth, kHeight);
  held->Configure(kWidth, kHeight);
  int runs = 0;
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(0, off->Compute(planes));
    ASSERT_EQ(0, held->Compute(planes));
    runs += held->second_model_ran();
  }
  EXPECT_EQ(1, runs);
  EXPECT_LT(off->mask()[sleeve], 32);
  EXPECT_GT(held->mask()[sleeve], 64);
  EXPECT_LT(held->mask()[sleeve], 224);
  EXPECT_EQ(off->mask()[box], held->mask()[box]);

  testing::Frame square = testing::MakeScene(360, 360, true);
  held->Configure(360, 360);
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(0, held->Compute(PlanesOfBlock(square.pixels.data(), 360, 360)));
    EXPECT_FALSE(held->second_model_ran());
  }
}

}  // namespace
}  // namespace effects
