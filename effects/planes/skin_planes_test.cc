/*
 * Runs each fast plane function and its _C reference on the same inputs over a range of plane
 * sizes and requires identical output bytes. Inputs come from seeded generators, so a failure
 * repeats, and guarded buffers hold the random planes and the results. Agreement alone would not
 * show both paths being wrong in the same way, so a few small cases also check values worked out
 * by hand. The last test checks that bad arguments return -1.
 */
#include "effects/planes/skin_planes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "effects/i420.h"
#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects::testing {
namespace {

// Views a guarded buffer's bytes as elements of T. The buffer is sized in bytes, so a plane of n
// elements needs n * sizeof(T) of them: the int32_t planes below ask for count * 4 and the
// uint16_t ones for count * 2.
template <typename T>
T* GuardedPlane(GuardedBuffer& buffer) {
  return reinterpret_cast<T*>(buffer.data());
}

// A guarded plane of `count` elements of T, filled with seeded values from low to high.
template <typename T>
struct RandomPlane {
  // The buffer is built in the initialiser list, so data() is already valid when the body fills
  // it. The count is in elements; the multiplication turns it into bytes.
  RandomPlane(size_t count, int low, int high, uint32_t seed) : buffer(count * sizeof(T)) {
    FillRandom(data(), count, low, high, seed);
  }
  T* data() { return GuardedPlane<T>(buffer); }
  GuardedBuffer buffer;
};

// Seeded floats from low to high, in steps fine enough to round every way.
void FillFloats(float* data, size_t count, float low, float high, uint32_t seed) {
  // The generator starts afresh from the seed on each call, so rows that should differ need
  // different seeds. Both paths read the one filled array, so the exact values drawn do not affect
  // the comparison.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(low, high);
  for (size_t i = 0; i < count; ++i) data[i] = value(random);
}

// Compares bits, not numbers: for floats, 0.0 and -0.0 count as different, which is what "the same
// bytes" demands. The count is in elements of T, so a caller passing the byte pointer of a buffer
// of 32-bit values must give count * 4, while one passing floats() gives the plain count.
template <typename T>
bool SameElements(const T* a, const T* b, size_t count) {
  return std::memcmp(a, b, count * sizeof(T)) == 0;
}

// The three coefficient planes of one path, each ending at a page end.
struct GuardedCoefficients {
  // Allocates four bytes per float for each plane. In the initialiser list, count(count) sets the
  // member from the parameter of the same name.
  GuardedCoefficients(size_t count, int stride)
      : count(count), gain(count * 4), offset(count * 4), weight(count * 4) {
    // Filled in the declared order: gain, offset, weight, stride. The pointers refer to this
    // object's own buffers, so they are good only while it lives.
    planes = {gain.floats(), offset.floats(), weight.floats(), stride};
  }
  // Compares one unbroken run of count elements per plane, without stepping by stride. This covers
  // the picture exactly because the tests make the stride equal to the width, leaving no padding
  // between rows.
  bool operator==(const GuardedCoefficients& other) const {
    return SameElements(planes.gain, other.planes.gain, count) &&
           SameElements(planes.offset, other.planes.offset, count) &&
           SameElements(planes.weight, other.planes.weight, count);
  }
  size_t count;
  GuardedBuffer gain, offset, weight;
  SkinCoefficientPlanes planes;
};

TEST(SkinGatePlaneTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    // Widened before multiplying, so the product is computed in size_t rather than int.
    const size_t count = static_cast<size_t>(size.width) * size.height;
    // Luma around the gate's ramp (35 to 60) and every mask value.
    RandomPlane<uint8_t> luma(count, 20, 80, 11), mask(count, 0, 255, 12);
    GuardedBuffer fast(count), reference(count);
    // ASSERT rather than EXPECT: if a path refuses its arguments the test ends here, instead of
    // going on to compare an output that was not written.
    ASSERT_EQ(0, SkinGatePlane_C(luma.data(), size.width, mask.data(), size.width, reference.data(),
                                 size.width, size.width, size.height));
    ASSERT_EQ(0, SkinGatePlane(luma.data(), size.width, mask.data(), size.width, fast.data(),
                               size.width, size.width, size.height));
    EXPECT_TRUE(SameElements(fast.data(), reference.data(), count)) << size.width;
  }
}

TEST(SkinGatePlaneTest, ClosedWhenDarkOpenWhenBrightKeepsMaskEnds) {
  // The pairs try the ramp's two ends, 35 and 60, then the mask's ends and middle under a fully
  // open gate. For the last one, (255 * 128 + 255) >> 8 = 32895 >> 8 = 128; without the added 255
  // it would come out as 127.
  const uint8_t luma[] = {0, 35, 60, 255, 255, 255};
  const uint8_t mask[] = {255, 255, 255, 255, 0, 128};
  uint8_t gate[6];
  ASSERT_EQ(0, SkinGatePlane(luma, 6, mask, 6, gate, 6, 6, 1));
  EXPECT_EQ(0, gate[0]);
  EXPECT_EQ(0, gate[1]);
  EXPECT_EQ(255, gate[2]);
  EXPECT_EQ(255, gate[3]);
  EXPECT_EQ(0, gate[4]);
  EXPECT_EQ(128, gate[5]);
}

TEST(GuidedFilterPlanesTest, MomentsAndLinesMatchReference) {
  const int box = 25;  // a 5x5 window
  for (const PlaneSize& size : kOddPlaneSizes) {
    const size_t count = static_cast<size_t>(size.width) * size.height;
    // The full luma range, so the squares reach 255 * 255 = 65025.
    RandomPlane<uint8_t> luma(count, 0, 255, 21);
    GuardedBuffer firstFast(count * 4), secondFast(count * 4), firstReference(count * 4),
        secondReference(count * 4);
    ASSERT_EQ(0, LumaMomentsPlane_C(luma.data(), size.width, GuardedPlane<int32_t>(firstReference),
                                    size.width, GuardedPlane<int32_t>(secondReference), size.width,
                                    size.width, size.height));
    ASSERT_EQ(0, LumaMomentsPlane(luma.data(), size.width, GuardedPlane<int32_t>(firstFast),
                                  size.width, GuardedPlane<int32_t>(secondFast), size.width,
                                  size.width, size.height));
    // data() is a byte pointer here, hence count * 4 for the 32-bit moments.
    EXPECT_TRUE(SameElements(firstFast.data(), firstReference.data(), count * 4));
    EXPECT_TRUE(SameElements(secondFast.data(), secondReference.data(), count * 4));

    // Sums of any window, flat and detailed ones (and impossible ones, whose variance is
    // negative) alike.
    RandomPlane<int32_t> sum1(count, 0, 255 * box, 22), sum2(count, 0, 65025 * box, 23);
    GuardedBuffer aFast(count * 4), bFast(count * 4), aReference(count * 4), bReference(count * 4);
    ASSERT_EQ(0, GuidedLinePlane_C(sum1.data(), size.width, sum2.data(), size.width, 1.0f / box,
                                   300.0f, GuardedPlane<int32_t>(aReference), size.width,
                                   GuardedPlane<int32_t>(bReference), size.width, size.width,
                                   size.height));
    ASSERT_EQ(
        0, GuidedLinePlane(sum1.data(), size.width, sum2.data(), size.width, 1.0f / box, 300.0f,
                           GuardedPlane<int32_t>(aFast), size.width, GuardedPlane<int32_t>(bFast),
                           size.width, size.width, size.height));
    EXPECT_TRUE(SameElements(aFast.data(), aReference.data(), count * 4)) << size.width;
    EXPECT_TRUE(SameElements(bFast.data(), bReference.data(), count * 4)) << size.width;
  }
}

TEST(GuidedFilterPlanesTest, FlatWindowIsSmoothedAndEdgeKept) {
  // A flat window (variance 0) and one across an edge between 0 and 200 (variance 10000).
  const int32_t sum1[] = {100, 100};
  // With an inverse count of 1 the sums are already means. First window: 10000 - 100 * 100 = 0, so
  // a = 0 and b is the whole mean, 100, in sixteenths. Second: the mean square of 0 and 200 is
  // 20000, less 10000 leaves variance 10000.
  const int32_t sum2[] = {10000, 20000};
  int32_t a[2], b[2];
  ASSERT_EQ(0, GuidedLinePlane(sum1, 2, sum2, 2, 1.0f, 300.0f, a, 2, b, 2, 2, 1));
  EXPECT_EQ(0, a[0]);
  EXPECT_EQ(100 * 16, b[0]);
  // 10000 / 10300 * 4096 is about 3976.7, and adding 0.5 before the cast rounds it to 3977. That
  // is a slope near 1, so the edge is nearly kept.
  EXPECT_EQ(static_cast<int32_t>(10000.0f / 10300.0f * 4096.0f + 0.5f), a[1]);
}

TEST(SkinCoefficientsPlaneTest, SmoothingAndIdentityMatchReference) {
  const int box = 49;  // a 7x7 window
  for (const PlaneSize& size : kOddPlaneSizes) {
    const size_t count = static_cast<size_t>(size.width) * size.height;
    // The limits are a full window of the largest line values: a = 4096, which is 1.0, and b =
    // 4080, which is 255 * 16.
    RandomPlane<int32_t> sumA(count, 0, 4096 * box, 31), sumB(count, 0, 4080 * box, 32);
    RandomPlane<uint8_t> skin(count, 0, 255, 33);
    GuardedCoefficients fast(count, size.width), reference(count, size.width);
    // Each scale undoes both the box sum and the fixed point. A full sumA of 4096 * 49 becomes
    // 1.0, and a full sumB of 4080 * 49 becomes luma 255.
    const float scaleA = 1.0f / box / 4096.0f;
    const float scaleB = 1.0f / box / 16.0f;
    ASSERT_EQ(0, SkinSmoothingCoefficientsPlane_C(sumA.data(), size.width, sumB.data(), size.width,
                                                  skin.data(), size.width, scaleA, scaleB, 0.6f,
                                                  reference.planes, size.width, size.height));
    ASSERT_EQ(0, SkinSmoothingCoefficientsPlane(sumA.data(), size.width, sumB.data(), size.width,
                                                skin.data(), size.width, scaleA, scaleB, 0.6f,
                                                fast.planes, size.width, size.height));
    EXPECT_TRUE(fast == reference) << size.width;
    // Writes over the planes that still hold the smoothing results, so a pixel missed by only one
    // path would keep its old value and normally show up as a difference.
    ASSERT_EQ(0, SkinIdentityCoefficientsPlane_C(skin.data(), size.width, reference.planes,
                                                 size.width, size.height));
    ASSERT_EQ(0, SkinIdentityCoefficientsPlane(skin.data(), size.width, fast.planes, size.width,
                                               size.height));
    EXPECT_TRUE(fast == reference) << size.width;
    // Checked by value at the very last pixel, where a path that stopped short of the end would
    // leave a smoothing coefficient behind.
    EXPECT_EQ(1.0f, fast.planes.gain[count - 1]);
    EXPECT_EQ(0.0f, fast.planes.offset[count - 1]);
  }
}

TEST(SkinCoefficientRowsTest, BlendSpreadAndQuantiseMatchReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    const int width = size.width;
    GuardedBuffer upper(width * 4), lower(width * 4), blendFast(width * 4),
        blendReference(width * 4);
    FillFloats(upper.floats(), width, -0.5f, 1.5f, 41);
    FillFloats(lower.floats(), width, -0.5f, 1.5f, 42);
    ASSERT_EQ(
        0, BlendFloatRows_C(upper.floats(), lower.floats(), 0.25f, blendReference.floats(), width));
    ASSERT_EQ(0, BlendFloatRows(upper.floats(), lower.floats(), 0.25f, blendFast.floats(), width));
    EXPECT_TRUE(SameElements(blendFast.floats(), blendReference.floats(), width)) << width;

    // The row read from one before its first value to one after its last, both at page ends.
    GuardedBuffer source(static_cast<size_t>(width + 2) * 4), spreadFast(2 * width * 4),
        spreadReference(2 * width * 4);
    FillFloats(source.floats(), width + 2, 0.0f, 1.0f, 43);
    ASSERT_EQ(0, SpreadFloatRow_C(source.floats() + 1, spreadReference.floats(), width));
    ASSERT_EQ(0, SpreadFloatRow(source.floats() + 1, spreadFast.floats(), width));
    EXPECT_TRUE(SameElements(spreadFast.floats(), spreadReference.floats(), 2 * width)) << width;

    // Coefficients past either end of their ranges too, for the clamps.
    GuardedBuffer gain(width * 4), offset(width * 4), weight(width * 4);
    // A gain of 1.1 would be about 72090 in 1/65536 and an offset of 260 would be 66560 in 1/256;
    // neither fits in 16 bits. The low ends are negative, which unsigned output cannot hold.
    FillFloats(gain.floats(), width, -0.1f, 1.1f, 44);
    FillFloats(offset.floats(), width, -10.0f, 260.0f, 45);
    FillFloats(weight.floats(), width, 0.0f, 1.0f, 46);
    // One buffer holds gain, offset and lift in turn: three planes of 2 * width values, two bytes
    // each.
    GuardedBuffer lumaFast(3 * 2 * width * 2), lumaReference(3 * 2 * width * 2), chromaFast(width),
        chromaReference(width);
    // Runs either path with the same inputs and layout, so only the function and the outputs
    // differ. The planes start at 0, 2 * width and 4 * width values.
    auto quantise = [&](auto function, GuardedBuffer& luma, GuardedBuffer& chroma) {
      uint16_t* planes = GuardedPlane<uint16_t>(luma);
      return function(gain.floats(), offset.floats(), weight.floats(), 5160.0f, planes,
                      planes + 2 * width, planes + 4 * width, chroma.data(), width);
    };
    ASSERT_EQ(0, quantise(QuantiseSkinCoefficientsRow_C, lumaReference, chromaReference));
    ASSERT_EQ(0, quantise(QuantiseSkinCoefficientsRow, lumaFast, chromaFast));
    // Comparing the whole buffer covers gain, offset and lift together.
    EXPECT_TRUE(SameElements(lumaFast.data(), lumaReference.data(), lumaFast.size())) << width;
    EXPECT_TRUE(SameElements(chromaFast.data(), chromaReference.data(), width)) << width;
  }
}

TEST(SkinLumaPlaneTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    // One row of coefficients serves two luma rows, and an odd last row needs its own: height 5
    // takes 3 rows.
    const int pairRows = ChromaHeight(size.height);
    const size_t count = static_cast<size_t>(size.width) * size.height;
    const size_t coefficients = static_cast<size_t>(size.width) * pairRows;
    GuardedBuffer fast(count), reference(count);
    GuardedBuffer gain(coefficients * 2), offset(coefficients * 2), lift(coefficients * 2);
    // The function changes luma in place, so the reference gets a copy of the same pixels before
    // either path runs.
    FillRandom(fast.data(), count, 0, 255, size.width);
    std::memcpy(reference.data(), fast.data(), count);
    // Every value, wrapping offsets included: both paths must agree bit for bit.
    FillRandom(GuardedPlane<uint16_t>(gain), coefficients, 0, 65535, 2);
    // Large offsets make the 16-bit sum wrap: q = 65000 plus 1000 gives 66000 - 65536 = 464, which
    // rounds to luma 2.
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
  std::vector<uint8_t> luma(256);
  for (int i = 0; i < 256; ++i) luma[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> original = luma;
  // Gain 65535 falls just short of 1, and the rounding makes up for it: luma 255 gives 65280,
  // scaled to 65279, and (65279 + 128) >> 8 is 255 again.
  std::vector<uint16_t> gain(256, 65535), offset(256, 0), lift(256, 0);
  ASSERT_EQ(0,
            SkinLumaPlane(luma.data(), 256, gain.data(), offset.data(), lift.data(), 256, 256, 1));
  EXPECT_EQ(original, luma);
  // Lift 5160: about +20 at mid-grey, black and white kept, never decreasing.
  std::fill(lift.begin(), lift.end(), 5160);
  ASSERT_EQ(0,
            SkinLumaPlane(luma.data(), 256, gain.data(), offset.data(), lift.data(), 256, 256, 1));
  EXPECT_EQ(0, luma[0]);
  EXPECT_EQ(255, luma[255]);
  EXPECT_NEAR(128 + 20, luma[128], 1);
  for (int i = 1; i < 256; ++i) EXPECT_GE(luma[i], luma[i - 1]);
}

TEST(SkinChromaPlaneTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    const size_t count = static_cast<size_t>(size.width) * size.height;
    GuardedBuffer uFast(count), vFast(count), uReference(count), vReference(count), weight(count);
    FillRandom(uFast.data(), count, 0, 255, 5);
    FillRandom(vFast.data(), count, 0, 255, 6);
    FillRandom(weight.data(), count, 0, 255, 7);
    std::memcpy(uReference.data(), uFast.data(), count);
    std::memcpy(vReference.data(), vFast.data(), count);
    // 128 is the largest shift allowed. At weight 255, v rises by (255 * 128 + 2048) >> 12 = 8 and
    // u falls by (255 * 48 + 2048) >> 12 = 3, so random values near the ends of the range reach
    // the clamps.
    ASSERT_EQ(0, SkinChromaPlane_C(uReference.data(), size.width, vReference.data(), size.width,
                                   weight.data(), size.width, size.width, size.height, 48, 128));
    ASSERT_EQ(0, SkinChromaPlane(uFast.data(), size.width, vFast.data(), size.width, weight.data(),
                                 size.width, size.width, size.height, 48, 128));
    EXPECT_EQ(0, std::memcmp(uFast.data(), uReference.data(), count));
    EXPECT_EQ(0, std::memcmp(vFast.data(), vReference.data(), count));
  }
}

// Covers null planes, strides shorter than the width, sizes of zero or below, and shifts outside
// 0..128. The bad calls are shared out between the fast and _C versions, as both must refuse them.
// The arrays hold 16 elements, enough for a 4x4 plane.
TEST(SkinPlanesTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint16_t gain[16] = {};
  uint16_t offset[16] = {};
  int32_t sums[16] = {};
  float floats[16] = {};
  const SkinCoefficientPlanes coefficients{floats, floats, floats, 4};
  // Only the offset plane is null, so the check has to look inside the struct at each pointer.
  const SkinCoefficientPlanes missing{floats, nullptr, floats, 4};
  EXPECT_EQ(-1, SkinGatePlane(plane, 4, plane, 3, plane, 4, 4, 4));
  EXPECT_EQ(-1, SkinGatePlane_C(plane, 4, nullptr, 4, plane, 4, 4, 4));
  EXPECT_EQ(-1, LumaMomentsPlane(plane, 4, sums, 4, sums, 4, 0, 4));
  EXPECT_EQ(-1, LumaMomentsPlane_C(plane, 4, sums, 2, sums, 4, 4, 4));
  EXPECT_EQ(-1, GuidedLinePlane(sums, 4, sums, 4, 1.0f, 1.0f, sums, 4, nullptr, 4, 4, 4));
  EXPECT_EQ(-1, GuidedLinePlane_C(sums, 4, sums, 4, 1.0f, 1.0f, sums, 4, sums, 4, 4, -1));
  EXPECT_EQ(-1, SkinSmoothingCoefficientsPlane(sums, 4, sums, 4, plane, 4, 1.0f, 1.0f, 1.0f,
                                               missing, 4, 4));
  // The planes are all present here; width 5 against strides of 4 is what must be refused, even
  // for a single row.
  EXPECT_EQ(-1, SkinSmoothingCoefficientsPlane_C(sums, 4, sums, 4, plane, 4, 1.0f, 1.0f, 1.0f,
                                                 coefficients, 5, 1));
  EXPECT_EQ(-1, SkinIdentityCoefficientsPlane(plane, 4, missing, 4, 4));
  EXPECT_EQ(-1, SkinIdentityCoefficientsPlane_C(nullptr, 4, coefficients, 4, 4));
  EXPECT_EQ(-1, BlendFloatRows(floats, nullptr, 0.5f, floats, 4));
  EXPECT_EQ(-1, BlendFloatRows_C(floats, floats, 0.5f, floats, 0));
  // Passes floats + 1 so that src[-1] lies inside the array, leaving the null output as the reason
  // to refuse.
  EXPECT_EQ(-1, SpreadFloatRow(floats + 1, nullptr, 4));
  EXPECT_EQ(-1, SpreadFloatRow_C(floats + 1, floats, 0));
  EXPECT_EQ(-1, QuantiseSkinCoefficientsRow(floats, floats, floats, 1.0f, gain, offset, nullptr,
                                            plane, 4));
  EXPECT_EQ(-1, QuantiseSkinCoefficientsRow_C(floats, floats, floats, 1.0f, gain, offset, gain,
                                              plane, 0));
  EXPECT_EQ(-1, SkinLumaPlane(plane, 4, gain, offset, nullptr, 2, 4, 4));
  EXPECT_EQ(-1, SkinLumaPlane_C(plane, 4, gain, offset, gain, 3, 4, 4));
  EXPECT_EQ(-1, SkinChromaPlane(plane, 4, plane, 4, plane, 4, 4, -1, 1, 1));
  // 129 is one past the top of the shift's range, and the -1 in the next call is one below its
  // bottom.
  EXPECT_EQ(-1, SkinChromaPlane_C(plane, 4, plane, 4, plane, 4, 4, 4, 129, 1));
  EXPECT_EQ(-1, SkinChromaPlane(plane, 4, plane, 4, plane, 4, 4, 4, 1, -1));
}

}  // namespace
}  // namespace effects::testing
