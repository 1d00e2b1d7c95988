// The engine with the real selfie models on real photographs.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "effects/engine.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"

namespace effects {
namespace {

using testing::Frame;

// Bounds are half-open: left and top belong to the box, right and bottom do not. kFace is
// therefore 70 by 80, or 5600 pixels.
struct Box {
  int left, top, right, bottom;
};

// In astronaut.png (512x512): her face, the left of her suit, and two stretches of
// background (the flag, the wall behind her).
constexpr Box kFace = {190, 85, 260, 165};
constexpr Box kSuit = {70, 300, 200, 420};
constexpr Box kFlag = {0, 0, 90, 140};
constexpr Box kWall = {350, 30, 500, 260};

// A failed load is a non-fatal failure that names the path, so the calling test still goes on with
// the returned frame.
Frame LoadPhoto(const char* name) {
  const std::string path = std::string(BLUR_TEST_PICTURES_DIR) + "/" + name;
  Frame frame;
  EXPECT_TRUE(testing::LoadPngAsI420(path, &frame)) << path;
  return frame;
}

// The top `rows` rows of a frame as a frame of its own.
Frame Crop(const Frame& frame, int rows) {
  Frame out(frame.width, rows);
  // The planes are packed with the width as stride, so the top rows are one contiguous run.
  // Cutting from the top keeps box coordinates valid; `rows` must not exceed the frame's height.
  std::copy(frame.y(), frame.y() + frame.width * rows, out.y());
  const int chroma = out.chroma_width() * out.chroma_height();
  std::copy(frame.u(), frame.u() + chroma, out.u());
  std::copy(frame.v(), frame.v() + chroma, out.v());
  return out;
}

// Compares luma only, with each frame's own width as its stride. The box must lie inside both
// frames and must not be empty, as its area is the divisor.
double MeanDifference(const Frame& a, const Frame& b, const Box& box) {
  double sum = 0.0;
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) {
      sum += std::abs(a.y()[y * a.width + x] - b.y()[y * b.width + x]);
    }
  }
  return sum / ((box.right - box.left) * (box.bottom - box.top));
}

// Each box of `actual` within `limit` levels of `expected` on average.
void ExpectClose(const Frame& expected, const Frame& actual, std::initializer_list<Box> boxes,
                 double limit) {
  for (const Box& box : boxes) {
    EXPECT_LT(MeanDifference(expected, actual, box), limit) << box.left << "," << box.top;
  }
}

// Sums the squared luma steps to the right and lower neighbours, so sharp edges weigh most: one
// step of 100 counts 10000, the same rise spread over ten pixels 10 * 100 = 1000. The sum is not
// divided by the area, so compare it only between frames over the same box.
double Detail(const Frame& frame, const Box& box) {
  double energy = 0.0;
  // The last row and column serve only as neighbours, which keeps the reads inside the box.
  for (int y = box.top; y + 1 < box.bottom; ++y) {
    for (int x = box.left; x + 1 < box.right; ++x) {
      const int c = frame.y()[y * frame.width + x];
      const int right = frame.y()[y * frame.width + x + 1] - c;
      const int down = frame.y()[(y + 1) * frame.width + x] - c;
      energy += right * right + down * down;
    }
  }
  return energy;
}

class PhotoTest : public ::testing::Test {
 protected:
  // Returns null after a non-fatal failure, because ASSERT needs a void function; callers check
  // the engine before using it.
  std::unique_ptr<Engine> Start(int width, int height) {
    EngineSettings settings;
    settings.modelDirectory = segmentation::ModelDirectory();
    std::string error;
    auto engine = Engine::Create(width, height, settings, &error);
    EXPECT_TRUE(engine) << error;
    return engine;
  }
  // The engine writes its result into the frame itself, so tests pass a copy and keep the photo to
  // compare with.
  int Run(Engine* engine, Frame* frame) {
    EffectImage image = frame->image();
    return engine->Run(&image);
  }
  // The photo through a fresh engine with blur on and a gradient picture behind the person,
  // into *frame; the picture in *picture.
  void Replace(const Frame& photo, Frame* frame, Frame* picture) {
    // An ASSERT here leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto engine = Start(photo.width, photo.height);
    ASSERT_TRUE(engine);
    engine->SetBlur(true);
    *picture = testing::MakeGradient(photo.width, photo.height);
    EffectImage pictureImage = picture->image();
    ASSERT_EQ(engine->SetBackground(&pictureImage), 0);
    *frame = photo;
    ASSERT_EQ(Run(engine.get(), frame), 0);
  }
};

TEST_F(PhotoTest, BlurSoftensTheBackgroundAndKeepsThePortrait) {
  const Frame photo = LoadPhoto("astronaut.png");
  auto engine = Start(photo.width, photo.height);
  ASSERT_TRUE(engine);
  engine->SetBlur(true);
  Frame frame = photo;
  ASSERT_EQ(Run(engine.get(), &frame), 0);
  for (const Box& box : {kFlag, kWall}) {
    // Detail is a sum of squares, so a tenth of it means steps about a third as large.
    EXPECT_LT(Detail(frame, box), 0.1 * Detail(photo, box)) << box.left << "," << box.top;
  }
  ExpectClose(photo, frame, {kFace, kSuit}, 1.0);
}

TEST_F(PhotoTest, ReplacementKeepsThePersonAndShowsThePicture) {
  const Frame photo = LoadPhoto("astronaut.png");
  Frame frame, picture;
  ASSERT_NO_FATAL_FAILURE(Replace(photo, &frame, &picture));
  ExpectClose(photo, frame, {kFace, kSuit}, 1.0);
  ExpectClose(picture, frame, {kFlag, kWall}, 2.0);
}

TEST_F(PhotoTest, ReplacementWithoutAPersonGivesThePicture) {
  const Frame photo = LoadPhoto("motorcycle_left.png");
  Frame frame, picture;
  ASSERT_NO_FATAL_FAILURE(Replace(photo, &frame, &picture));
  // By the usual definition with a peak of 255, 35 dB is a root mean square error of about 4.5
  // levels over the frame.
  EXPECT_GT(testing::Psnr(frame, picture), 35.0);
}

TEST_F(PhotoTest, WideFramesUseTheLandscapeModel) {
  // The top of the portrait as a 16:9 frame; her face must still be found.
  const Frame wide = Crop(LoadPhoto("astronaut.png"), 288);
  Frame frame, picture;
  ASSERT_NO_FATAL_FAILURE(Replace(wide, &frame, &picture));
  // Both boxes end above row 288 and so survive the crop; kSuit reaches row 420 and cannot be used
  // here.
  EXPECT_LT(MeanDifference(wide, frame, kFace), 1.5);
  EXPECT_LT(MeanDifference(picture, frame, kWall), 3.0);
}

TEST_F(PhotoTest, StaticSceneWithCameraNoiseGivesAStableMask) {
  const Frame photo = LoadPhoto("astronaut.png");
  auto engine = Start(photo.width, photo.height);
  ASSERT_TRUE(engine);
  engine->SetBlur(true);
  // One generator runs through the loop, so the noise differs from frame to frame, while the fixed
  // seed repeats it in each test run.
  std::mt19937 random(21);
  const size_t pixels = static_cast<size_t>(photo.width) * photo.height;
  std::vector<uint8_t> previous;
  double worstMean = 0.0;
  double worstJumps = 0.0;
  for (int i = 0; i < 15; ++i) {
    Frame frame = photo;
    testing::AddNoise(&frame, 5.0, &random);
    ASSERT_EQ(Run(engine.get(), &frame), 0);
    std::vector<uint8_t> mask(engine->mask(), engine->mask() + pixels);
    if (!previous.empty()) {
      double sum = 0.0;
      size_t jumps = 0;
      for (size_t k = 0; k < pixels; ++k) {
        const int change = std::abs(mask[k] - previous[k]);
        sum += change;
        jumps += change > 64;
      }
      // The worst pair of neighbouring frames counts, so a single flicker is not averaged away by
      // the calm ones.
      worstMean = std::max(worstMean, sum / pixels);
      worstJumps = std::max(worstJumps, static_cast<double>(jumps) / pixels);
    }
    previous = mask;
  }
  EXPECT_LT(worstMean, 1.0);
  // Of 512 * 512 = 262144 pixels, at most 524 may change by more than 64 levels between two
  // frames.
  EXPECT_LT(worstJumps, 0.002);
}

TEST_F(PhotoTest, FollowsSizeChangesWithTheRealModels) {
  const Frame photo = LoadPhoto("astronaut.png");
  const Frame wide = Crop(photo, 288);
  auto engine = Start(photo.width, photo.height);
  ASSERT_TRUE(engine);
  engine->SetBlur(true);
  // One engine takes all three frames, so it must adapt from 512x512 to 512x288 and back without
  // being created anew.
  for (const Frame* source : {&photo, &wide, &photo}) {
    Frame frame = *source;
    ASSERT_EQ(Run(engine.get(), &frame), 0);
    EXPECT_LT(MeanDifference(*source, frame, kFace), 1.5);
    EXPECT_LT(Detail(frame, kWall), 0.2 * Detail(*source, kWall));
  }
}

TEST_F(PhotoTest, FaceBeautyWorksInsideThePersonOnly) {
  const Frame photo = LoadPhoto("astronaut.png");
  auto engine = Start(photo.width, photo.height);
  ASSERT_TRUE(engine);
  engine->SetFaceBeauty(true, {100, 100, 100});
  Frame frame = photo;
  ASSERT_EQ(Run(engine.get(), &frame), 0);
  // The face needs a lower bound, since an effect that did nothing would pass the background check
  // below.
  EXPECT_GT(MeanDifference(photo, frame, kFace), 1.0);
  ExpectClose(photo, frame, {kWall, kFlag}, 0.05);
}

TEST_F(PhotoTest, LowLightBrightensADarkFrameMoreAtAHigherLevel) {
  Frame dark = LoadPhoto("astronaut.png");
  for (int i = 0; i < dark.width * dark.height; ++i) {
    // Luma is scaled about the black level 16 rather than 0, so black stays put: 235 becomes 16 +
    // 219 / 4 = 70.
    dark.y()[i] = static_cast<uint8_t>(16 + (dark.y()[i] - 16) / 4);
  }
  auto meanLuma = [](const Frame& frame) {
    double sum = 0.0;
    for (int i = 0; i < frame.width * frame.height; ++i) sum += frame.y()[i];
    return sum / (frame.width * frame.height);
  };
  double previous = meanLuma(dark);
  for (int level : {3, 6}) {
    // A new engine for each level keeps what settled at level 3 from helping level 6.
    auto engine = Start(dark.width, dark.height);
    ASSERT_TRUE(engine);
    engine->SetLowLight(true, level);
    Frame frame = dark;
    for (int i = 0; i < 30; ++i) {  // let the curve settle
      // Starts again from the dark frame, because running on the previous result would brighten it
      // repeatedly.
      frame = dark;
      ASSERT_EQ(Run(engine.get(), &frame), 0);
    }
    const double brightness = meanLuma(frame);
    EXPECT_GT(brightness, previous + 5.0) << level;
    // Level 6 then has to beat the result of level 3, not just the dark frame, by more than 5
    // levels.
    previous = brightness;
  }
}

}  // namespace
}  // namespace effects
