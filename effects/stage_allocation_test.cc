// Steady-state frames of face beauty and low light allocate nothing: every allocation of the
// process is counted.
#include <gtest/gtest.h>

#include <algorithm>

#include "effects/face_beauty.h"
#include "effects/low_light.h"
#include "effects/testing/face_scenes.h"
// Sanitizers bring their own allocator; counting is left to the plain build, which defines
// BLUR_COUNTS_ALLOCATIONS.
#ifdef BLUR_COUNTS_ALLOCATIONS
#include "testing/allocation_counter.h"
#endif

namespace effects {
namespace {

TEST(StageAllocationTest, FaceBeautyAndLowLightAllocateNothingOnSteadyFrames) {
#ifndef BLUR_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are not counted under a sanitizer";
#else
  testing::SyntheticFace face = testing::MakeSyntheticFace(1281, 721, 3);
  testing::Frame& f = face.frame;
  // Dark, so that the curve lifts it and the denoise runs; each frame starts from it again.
  for (int i = 0; i < f.width * f.height; ++i)
    f.y()[i] = static_cast<uint8_t>(16 + (f.y()[i] - 16) / 4);
  const testing::Frame dark = f;
  FaceBeauty beauty;
  LowLightEnhancer enhancer;
  enhancer.SetLevel(6);
  auto run = [&] {
    std::copy(dark.pixels.begin(), dark.pixels.end(), f.pixels.begin());
    ASSERT_EQ(0, beauty.Apply(f.y(), f.width, f.u(), f.chroma_width(), f.v(), f.chroma_width(),
                              f.width, f.height, face.mask.data(), f.width, {70, 50, 40}));
    ASSERT_EQ(0, enhancer.Apply(f.y(), f.width, f.u(), f.chroma_width(), f.v(), f.chroma_width(),
                                f.width, f.height));
  };
  run();  // the first frame sizes the scratch buffers
  const long before = test_support::AllocationCount();
  ASSERT_GT(before, 0);  // the counter sees the scratch buffers
  for (int frame = 0; frame < 5; ++frame) run();
  EXPECT_EQ(before, test_support::AllocationCount());
  EXPECT_GT(enhancer.denoise_weight(), 0.0f);
#endif
}

}  // namespace
}  // namespace effects
