// The person mask against a stand-in segmenter that takes red for the person.
#include "effects/person_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "effects/segmentation/segmenter.h"
#include "effects/testing/scenes.h"
// The plain build, without a sanitizer, defines BLUR_COUNTS_ALLOCATIONS.
#ifdef BLUR_COUNTS_ALLOCATIONS
#include "testing/allocation_counter.h"
#endif

namespace effects {
namespace {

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
      to.y[y * to.stride_y + x] = person ? testing::kRed[0] : window.y[y * window.stride_y + x];
      const size_t chroma = (y / 2) * to.stride_uv + x / 2;
      to.u[chroma] = person ? testing::kRed[1] : window.u[(y / 2) * window.stride_uv + x / 2];
      to.v[chroma] = person ? testing::kRed[2] : window.v[(y / 2) * window.stride_uv + x / 2];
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
  auto PersonCentre = [](int frame) { return 100 + 10 * frame; };
  std::string error;
  auto mask = PersonMask::Create(segmentation::ModelDirectory(), 1, true, &error);
  ASSERT_TRUE(mask) << error;
  mask->Configure(kWidth, kHeight);
  std::vector<testing::Frame> frames;
  for (int frame = 0; frame < kFrames; ++frame) {
    frames.push_back(SmallPersonAt(kWidth, kHeight, PersonCentre(frame),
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
  EXPECT_EQ(255, mask->mask()[(kHeight / 2) * kWidth + PersonCentre(kFrames - 1)]);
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

}  // namespace
}  // namespace effects
