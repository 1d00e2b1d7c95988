#include "effects/face_beauty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effects/planes/box_filter.h"
#include "effects/planes/skin_planes.h"
#include "effects/testing/face_scenes.h"

namespace effects {
namespace {

using testing::Frame;
using testing::GuardedBuffer;
using testing::RegionStatistics;

struct Size {
  int width;
  int height;
};

// The pairs are (Cb, Cr). The lip red is close to skin in Cb but has Cr 180 against 150, so the
// likelihood must fall off above the cluster as well as below it.
TEST(SkinLikelihoodTest, SeparatesSkinFromOtherColours) {
  EXPECT_EQ(255, SkinLikelihood(110, 150));  // typical skin
  EXPECT_EQ(0, SkinLikelihood(128, 128));    // grey: eye whites, pupils, hair
  EXPECT_EQ(0, SkinLikelihood(160, 110));    // blue
  EXPECT_EQ(0, SkinLikelihood(90, 100));     // green
  EXPECT_EQ(0, SkinLikelihood(118, 180));    // strong red: lips
}

// --- The stage on frames -------------------------------------------------------------------

int ApplyTo(FaceBeauty& beauty, Frame& frame, const uint8_t* mask,
            const FaceBeautyLevels& settings) {
  // Planes and mask are tightly packed here, so the width doubles as the luma and mask stride, and
  // the rounded-up chroma width as both chroma strides.
  return beauty.Apply(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                      frame.chroma_width(), frame.width, frame.height, mask, frame.width, settings);
}

// The measure of skin noise: luma variance over a rectangle given as x0, y0, x1, y1.
double Variance(const Frame& frame, const int* r) {
  double mean, variance;
  RegionStatistics(frame.y(), frame.width, r[0], r[1], r[2], r[3], &mean, &variance);
  return variance;
}

// Takes a bare plane and stride, so that it serves the chroma planes too; the rectangle must then
// be in chroma pixels.
double Mean(const uint8_t* plane, int stride, const int* r) {
  double mean, variance;
  RegionStatistics(plane, stride, r[0], r[1], r[2], r[3], &mean, &variance);
  return mean;
}

// Mean luma step across the upper edge of a rectangle: inside rows against the skin above.
double EdgeStep(const Frame& frame, const int* r) {
  // Two rows on each side of the edge, drawn in by 2 pixels at both ends to keep clear of the
  // corners. For r = {100, 80, 140, 90}, inside is {102, 80, 138, 82} and outside {102, 78, 138,
  // 80}. The step is positive when the feature is darker than the skin above it.
  const int depth = 2;
  const int inside[4] = {r[0] + 2, r[1], r[2] - 2, r[1] + depth};
  const int outside[4] = {r[0] + 2, r[1] - depth, r[2] - 2, r[1]};
  return Mean(frame.y(), frame.width, outside) - Mean(frame.y(), frame.width, inside);
}

TEST(FaceBeautyTest, AllStrengthsZeroLeavesFrameBitExact) {
  testing::SyntheticFace face = testing::MakeSyntheticFace(320, 240, 11);
  Frame frame = face.frame;
  FaceBeauty beauty;
  ASSERT_EQ(0, ApplyTo(beauty, frame, face.mask.data(), {0, 0, 0}));
  EXPECT_EQ(face.frame.pixels, frame.pixels);
  // Negative strengths clamp to zero.
  ASSERT_EQ(0, ApplyTo(beauty, frame, face.mask.data(), {-5, -100, -1}));
  // The frame is still equal to the original after the first call, so the negative levels also
  // start from untouched pixels.
  EXPECT_EQ(face.frame.pixels, frame.pixels);
}

TEST(FaceBeautyTest, SmoothsSkinAndKeepsEyesAndMouth) {
  const Size sizes[] = {{640, 480}, {1280, 720}, {641, 361}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    testing::SyntheticFace face = testing::MakeSyntheticFace(size.width, size.height, 3);
    Frame frame = face.frame;
    FaceBeauty beauty;
    ASSERT_EQ(0, ApplyTo(beauty, frame, face.mask.data(), {100, 0, 0}));
    // A cheek patch: between the eyes and the mouth, left of the nose line.
    const int cheek[4] = {face.centreX - face.halfWidth / 2, face.centreY - face.halfHeight / 8,
                          face.centreX - face.halfWidth / 8, face.centreY + face.halfHeight / 4};
    const double before = Variance(face.frame, cheek);
    const double after = Variance(frame, cheek);
    EXPECT_GT(before, 50.0);  // the noise is there to begin with
    EXPECT_LT(after, 0.35 * before);
    for (const int* feature : {face.eyeLeft, face.eyeRight, face.mouth}) {
      const double stepBefore = EdgeStep(face.frame, feature);
      const double stepAfter = EdgeStep(frame, feature);
      EXPECT_GT(stepBefore, 60.0);
      EXPECT_GT(stepAfter, 0.85 * stepBefore);
    }
  }
}

TEST(FaceBeautyTest, LeavesEverythingOutsideThePersonAlone) {
  testing::SyntheticFace face = testing::MakeSyntheticFace(480, 360, 5);
  // Skin-coloured pixels outside the person: a patch in the corner.
  for (int row = 0; row < 40; ++row) {
    for (int x = 0; x < 40; ++x) face.frame.y()[row * 480 + x] = 150;
  }
  for (int row = 0; row < 20; ++row) {
    for (int x = 0; x < 20; ++x) {
      face.frame.u()[row * 240 + x] = 110;
      face.frame.v()[row * 240 + x] = 150;
    }
  }
  Frame frame = face.frame;
  FaceBeauty beauty;
  ASSERT_EQ(0, ApplyTo(beauty, frame, face.mask.data(), {100, 100, 100}));
  // Far from the mask (beyond the filter's reach) nothing changes.
  for (int row = 0; row < 360; ++row) {
    for (int x = 0; x < 480; ++x) {
      const double dx = (x - face.centreX) / (1.4 * face.halfWidth);
      const double dy = (row - face.centreY) / (1.4 * face.halfHeight);
      if (dx * dx + dy * dy > 1.0) {
        ASSERT_EQ(face.frame.y()[row * 480 + x], frame.y()[row * 480 + x]) << x << "," << row;
      }
    }
  }
  EXPECT_EQ(0, std::memcmp(face.frame.u(), frame.u(), 20));
  EXPECT_EQ(0, std::memcmp(face.frame.v(), frame.v(), 20));
}

TEST(FaceBeautyTest, BrighteningAndWarmthActOnSkin) {
  testing::SyntheticFace face = testing::MakeSyntheticFace(640, 480, 9);
  const int cheek[4] = {face.centreX - face.halfWidth / 2, face.centreY - face.halfHeight / 8,
                        face.centreX - face.halfWidth / 8, face.centreY + face.halfHeight / 4};
  const int chromaCheek[4] = {cheek[0] / 2, cheek[1] / 2, cheek[2] / 2, cheek[3] / 2};
  double previousLuma = Mean(face.frame.y(), 640, cheek);
  double previousCr = Mean(face.frame.v(), 320, chromaCheek);
  double previousCb = Mean(face.frame.u(), 320, chromaCheek);
  for (int strength : {30, 60, 100}) {
    Frame frame = face.frame;
    FaceBeauty beauty;
    ASSERT_EQ(0, ApplyTo(beauty, frame, face.mask.data(), {0, strength, strength}));
    const double luma = Mean(frame.y(), 640, cheek);
    const double cr = Mean(frame.v(), 320, chromaCheek);
    const double cb = Mean(frame.u(), 320, chromaCheek);
    EXPECT_GT(luma, previousLuma + 2.0) << strength;
    EXPECT_GT(cr, previousCr + 1.0) << strength;
    EXPECT_LT(cb, previousCb + 0.1) << strength;
    previousLuma = luma, previousCr = cr, previousCb = cb;
  }
  // At full strength the cheek's skin is lifted by about the figures of the strongest level.
  EXPECT_NEAR(previousLuma - Mean(face.frame.y(), 640, cheek), kMaxSkinLumaLift - 1.0, 3.0);
  EXPECT_NEAR(previousCr - Mean(face.frame.v(), 320, chromaCheek), kMaxWarmthCr, 1.0);
}

TEST(FaceBeautyTest, StrengthsAboveHundredClamp) {
  testing::SyntheticFace face = testing::MakeSyntheticFace(320, 240, 13);
  Frame clamped = face.frame;
  Frame full = face.frame;
  FaceBeauty beauty;
  // Far above, moderately above and just one above the limit, one for each level.
  ASSERT_EQ(0, ApplyTo(beauty, clamped, face.mask.data(), {1000, 250, 101}));
  ASSERT_EQ(0, ApplyTo(beauty, full, face.mask.data(), {100, 100, 100}));
  EXPECT_EQ(full.pixels, clamped.pixels);
}

TEST(FaceBeautyTest, FollowsSizeChangesAndGuardedOddFrames) {
  FaceBeauty beauty;
  const Size sizes[] = {{320, 240}, {1281, 721}, {33, 17}, {1, 1}, {2, 2}, {321, 241}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    testing::SyntheticFace face = testing::MakeSyntheticFace(size.width, size.height, 17);
    const int halfWidth = face.frame.chroma_width();
    const size_t lumaSize = static_cast<size_t>(size.width) * size.height;
    const size_t chromaSize = static_cast<size_t>(halfWidth) * face.frame.chroma_height();
    GuardedBuffer y(lumaSize), u(chromaSize), v(chromaSize), mask(lumaSize);
    std::memcpy(y.data(), face.frame.y(), lumaSize);
    std::memcpy(u.data(), face.frame.u(), chromaSize);
    std::memcpy(v.data(), face.frame.v(), chromaSize);
    std::memcpy(mask.data(), face.mask.data(), lumaSize);
    ASSERT_EQ(0, beauty.Apply(y.data(), size.width, u.data(), halfWidth, v.data(), halfWidth,
                              size.width, size.height, mask.data(), size.width, {80, 50, 50}));
    // The same frame through a fresh stage gives the same bytes: no state leaks across sizes.
    Frame fresh = face.frame;
    FaceBeauty other;
    ASSERT_EQ(0, ApplyTo(other, fresh, face.mask.data(), {80, 50, 50}));
    EXPECT_EQ(0, std::memcmp(y.data(), fresh.y(), lumaSize));
    EXPECT_EQ(0, std::memcmp(u.data(), fresh.u(), chromaSize));
  }
}

TEST(FaceBeautyTest, FrameAfterOneFullOfPersonMatchesAFreshStage) {
  // A frame whose person covers all of it, then frames whose person covers a part (the left
  // of the face cut off, or only a corner reaching the odd edges): the second gives the bytes
  // a fresh stage gives it, whatever the first left on the grid.
  const Size sizes[] = {{640, 480}, {641, 361}, {1280, 720}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    testing::SyntheticFace first = testing::MakeSyntheticFace(size.width, size.height, 21);
    std::fill(first.mask.begin(), first.mask.end(), 255);
    for (int cut : {2, 3}) {
      SCOPED_TRACE("the person from column " + std::to_string(size.width * (cut - 1) / cut));
      testing::SyntheticFace second = testing::MakeSyntheticFace(size.width, size.height, 22);
      for (int row = 0; row < size.height; ++row) {
        const int from = size.width * (cut - 1) / cut;
        const bool above = cut == 3 && row < size.height / 2;
        std::fill_n(second.mask.begin() + static_cast<size_t>(row) * size.width,
                    above ? size.width : from, 0);
        if (cut == 3 && !above) {
          std::fill(second.mask.begin() + static_cast<size_t>(row) * size.width + from,
                    second.mask.begin() + static_cast<size_t>(row + 1) * size.width, 255);
        }
      }
      FaceBeauty beauty;
      Frame earlier = first.frame;
      ASSERT_EQ(0, ApplyTo(beauty, earlier, first.mask.data(), {80, 50, 50}));
      Frame later = second.frame;
      ASSERT_EQ(0, ApplyTo(beauty, later, second.mask.data(), {80, 50, 50}));
      FaceBeauty fresh;
      Frame alone = second.frame;
      ASSERT_EQ(0, ApplyTo(fresh, alone, second.mask.data(), {80, 50, 50}));
      EXPECT_NE(second.frame.pixels, alone.pixels);  // the stage did change some skin
      EXPECT_EQ(alone.pixels, later.pixels);
    }
  }
}

TEST(FaceBeautyTest, BadArgumentsAreRefusedAndFrameKept) {
  Frame frame = testing::MakeSyntheticFace(16, 16, 1).frame;
  const Frame original = frame;
  std::vector<uint8_t> mask(256, 255);
  FaceBeauty beauty;
  const FaceBeautyLevels on{50, 50, 50};
  EXPECT_EQ(-1, beauty.Apply(frame.y(), 16, frame.u(), 8, frame.v(), 8, 16, 16, nullptr, 16, on));
  EXPECT_EQ(-1,
            beauty.Apply(frame.y(), 15, frame.u(), 8, frame.v(), 8, 16, 16, mask.data(), 16, on));
  EXPECT_EQ(-1,
            beauty.Apply(frame.y(), 16, frame.u(), 7, frame.v(), 8, 16, 16, mask.data(), 16, on));
  EXPECT_EQ(-1, beauty.Apply(frame.y(), 16, frame.u(), 8, nullptr, 8, 16, 16, mask.data(), 16, on));
  EXPECT_EQ(-1,
            beauty.Apply(frame.y(), 16, frame.u(), 8, frame.v(), 9, 16, 16, mask.data(), 16, on));
  EXPECT_EQ(-1,
            beauty.Apply(frame.y(), 16, frame.u(), 8, frame.v(), 8, 0, 16, mask.data(), 16, on));
  // Sides beyond the limit are refused before anything is read or sized.
  EXPECT_EQ(-1, beauty.Apply(frame.y(), 16385, frame.u(), 8193, frame.v(), 8193, 16385, 1,
                             mask.data(), 16385, on));
  EXPECT_EQ(original.pixels, frame.pixels);
}

// The astronaut portrait: a real face with real skin texture, eyes, brows and lips.
class AstronautTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the body can rely on a loaded
  // photo.
  void SetUp() override {
    const std::string path = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
    ASSERT_TRUE(testing::LoadPngAsI420(path, &photo_)) << path;
    // The mask, the texture and the gradient all index with a fixed row length of 512.
    ASSERT_EQ(512, photo_.width);
    // The face, from the hairline to the chin.
    mask_.assign(512 * 512, 0);
    for (int row = 0; row < 512; ++row) {
      for (int x = 0; x < 512; ++x) {
        const double dx = (x - kFaceX) / 60.0;
        const double dy = (row - kFaceY) / 70.0;
        // The ellipse spans columns 166 to 286 and rows 52 to 192. The cheek, eye and lip regions
        // below lie wholly inside it, so the mask is 255 throughout them.
        if (dx * dx + dy * dy <= 1.0) mask_[row * 512 + x] = 255;
      }
    }
  }
  static constexpr int kFaceX = 226;
  static constexpr int kFaceY = 122;
  // Regions as x0, y0, x1, y1.
  static constexpr int kCheek[4] = {188, 115, 202, 132};
  static constexpr int kLeftEye[4] = {194, 94, 214, 106};
  static constexpr int kRightEye[4] = {238, 95, 260, 108};
  static constexpr int kLips[4] = {200, 136, 248, 156};
  Frame photo_;
  std::vector<uint8_t> mask_;
};

TEST_F(AstronautTest, SmoothsCheekKeepsEyeAndLipEdges) {
  Frame frame = photo_;
  FaceBeauty beauty;
  ASSERT_EQ(0, ApplyTo(beauty, frame, mask_.data(), {100, 0, 0}));
  // Fine texture: variance of the difference from a 5x5 local mean, on the cheek.
  auto texture = [](const Frame& f, const int* r) {
    double sum = 0.0;
    int count = 0;
    for (int row = r[1]; row < r[3]; ++row) {
      for (int x = r[0]; x < r[2]; ++x) {
        int local = 0;
        for (int dy = -2; dy <= 2; ++dy) {
          // The window reaches 2 pixels beyond the region, which must therefore keep that distance
          // from the picture's border.
          for (int dx = -2; dx <= 2; ++dx) local += f.y()[(row + dy) * 512 + x + dx];
        }
        const double d = f.y()[row * 512 + x] - local / 25.0;
        sum += d * d;
        ++count;
      }
    }
    return sum / count;
  };
  // 0.6 of the mean square is about 0.77 of the texture's amplitude.
  EXPECT_LT(texture(frame, kCheek), 0.6 * texture(photo_, kCheek));
  // The strong edges of the eyes and the lips (where the photo's gradient is large) keep
  // their strength.
  auto gradient = [](const Frame& f, int x, int row) {
    // Central differences span two pixels, so a gradient of 40 is a slope of 20 levels per pixel.
    // The pixel needs a neighbour on all four sides.
    const int gx = f.y()[row * 512 + x + 1] - f.y()[row * 512 + x - 1];
    const int gy = f.y()[(row + 1) * 512 + x] - f.y()[(row - 1) * 512 + x];
    return std::sqrt(static_cast<double>(gx * gx + gy * gy));
  };
  // The lips' lower edge is a soft colour edge in luma and gives a little more.
  const struct {
    const int* region;
    double kept;
  } features[] = {{kLeftEye, 0.9}, {kRightEye, 0.9}, {kLips, 0.8}};
  for (const auto& [feature, kept] : features) {
    double before = 0.0, after = 0.0;
    int edges = 0;
    for (int row = feature[1]; row < feature[3]; ++row) {
      for (int x = feature[0]; x < feature[2]; ++x) {
        // The original photo picks the pixels for both sums. Picking by the result would drop
        // edges that were smoothed away and hide the loss.
        if (gradient(photo_, x, row) < 40.0) continue;
        before += gradient(photo_, x, row);
        after += gradient(frame, x, row);
        ++edges;
      }
    }
    // More than 20 pixels must qualify, so that the ratio does not rest on a few. The region's
    // left column, 194, 238 or 200, tells the failures apart.
    EXPECT_GT(edges, 20) << feature[0];
    EXPECT_GT(after, kept * before) << feature[0];
  }
}

}  // namespace
}  // namespace effects
