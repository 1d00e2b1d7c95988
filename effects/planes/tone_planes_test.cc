#include "effects/planes/tone_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "effects/i420.h"
#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::FillRandom;
using testing::GuardedBuffer;
using testing::kOddPlaneSizes;
using testing::PlaneSize;

TEST(LowLightPlaneTest, HistogramFastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (int step : {1, 2, 3, 4}) {
      const size_t count = static_cast<size_t>(size.width) * size.height;
      GuardedBuffer luma(count);
      FillRandom(luma.data(), count, 0, 255, size.width + step);
      uint32_t reference[256], fast[256];
      ASSERT_EQ(0,
                LumaHistogram_C(luma.data(), size.width, size.width, size.height, step, reference));
      ASSERT_EQ(0, LumaHistogram(luma.data(), size.width, size.width, size.height, step, fast));
      EXPECT_EQ(0, std::memcmp(reference, fast, sizeof(fast))) << size.width << " step " << step;
    }
  }
}

TEST(LowLightPlaneTest, LutAndChromaFastPathsMatchReference) {
  // Any table and gains: seeded, the gains beyond the 4x the tone curve reaches at most.
  uint8_t lut[256];
  uint16_t gain[256];
  std::mt19937 random(47);
  for (int i = 0; i < 256; ++i) {
    lut[i] = static_cast<uint8_t>(random());
    gain[i] = static_cast<uint16_t>(random() % 1280);
  }
  for (const PlaneSize& size : kOddPlaneSizes) {
    const int half_width = ChromaWidth(size.width);
    const size_t count = static_cast<size_t>(size.width) * size.height;
    const size_t chroma = static_cast<size_t>(half_width) * ChromaHeight(size.height);
    GuardedBuffer y_fast(count), y_reference(count);
    GuardedBuffer u_fast(chroma), v_fast(chroma), u_reference(chroma), v_reference(chroma);
    FillRandom(y_fast.data(), count, 0, 255, 1);
    FillRandom(u_fast.data(), chroma, 0, 255, 2);
    FillRandom(v_fast.data(), chroma, 0, 255, 3);
    std::memcpy(y_reference.data(), y_fast.data(), count);
    std::memcpy(u_reference.data(), u_fast.data(), chroma);
    std::memcpy(v_reference.data(), v_fast.data(), chroma);
    ASSERT_EQ(
        0, ScaleChromaByLumaPlane_C(y_reference.data(), size.width, u_reference.data(), half_width,
                                    v_reference.data(), half_width, size.width, size.height, gain));
    ASSERT_EQ(0, ScaleChromaByLumaPlane(y_fast.data(), size.width, u_fast.data(), half_width,
                                        v_fast.data(), half_width, size.width, size.height, gain));
    ASSERT_EQ(
        0, ApplyLumaPairLutPlane_C(y_reference.data(), size.width, size.width, size.height, lut));
    std::vector<uint16_t> pair_lut(65536);
    BuildPairLut(lut, pair_lut.data());
    ASSERT_EQ(0, ApplyLumaPairLutPlane(y_fast.data(), size.width, size.width, size.height,
                                       pair_lut.data()));
    EXPECT_EQ(0, std::memcmp(y_fast.data(), y_reference.data(), count)) << size.width;
    EXPECT_EQ(0, std::memcmp(u_fast.data(), u_reference.data(), chroma)) << size.width;
    EXPECT_EQ(0, std::memcmp(v_fast.data(), v_reference.data(), chroma)) << size.width;
  }
}

TEST(LowLightPlaneTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint8_t lut[256] = {};
  uint16_t gain[256] = {};
  uint32_t histogram[256];
  EXPECT_EQ(-1, LumaHistogram(plane, 4, 4, 4, 0, histogram));
  EXPECT_EQ(-1, LumaHistogram_C(nullptr, 4, 4, 4, 1, histogram));
  std::vector<uint16_t> pair_lut(65536);
  EXPECT_EQ(-1, ApplyLumaPairLutPlane(plane, 3, 4, 4, pair_lut.data()));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane(plane, 4, 4, 4, nullptr));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane_C(plane, 4, 4, 4, nullptr));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane_C(plane, 4, 4, 0, lut));
  EXPECT_EQ(-1, ScaleChromaByLumaPlane(plane, 4, plane, 1, plane, 2, 4, 4, gain));
  EXPECT_EQ(-1, ScaleChromaByLumaPlane_C(plane, 4, plane, 2, plane, 2, 4, 0, gain));
}

}  // namespace
}  // namespace effects
