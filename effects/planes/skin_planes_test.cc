/*
 * Checks the luma and chroma steps in two ways: the fast paths must give the reference's bytes on
 * random planes of the sizes in kOddPlaneSizes, and chosen inputs must give known results or be
 * refused. Since the functions work in place, a comparison starts from two copies of the same
 * random plane and runs one path on each.
 */
#include "effects/planes/skin_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::FillRandom;
using testing::GuardedBuffer;
using testing::kOddPlaneSizes;
using testing::PlaneSize;

// Views the buffer's bytes as elements of T. Buffers are sized in bytes, which is why the uint16_t
// planes ask for coefficients * 2.
template <typename T>
T* GuardedPlane(GuardedBuffer& buffer) {
  return reinterpret_cast<T*>(buffer.data());
}

TEST(SkinLumaPlaneTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    // One coefficient row serves two luma rows, rounded up: height 3 needs 2.
    const int pair_rows = (size.height + 1) / 2;
    const size_t count = static_cast<size_t>(size.width) * size.height;
    const size_t coefficients = static_cast<size_t>(size.width) * pair_rows;
    GuardedBuffer fast(count), reference(count);
    GuardedBuffer gain(coefficients * 2), offset(coefficients * 2), lift(coefficients * 2);
    FillRandom(fast.data(), count, 0, 255, size.width);
    std::memcpy(reference.data(), fast.data(), count);
    // Every value, wrapping offsets included: both paths must agree bit for bit.
    FillRandom(GuardedPlane<uint16_t>(gain), coefficients, 0, 65535, 2);
    FillRandom(GuardedPlane<uint16_t>(offset), coefficients, 0, 65535, 3);
    FillRandom(GuardedPlane<uint16_t>(lift), coefficients, 0, 65535, 4);
    ASSERT_EQ(0, SkinLumaPlane_C(reference.data(), size.width, GuardedPlane<uint16_t>(gain),
                                 GuardedPlane<uint16_t>(offset), GuardedPlane<uint16_t>(lift),
                                 size.width, size.width, size.height));
    ASSERT_EQ(0, SkinLumaPlane(fast.data(), size.width, GuardedPlane<uint16_t>(gain),
                               GuardedPlane<uint16_t>(offset), GuardedPlane<uint16_t>(lift),
                               size.width, size.width, size.height));
    EXPECT_EQ(0, std::memcmp(fast.data(), reference.data(), count))
        << size.width << "x" << size.height;
  }
}

TEST(SkinLumaPlaneTest, IdentityCoefficientsKeepLumaAndLiftRaisesMidTones) {
  // A single row holding each luma value once, so index and input value are the same and one call
  // covers the whole range.
  std::vector<uint8_t> luma(256);
  for (int i = 0; i < 256; ++i) luma[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> original = luma;
  std::vector<uint16_t> gain(256, 65535), offset(256, 0), lift(256, 0);
  ASSERT_EQ(0,
            SkinLumaPlane(luma.data(), 256, gain.data(), offset.data(), lift.data(), 256, 256, 1));
  EXPECT_EQ(original, luma);
  // Lift 5160: about +20 at mid-grey, black and white kept, never decreasing.
  std::fill(lift.begin(), lift.end(), 5160);
  // Runs on the row the identity call left unchanged, so luma[i] still starts at i.
  ASSERT_EQ(0,
            SkinLumaPlane(luma.data(), 256, gain.data(), offset.data(), lift.data(), 256, 256, 1));
  EXPECT_EQ(0, luma[0]);
  EXPECT_EQ(255, luma[255]);
  // 128 * 127 = 16256, 16256 * 5160 >> 16 = 1279, and (1279 + 32) >> 6 adds 20, giving 148.
  EXPECT_NEAR(128 + 20, luma[128], 1);
  for (int i = 1; i < 256; ++i) EXPECT_GE(luma[i], luma[i - 1]);
}

TEST(SkinChromaPlaneTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    const size_t count = static_cast<size_t>(size.width) * size.height;
    GuardedBuffer u_fast(count), v_fast(count), u_reference(count), v_reference(count),
        weight(count);
    FillRandom(u_fast.data(), count, 0, 255, 5);
    FillRandom(v_fast.data(), count, 0, 255, 6);
    FillRandom(weight.data(), count, 0, 255, 7);
    std::memcpy(u_reference.data(), u_fast.data(), count);
    std::memcpy(v_reference.data(), v_fast.data(), count);
    // du 48 moves u by at most 3 levels; dv 128, the largest value accepted, moves v by up to 8.
    ASSERT_EQ(0, SkinChromaPlane_C(u_reference.data(), size.width, v_reference.data(), size.width,
                                   weight.data(), size.width, size.width, size.height, 48, 128));
    ASSERT_EQ(0, SkinChromaPlane(u_fast.data(), size.width, v_fast.data(), size.width,
                                 weight.data(), size.width, size.width, size.height, 48, 128));
    EXPECT_EQ(0, std::memcmp(u_fast.data(), u_reference.data(), count));
    EXPECT_EQ(0, std::memcmp(v_fast.data(), v_reference.data(), count));
  }
}

TEST(SkinPlanesTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint16_t gain[16] = {};
  uint16_t offset[16] = {};
  // Lift is null, and the coefficient stride of 2 is also short of the width of 4.
  EXPECT_EQ(-1, SkinLumaPlane(plane, 4, gain, offset, nullptr, 2, 4, 4));
  // Gain is passed as lift too so that no pointer is null, which leaves the stride of 3 for a
  // width of 4 as the reason to refuse.
  EXPECT_EQ(-1, SkinLumaPlane_C(plane, 4, gain, offset, gain, 3, 4, 4));
  // The height is negative. Using one array for all three planes doesn't matter here, as a refused
  // call returns before its pixel loop.
  EXPECT_EQ(-1, SkinChromaPlane(plane, 4, plane, 4, plane, 4, 4, -1, 1, 1));
  // 129 is one past the largest du.
  EXPECT_EQ(-1, SkinChromaPlane_C(plane, 4, plane, 4, plane, 4, 4, 4, 129, 1));
  EXPECT_EQ(-1, SkinChromaPlane(plane, 4, plane, 4, plane, 4, 4, 4, 1, -1));
}

}  // namespace
}  // namespace effects
