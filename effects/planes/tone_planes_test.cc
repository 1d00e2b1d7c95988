/*
 * Holds the fast plane functions to the plain ones byte for byte, on random planes of several
 * sizes and then on a layout that brings every gain together with every chroma value. The
 * functions work in place, so each comparison starts from two identical copies and runs one
 * version on each. The pair table is checked entry by entry against the byte table it is built
 * from, and the last test passes one bad argument at a time and expects -1.
 */
#include "effects/planes/tone_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "effects/i420.h"
#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects::testing {
namespace {

TEST(LowLightPlaneTest, HistogramFastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (int step : {1, 2, 3, 4}) {
      const size_t count = static_cast<size_t>(size.width) * size.height;
      GuardedBuffer luma(count);
      FillRandom(luma.data(), count, 0, 255, size.width + step);
      // Both arrays start uninitialised, so the comparison also needs each version to set all 256
      // entries, zero counts included.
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
    // Gains run from 0 to 1279, just under 5 times in units of 1/256, so strong scaling that ends
    // in the clamp is covered too.
    gain[i] = static_cast<uint16_t>(random() % 1280);
  }
  for (const PlaneSize& size : kOddPlaneSizes) {
    const int halfWidth = ChromaWidth(size.width);
    const size_t count = static_cast<size_t>(size.width) * size.height;
    const size_t chroma = static_cast<size_t>(halfWidth) * ChromaHeight(size.height);
    GuardedBuffer yFast(count), yReference(count);
    GuardedBuffer uFast(chroma), vFast(chroma), uReference(chroma), vReference(chroma);
    FillRandom(yFast.data(), count, 0, 255, 1);
    FillRandom(uFast.data(), chroma, 0, 255, 2);
    FillRandom(vFast.data(), chroma, 0, 255, 3);
    std::memcpy(yReference.data(), yFast.data(), count);
    std::memcpy(uReference.data(), uFast.data(), chroma);
    std::memcpy(vReference.data(), vFast.data(), chroma);
    // Chroma goes first, while both luma copies still hold the original values. The table pass
    // then maps each copy, and the luma comparison at the end would also show a chroma pass that
    // had written to luma.
    ASSERT_EQ(
        0, ScaleChromaByLumaPlane_C(yReference.data(), size.width, uReference.data(), halfWidth,
                                    vReference.data(), halfWidth, size.width, size.height, gain));
    ASSERT_EQ(0, ScaleChromaByLumaPlane(yFast.data(), size.width, uFast.data(), halfWidth,
                                        vFast.data(), halfWidth, size.width, size.height, gain));
    ASSERT_EQ(0,
              ApplyLumaPairLutPlane_C(yReference.data(), size.width, size.width, size.height, lut));
    std::vector<uint16_t> pairLut(65536);
    BuildPairLut(lut, pairLut.data());
    ASSERT_EQ(0, ApplyLumaPairLutPlane(yFast.data(), size.width, size.width, size.height,
                                       pairLut.data()));
    EXPECT_EQ(0, std::memcmp(yFast.data(), yReference.data(), count)) << size.width;
    EXPECT_EQ(0, std::memcmp(uFast.data(), uReference.data(), chroma)) << size.width;
    EXPECT_EQ(0, std::memcmp(vFast.data(), vReference.data(), chroma)) << size.width;
  }
}

TEST(LowLightPlaneTest, ChromaScaleMatchesReferenceForEveryGainAndChroma) {
  // Luma blocks of mean m meet gain[m]; the gains span the whole 16-bit range, the largest and
  // smallest among them, and every chroma value meets every gain across the rounds.
  uint16_t gain[256];
  FillRandom(gain, 256, 0, 65535, 49);
  const uint16_t extremes[] = {0, 1, 255, 256, 257, 588, 1279, 32767, 32768, 65535};
  // The extremes replace random gains at both ends of the table, so the darkest ten and the
  // brightest ten means use them.
  for (int i = 0; i < 10; ++i) gain[i] = gain[255 - i] = extremes[i];
  constexpr int kWidth = 512;
  GuardedBuffer luma(2 * kWidth);
  // Columns 2m and 2m + 1 hold m in both rows, so the block mean is exactly m: for m = 7, (28 + 2)
  // >> 2 = 7. The 256 blocks thus use each gain once.
  for (int x = 0; x < kWidth; ++x)
    luma.data()[x] = luma.data()[kWidth + x] = static_cast<uint8_t>(x / 2);
  for (int round = 0; round < 256; ++round) {
    GuardedBuffer uFast(kWidth / 2), vFast(kWidth / 2), uReference(kWidth / 2),
        vReference(kWidth / 2);
    for (int cx = 0; cx < kWidth / 2; ++cx) {
      // The cast wraps modulo 256, so over 256 rounds each column, and with it each gain, meets
      // all chroma values. At cx = 10 and round 250, u is 260 - 256 = 4 and v is -5 + 256 = 251.
      uFast.data()[cx] = uReference.data()[cx] = static_cast<uint8_t>(cx + round);
      vFast.data()[cx] = vReference.data()[cx] = static_cast<uint8_t>(255 - cx - round);
    }
    ASSERT_EQ(0, ScaleChromaByLumaPlane_C(luma.data(), kWidth, uReference.data(), kWidth / 2,
                                          vReference.data(), kWidth / 2, kWidth, 2, gain));
    ASSERT_EQ(0, ScaleChromaByLumaPlane(luma.data(), kWidth, uFast.data(), kWidth / 2, vFast.data(),
                                        kWidth / 2, kWidth, 2, gain));
    ASSERT_EQ(0, std::memcmp(uFast.data(), uReference.data(), kWidth / 2)) << "round " << round;
    ASSERT_EQ(0, std::memcmp(vFast.data(), vReference.data(), kWidth / 2)) << "round " << round;
  }
}

TEST(LowLightPlaneTest, PairLutMapsEachByteOnItsOwn) {
  uint8_t lut[256];
  FillRandom(lut, 256, 0, 255, 50);
  std::vector<uint16_t> pairLut(65536);
  BuildPairLut(lut, pairLut.data());
  for (int i = 0; i < 65536; ++i) {
    // All 65536 pairs are tried. Entry 0x0102, for one, must hold lut[2] in its low byte and
    // lut[1] in its high byte.
    ASSERT_EQ(lut[i & 0xff] | (lut[i >> 8] << 8), pairLut[i]) << i;
  }
}

TEST(LowLightPlaneTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint8_t lut[256] = {};
  uint16_t gain[256] = {};
  uint32_t histogram[256];
  // A step of 0 has to be refused up front, since the sampling loops would never advance.
  EXPECT_EQ(-1, LumaHistogram(plane, 4, 4, 4, 0, histogram));
  EXPECT_EQ(-1, LumaHistogram_C(nullptr, 4, 4, 4, 1, histogram));
  std::vector<uint16_t> pairLut(65536);
  // A stride of 3 is shorter than the width of 4, so rows would overlap.
  EXPECT_EQ(-1, ApplyLumaPairLutPlane(plane, 3, 4, 4, pairLut.data()));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane(plane, 4, 4, 4, nullptr));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane_C(plane, 4, 4, 4, nullptr));
  EXPECT_EQ(-1, ApplyLumaPairLutPlane_C(plane, 4, 4, 0, lut));
  // Only the u stride is wrong: 1 for a chroma row of 2. Passing the same array for all three
  // planes does no harm, as the call returns before touching them.
  EXPECT_EQ(-1, ScaleChromaByLumaPlane(plane, 4, plane, 1, plane, 2, 4, 4, gain));
  EXPECT_EQ(-1, ScaleChromaByLumaPlane_C(plane, 4, plane, 2, plane, 2, 4, 0, gain));
}

}  // namespace
}  // namespace effects::testing
