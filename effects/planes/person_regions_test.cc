/*
 * Draws rectangles of constant probability on a square plane, runs FadeDetachedRegions over it and
 * checks single cells of the output. The first test passes no memory, so each call decides alone.
 * The other two pass one fade plane to successive calls, each reading the factors the previous
 * call left there, so their frames must run in order.
 */
#include "effects/planes/person_regions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace effects {
namespace {

// Side of the square planes, and also the stride of each, since rows are packed.
constexpr int kCells = 64;

TEST(FadeDetachedRegionsTest, LoneUnsureBlobFadesPersonsStay) {
  std::vector<float> plane(kCells * kCells, 0.02f);
  auto fill = [&](int left, int top, int right, int bottom, float p) {
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) plane[y * kCells + x] = p;
    }
  };
  // 20 x 54 = 1080 cells make this the largest region, so the size limit is 270. The 36-cell mug
  // falls below it with a mean under 0.85 and fades; the other 36-cell blob is kept by its mean,
  // the 544-cell region by its size. Gaps between the rectangles keep them separate regions.
  fill(20, 10, 40, 64, 0.97f);  // the person
  fill(50, 5, 56, 11, 0.7f);    // a mug the model is unsure of
  fill(2, 40, 8, 46, 0.99f);    // something small it is sure of
  fill(44, 30, 60, 64, 0.75f);  // a second, less certain person of a fair size
  RegionScratch scratch;
  std::vector<float> out(plane.size());
  ASSERT_EQ(FadeDetachedRegions(plane.data(), kCells, out.data(), kCells, nullptr, 0, kCells,
                                kCells, &scratch),
            0);
  // 0.7 * 0.3 = 0.21: without memory the full fade applies at once.
  EXPECT_LT(out[8 * kCells + 53], 0.3f);
  EXPECT_FLOAT_EQ(out[30 * kCells + 30], 0.97f);
  EXPECT_FLOAT_EQ(out[43 * kCells + 5], 0.99f);
  EXPECT_FLOAT_EQ(out[50 * kCells + 50], 0.75f);
  EXPECT_FLOAT_EQ(out[0], 0.02f);
  // In place gives the same.
  ASSERT_EQ(FadeDetachedRegions(plane.data(), kCells, plane.data(), kCells, nullptr, 0, kCells,
                                kCells, &scratch),
            0);
  EXPECT_EQ(plane, out);
  EXPECT_EQ(FadeDetachedRegions(nullptr, kCells, out.data(), kCells, nullptr, 0, kCells, kCells,
                                &scratch),
            -1);
}

TEST(FadeDetachedRegionsTest, WithMemoryABlobNearTheLimitDoesNotBlink) {
  // The person 20x40 cells; beside it a region whose size wanders around a quarter of that.
  RegionScratch scratch;
  // All ones means nothing was faded before the first frame.
  std::vector<float> fade(kCells * kCells, 1.0f);
  std::vector<float> out(kCells * kCells);
  std::mt19937 random(9);
  float last = -1.0f;
  int changes = 0;
  for (int frame = 0; frame < 40; ++frame) {
    std::vector<float> plane(kCells * kCells, 0.02f);
    for (int y = 10; y < 50; ++y) {
      for (int x = 5; x < 25; ++x) plane[y * kCells + x] = 0.97f;
    }
    // An unfaded region must drop below 800 * 0.25 / 1.25 = 160 cells to fade, so none of these
    // sizes changes its state.
    const int rows = 19 + static_cast<int>(random() % 3);  // 190 to 210 cells against 200
    for (int y = 10; y < 10 + rows; ++y) {
      for (int x = 40; x < 50; ++x) plane[y * kCells + x] = 0.7f;
    }
    ASSERT_EQ(FadeDetachedRegions(plane.data(), kCells, out.data(), kCells, fade.data(), kCells,
                                  kCells, kCells, &scratch),
              0);
    const float blob = out[12 * kCells + 45];
    if (frame >= 8) {
      // Settled: the blob's output holds still.
      EXPECT_NEAR(blob, last, 0.01f) << frame;
      changes += std::fabs(blob - last) > 0.01f;
    }
    last = blob;
    EXPECT_FLOAT_EQ(out[20 * kCells + 10], 0.97f);
  }
  // Without memory the same sequence flips between faded and not.
  int flips = 0;
  float previous = -1.0f;
  for (int frame = 0; frame < 40; ++frame) {
    std::vector<float> plane(kCells * kCells, 0.02f);
    for (int y = 10; y < 50; ++y) {
      for (int x = 5; x < 25; ++x) plane[y * kCells + x] = 0.97f;
    }
    // 190 cells fade to 0.21, while 200 and 210 stay at 0.7 because the comparison with 200 is
    // strict: two flips per cycle of three frames.
    const int rows = 19 + frame % 3;
    for (int y = 10; y < 10 + rows; ++y) {
      for (int x = 40; x < 50; ++x) plane[y * kCells + x] = 0.7f;
    }
    ASSERT_EQ(FadeDetachedRegions(plane.data(), kCells, out.data(), kCells, nullptr, 0, kCells,
                                  kCells, &scratch),
              0);
    // Frame 0 has no predecessor; `previous` is still -1 there.
    flips += frame > 0 && std::fabs(out[12 * kCells + 45] - previous) > 0.01f;
    previous = out[12 * kCells + 45];
  }
  EXPECT_GT(flips, 10);
  EXPECT_EQ(changes, 0);
}

TEST(FadeDetachedRegionsTest, WithMemoryALoneBlobFadesOverAFewFrames) {
  RegionScratch scratch;
  std::vector<float> fade(kCells * kCells, 1.0f);
  std::vector<float> plane(kCells * kCells, 0.02f);
  for (int y = 10; y < 50; ++y) {
    for (int x = 5; x < 25; ++x) plane[y * kCells + x] = 0.97f;
  }
  for (int y = 50; y < 56; ++y) {
    for (int x = 50; x < 56; ++x) plane[y * kCells + x] = 0.7f;
  }
  std::vector<float> out(kCells * kCells);
  std::vector<float> seen;
  for (int frame = 0; frame < 6; ++frame) {
    ASSERT_EQ(FadeDetachedRegions(plane.data(), kCells, out.data(), kCells, fade.data(), kCells,
                                  kCells, kCells, &scratch),
              0);
    seen.push_back(out[52 * kCells + 52]);
  }
  // The factor covers half the remaining way to 0.3 each frame: 1, then 0.65, 0.475, 0.3875. The
  // output therefore starts at 0.455, above the 0.42 bound, and is near 0.218 by the sixth frame.
  EXPECT_GT(seen[0], 2 * 0.7f * 0.3f);  // not gone at once ...
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i], seen[i - 1]);
  EXPECT_LT(seen.back(), 0.3f);  // ... but within a few frames
}

}  // namespace
}  // namespace effects
