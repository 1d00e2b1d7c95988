/*
 * Turns a skin mask and a luma plane into a smoothing gain and offset for each cell, then applies
 * them in place to luma, with a mid-tone lift, and shifts chroma under the same weight. The stages
 * keep no state and meet only through the units of their planes: moments feed the guided line, its
 * a and b feed the smoothing coefficients, and floats are spread, blended and quantised before the
 * luma and chroma passes read them. Luma is overwritten, so whatever must see the unsmoothed plane
 * has to run first. Each operation has a fast form and a _C reference, and both return -1 for
 * arguments they refuse.
 */
#include "effects/planes/skin_planes.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "effects/i420.h"
#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {
namespace {

// The gate's steps are worked out rather than looked up, so that the loop vectorises in
// 16-bit lanes: (gate * mask + 255) stays below 2^16.
inline uint8_t GatePixel(uint8_t luma, uint8_t mask) {
  // The ramp runs over luma 35 to 60: up to 35 nothing passes, from 60 on the mask passes
  // unchanged. Luma 45 gives 10 of the 25 steps.
  const uint16_t above = static_cast<uint16_t>(std::min(25, std::max(0, luma - 35)));
  // Stretches the 25 steps over 0 to 255. The product is at most 6375, so it fits the 16-bit lane;
  // luma 45 gives 2550 / 25 = 102.
  const uint16_t open = static_cast<uint16_t>(static_cast<uint16_t>(above * 255) / 25);
  // Adding 255 before the shift makes a mask of 255 return open itself: 102 * 255 + 255 = 26265,
  // and 26265 >> 8 = 102. Without it a fully open pixel would end at 254 instead of 255. A mask of
  // 0 still gives 0.
  return static_cast<uint8_t>(static_cast<uint16_t>(open * mask + 255) >> 8);
}

// __restrict promises that the rows do not overlap, so the gate cannot be written over the mask or
// the luma it is made from.
BLUR_CLONES void GateRow(const uint8_t* __restrict luma, const uint8_t* __restrict mask,
                         uint8_t* __restrict gate, int count) {
  for (int x = 0; x < count; ++x) gate[x] = GatePixel(luma[x], mask[x]);
}

// Stores each value and its square in 32 bits so that they can be summed over windows: a square is
// at most 65025, and a sum of squares fits int32_t for up to 33025 pixels.
BLUR_CLONES void MomentsRow(const uint8_t* __restrict luma, int32_t* __restrict first,
                            int32_t* __restrict second, int count) {
  for (int x = 0; x < count; ++x) {
    first[x] = luma[x];
    second[x] = luma[x] * luma[x];
  }
}

// Fits the line a * luma + b to one window from the sums of its values and squares. A flat window
// (variance far below epsilon) gets a near 0 and b near the mean, so it is flattened; a strong
// edge gets a near 1 and keeps its detail. The results are fixed point, a in 1/4096 and b in 1/16
// of a level: mean 100, variance 100 and epsilon 100 give a = 0.5, stored as 2048, and b = 50,
// stored as 800.
inline void GuidedLine(int32_t sum1, int32_t sum2, float inverseCount, float epsilon, int32_t* aOut,
                       int32_t* bOut) {
  const float mean = static_cast<float>(sum1) * inverseCount;
  // Float rounding can bring the difference of two nearly equal numbers slightly below zero in a
  // flat window; the clamp keeps a within 0 to 1.
  const float variance = std::max(0.0f, static_cast<float>(sum2) * inverseCount - mean * mean);
  // epsilon has to be above zero: with a variance of 0 it is all that keeps the divisor from being
  // zero.
  const float a = variance / (variance + epsilon);
  *aOut = static_cast<int32_t>(a * 4096.0f + 0.5f);
  *bOut = static_cast<int32_t>((1.0f - a) * mean * 16.0f + 0.5f);
}

BLUR_CLONES void GuidedLineRow(const int32_t* __restrict sum1, const int32_t* __restrict sum2,
                               float inverseCount, float epsilon, int32_t* __restrict aOut,
                               int32_t* __restrict bOut, int count) {
  for (int x = 0; x < count; ++x) {
    GuidedLine(sum1[x], sum2[x], inverseCount, epsilon, aOut + x, bOut + x);
  }
}

// Mixes the pixel with its smoothed value and folds the mix into one gain and one offset: (1 -
// removed) * y + removed * (a * y + b) equals gain * y + offset. The scales must turn the sums
// into a plain ratio a and into b in luma levels, because the limits below and the quantising step
// count on those units.
inline void SmoothingCoefficients(int32_t sumA, int32_t sumB, uint8_t skin, float scaleA,
                                  float scaleB, float detail, float* gain, float* offset,
                                  float* weight) {
  const float w = static_cast<float>(skin) * (1.0f / 255.0f);
  const float a = static_cast<float>(sumA) * scaleA;
  const float b = static_cast<float>(sumB) * scaleB;
  // Smoothing is full up to a = 0.5 and fades to none at a = 0.9, so edges are left alone. With w
  // and detail at 1, a = 0.7 gives removed = 0.5, hence a gain of 0.85 and an offset of b / 2.
  const float removed = w * detail * std::min(1.0f, std::max(0.0f, (0.9f - a) * 2.5f));
  *gain = 1.0f - removed * (1.0f - a);
  *offset = removed * b;
  *weight = w;
}

BLUR_CLONES void SmoothingCoefficientsRow(const int32_t* __restrict sumA,
                                          const int32_t* __restrict sumB,
                                          const uint8_t* __restrict skin, float scaleA,
                                          float scaleB, float detail, float* __restrict gain,
                                          float* __restrict offset, float* __restrict weight,
                                          int count) {
  for (int x = 0; x < count; ++x) {
    SmoothingCoefficients(sumA[x], sumB[x], skin[x], scaleA, scaleB, detail, gain + x, offset + x,
                          weight + x);
  }
}

// Gain 1 and offset 0 leave luma unsmoothed, while the weight still carries the skin mask, so the
// lift and the chroma shift go on working without smoothing.
BLUR_CLONES void IdentityCoefficientsRow(const uint8_t* __restrict skin, float* __restrict gain,
                                         float* __restrict offset, float* __restrict weight,
                                         int count) {
  for (int x = 0; x < count; ++x) {
    gain[x] = 1.0f;
    offset[x] = 0.0f;
    weight[x] = static_cast<float>(skin[x]) * (1.0f / 255.0f);
  }
}

// The two weights add up to 1, so a value equal in both rows is kept. dst must not be either
// source row, as __restrict promises.
BLUR_CLONES void BlendRows(const float* __restrict upper, const float* __restrict lower,
                           float upperWeight, float* __restrict dst, int count) {
  const float lowerWeight = 1.0f - upperWeight;
  for (int x = 0; x < count; ++x) dst[x] = upperWeight * upper[x] + lowerWeight * lower[x];
}

// Doubles a row with the centres aligned: each output lies a quarter of a cell from its nearest
// source centre, hence the weights 3/4 and 1/4. Between neighbours 0 and 8 the outputs are 2 and
// 6.
BLUR_CLONES void SpreadRow(const float* __restrict src, float* __restrict dst, int pairs) {
  for (int k = 0; k < pairs; ++k) {
    dst[2 * k] = 0.25f * src[k - 1] + 0.75f * src[k];
    dst[2 * k + 1] = 0.75f * src[k] + 0.25f * src[k + 1];
  }
}

// One cell's coefficients as the integer passes take them: gain in 1/65536, offset in 1/256 of a
// luma level, lift as a 16-bit factor and the chroma weight from 0 to 255.
struct QuantisedCoefficients {
  uint16_t gain;
  uint16_t offset;
  uint16_t lift;
  uint8_t chromaWeight;
};

// The reference's form of the quantising; QuantiseRow spells out the same steps, so a change to
// one has to be made in the other.
inline QuantisedCoefficients Quantise(float gain, float offset, float weight, float liftScale) {
  // A gain of 1 would be 65536, one more than 16 bits hold, so it becomes 65535. The rounding in
  // SkinLumaPixel makes up for the difference.
  const int g = std::min(65535, std::max(0, static_cast<int>(gain * 65536.0f + 0.5f)));
  // (255 * g) >> 8 is the largest product SkinLumaPixel can get from this gain, so the cap keeps
  // product plus offset within 65535 and its 16-bit addition cannot wrap. For g = 32768 the
  // product reaches 32640 and the offset may be at most 32895.
  const int o =
      std::min(65535 - ((255 * g) >> 8), std::max(0, static_cast<int>(offset * 256.0f + 0.5f)));
  // The lift is masked to 16 bits below, not clamped, so weight * liftScale has to round to no
  // more than 65535; 65536 would turn into no lift at all.
  const int l = static_cast<int>(weight * liftScale + 0.5f);
  return {static_cast<uint16_t>(g), static_cast<uint16_t>(o), static_cast<uint16_t>(l & 0xffff),
          static_cast<uint8_t>(static_cast<int>(weight * 255.0f + 0.5f))};
}

// Reads count cells and writes two equal luma coefficients for each, so gain, offset and lift need
// room for 2 * count elements, while chromaWeight gets count.
BLUR_CLONES void QuantiseRow(const float* __restrict gainIn, const float* __restrict offsetIn,
                             const float* __restrict weightIn, float liftScale,
                             uint16_t* __restrict gain, uint16_t* __restrict offset,
                             uint16_t* __restrict lift, uint8_t* __restrict chromaWeight,
                             int count) {
  for (int x = 0; x < count; ++x) {
    // The limits are those of Quantise: the gain stops at 65535, and the offset leaves room for
    // the largest product.
    const int g = std::min(65535, std::max(0, static_cast<int>(gainIn[x] * 65536.0f + 0.5f)));
    const int o = std::min(65535 - ((255 * g) >> 8),
                           std::max(0, static_cast<int>(offsetIn[x] * 256.0f + 0.5f)));
    const int l = static_cast<int>(weightIn[x] * liftScale + 0.5f);
    // Both halves of a 32-bit word hold the value, so it is stored as one word (whatever the
    // byte order) and the loop needs no interleaving.
    const uint32_t g2 = static_cast<uint32_t>(g) * 0x10001u;
    const uint32_t o2 = static_cast<uint32_t>(o) * 0x10001u;
    const uint32_t l2 = static_cast<uint32_t>(l & 0xffff) * 0x10001u;
    // memcpy stores the word without asking for 4-byte alignment, which a uint16_t row does not
    // promise, and without breaking the aliasing rules.
    std::memcpy(gain + 2 * x, &g2, sizeof(g2));
    std::memcpy(offset + 2 * x, &o2, sizeof(o2));
    std::memcpy(lift + 2 * x, &l2, sizeof(l2));
    chromaWeight[x] = static_cast<uint8_t>(static_cast<int>(weightIn[x] * 255.0f + 0.5f));
  }
}

// Applies gain and offset in 1/256 of a level, rounds to a whole level, then adds the lift. Luma
// 100 with gain 32768 and offset 12800 gives q = 12800 + 12800 = 25600, which is 100 again.
inline uint8_t SkinLumaPixel(uint8_t y, uint16_t gain, uint16_t offset, uint16_t lift) {
  uint16_t q = static_cast<uint16_t>((static_cast<uint32_t>(y << 8) * gain) >> 16);
  q = static_cast<uint16_t>(q + offset);
  // Rounds by adding the highest fraction bit; adding 128 to q first could wrap in 16 bits. It
  // also makes the identity exact: luma 100 with gain 65535 gives q = 25599, that is 99 plus 1.
  uint16_t t = static_cast<uint16_t>((q >> 8) + ((q >> 7) & 1));
  // A q of 65408 or more rounds up to 256, and 255 - t below would then wrap.
  t = t > 255 ? 255 : t;
  // A curve that is zero at black and white and peaks at 16256 in the middle, so the lift leaves
  // both ends of the range in place.
  const uint16_t texture = static_cast<uint16_t>(t * (255 - t));
  const uint16_t raised = static_cast<uint16_t>((static_cast<uint32_t>(texture) * lift) >> 16);
  // The sum is at most a few hundred, so it fits before the clamp. For t = 128 and lift 16384,
  // raised is 4064 and the pixel gains (4064 + 32) >> 6 = 64 levels.
  const uint16_t out = static_cast<uint16_t>(t + ((raised + 32) >> 6));
  return static_cast<uint8_t>(out > 255 ? 255 : out);
}

BLUR_CLONES void SkinLumaRow(uint8_t* __restrict y, const uint16_t* __restrict gain,
                             const uint16_t* __restrict offset, const uint16_t* __restrict lift,
                             int count) {
  for (int x = 0; x < count; ++x) y[x] = SkinLumaPixel(y[x], gain[x], offset[x], lift[x]);
}

// 16-bit steps: weight * 128 + 2048 stays below 2^16.
inline void ShiftChroma(uint8_t& u, uint8_t& v, uint8_t weight, uint16_t du, uint16_t dv) {
  // Rounded to the nearest of 4096 parts, so du counts roughly sixteenths of a level at full
  // weight: weight 255 with du 64 gives 18368 >> 12 = 4, and with du 128 it gives 8.
  const uint16_t down = static_cast<uint16_t>(static_cast<uint16_t>(weight * du + 2048) >> 12);
  const uint16_t up = static_cast<uint16_t>(static_cast<uint16_t>(weight * dv + 2048) >> 12);
  // Clamped in bytes: u - min(u, down) and v + min(up, 255 - v) (down and up are at most 8).
  const uint8_t down8 = static_cast<uint8_t>(down);
  const uint8_t up8 = static_cast<uint8_t>(up);
  // U only goes down and V only goes up. Each step is cut to the room left, so U stops at 0 and V
  // at 255 instead of wrapping.
  u = static_cast<uint8_t>(u - std::min(u, down8));
  v = static_cast<uint8_t>(v + std::min(up8, static_cast<uint8_t>(255 - v)));
}

BLUR_CLONES void SkinChromaRow(uint8_t* __restrict u, uint8_t* __restrict v,
                               const uint8_t* __restrict weight, int count, uint16_t du,
                               uint16_t dv) {
  for (int i = 0; i < count; ++i) ShiftChroma(u[i], v[i], weight[i], du, dv);
}

// The coefficient planes are as wide as the luma but have one row for every two luma rows. An odd
// height needs a row for its last single line: with height 5 the passes read coefficient rows 0,
// 0, 1, 1 and 2.
bool ValidSkinLumaArguments(const uint8_t* y, int yStride, const uint16_t* gain,
                            const uint16_t* offset, const uint16_t* lift, int coefficientStride,
                            int width, int height) {
  const int pairRows = ChromaHeight(height);
  return ValidPlane(y, yStride, width, height) &&
         ValidPlane(gain, coefficientStride, width, pairRows) &&
         ValidPlane(offset, coefficientStride, width, pairRows) &&
         ValidPlane(lift, coefficientStride, width, pairRows);
}

// The limit of 128 on du and dv is what keeps ShiftChroma's products within 16 bits, and refusing
// negative values makes the later casts to uint16_t lossless.
bool ValidSkinChromaArguments(const uint8_t* u, int uStride, const uint8_t* v, int vStride,
                              const uint8_t* weight, int weightStride, int width, int height,
                              int du, int dv) {
  return ValidPlane(u, uStride, width, height) && ValidPlane(v, vStride, width, height) &&
         ValidPlane(weight, weightStride, width, height) && du >= 0 && du <= 128 && dv >= 0 &&
         dv <= 128;
}

// The stride counts elements of T, not bytes. The row is widened before the multiplication so that
// a large plane does not overflow int.
template <typename T>
T* RowOf(T* plane, int stride, int row) {
  return plane + static_cast<std::ptrdiff_t>(row) * stride;
}

// The references' row loops: the same steps element by element, built for the baseline only.
void GateRow_C(const uint8_t* luma, const uint8_t* mask, uint8_t* gate, int count) {
  for (int x = 0; x < count; ++x) gate[x] = GatePixel(luma[x], mask[x]);
}

void MomentsRow_C(const uint8_t* luma, int32_t* first, int32_t* second, int count) {
  for (int x = 0; x < count; ++x) {
    first[x] = luma[x];
    second[x] = static_cast<int32_t>(luma[x]) * luma[x];
  }
}

void GuidedLineRow_C(const int32_t* sum1, const int32_t* sum2, float inverseCount, float epsilon,
                     int32_t* a, int32_t* b, int count) {
  for (int x = 0; x < count; ++x) GuidedLine(sum1[x], sum2[x], inverseCount, epsilon, &a[x], &b[x]);
}

void SmoothingCoefficientsRow_C(const int32_t* sumA, const int32_t* sumB, const uint8_t* skin,
                                float scaleA, float scaleB, float detail, float* gain,
                                float* offset, float* weight, int count) {
  for (int x = 0; x < count; ++x) {
    SmoothingCoefficients(sumA[x], sumB[x], skin[x], scaleA, scaleB, detail, &gain[x], &offset[x],
                          &weight[x]);
  }
}

void IdentityCoefficientsRow_C(const uint8_t* skin, float* gain, float* offset, float* weight,
                               int count) {
  std::fill(gain, gain + count, 1.0f);
  std::fill(offset, offset + count, 0.0f);
  for (int x = 0; x < count; ++x) weight[x] = static_cast<float>(skin[x]) * (1.0f / 255.0f);
}

// A plane argument: its first element and the elements from one row to the next.
template <typename T>
struct PlaneOf {
  T* data;
  int stride;
};

// Lets the element type be deduced, so that one ForEachRow call can mix byte, int32_t and float
// planes.
template <typename T>
PlaneOf<T> Plane(T* data, int stride) {
  return {data, stride};
}

// Checks that each plane holds width x height elements, then runs a row loop (the reference's
// or the fast one) over their rows.
template <typename RowLoop, typename... T>
int ForEachRow(int width, int height, RowLoop rowLoop, PlaneOf<T>... planes) {
  // The fold checks every plane before the first row runs, so a refused call writes nothing.
  if (!(ValidPlane(planes.data, planes.stride, width, height) && ...)) return -1;
  // The row pointers are passed in the order of the planes, with the width last. A row loop's
  // parameters have to follow that order: two planes of the same type swapped by mistake would
  // still compile.
  for (int row = 0; row < height; ++row) rowLoop(RowOf(planes.data, planes.stride, row)..., width);
  return 0;
}

// Only null pointers and the width can be checked here; the caller answers for the lengths, which
// are 2 * width for the three luma rows.
bool ValidQuantiseArguments(const float* gain, const float* offset, const float* weight,
                            const uint16_t* lumaGain, const uint16_t* lumaOffset,
                            const uint16_t* lumaLift, const uint8_t* chromaWeight, int width) {
  return gain && offset && weight && lumaGain && lumaOffset && lumaLift && chromaWeight &&
         width > 0;
}

}  // namespace

int SkinGatePlane_C(const uint8_t* luma, int lumaStride, const uint8_t* mask, int maskStride,
                    uint8_t* gate, int gateStride, int width, int height) {
  return ForEachRow(width, height, GateRow_C, Plane(luma, lumaStride), Plane(mask, maskStride),
                    Plane(gate, gateStride));
}

int SkinGatePlane(const uint8_t* luma, int lumaStride, const uint8_t* mask, int maskStride,
                  uint8_t* gate, int gateStride, int width, int height) {
  return ForEachRow(width, height, GateRow, Plane(luma, lumaStride), Plane(mask, maskStride),
                    Plane(gate, gateStride));
}

int LumaMomentsPlane_C(const uint8_t* luma, int lumaStride, int32_t* first, int firstStride,
                       int32_t* second, int secondStride, int width, int height) {
  return ForEachRow(width, height, MomentsRow_C, Plane(luma, lumaStride), Plane(first, firstStride),
                    Plane(second, secondStride));
}

int LumaMomentsPlane(const uint8_t* luma, int lumaStride, int32_t* first, int firstStride,
                     int32_t* second, int secondStride, int width, int height) {
  return ForEachRow(width, height, MomentsRow, Plane(luma, lumaStride), Plane(first, firstStride),
                    Plane(second, secondStride));
}

int GuidedLinePlane_C(const int32_t* sum1, int sum1Stride, const int32_t* sum2, int sum2Stride,
                      float inverseCount, float epsilon, int32_t* a, int aStride, int32_t* b,
                      int bStride, int width, int height) {
  // The lambda binds the scalars, because ForEachRow hands a row loop nothing but row pointers and
  // a count.
  auto rowLoop = [=](const int32_t* s1, const int32_t* s2, int32_t* aRow, int32_t* bRow,
                     int count) {
    GuidedLineRow_C(s1, s2, inverseCount, epsilon, aRow, bRow, count);
  };
  return ForEachRow(width, height, rowLoop, Plane(sum1, sum1Stride), Plane(sum2, sum2Stride),
                    Plane(a, aStride), Plane(b, bStride));
}

int GuidedLinePlane(const int32_t* sum1, int sum1Stride, const int32_t* sum2, int sum2Stride,
                    float inverseCount, float epsilon, int32_t* a, int aStride, int32_t* b,
                    int bStride, int width, int height) {
  auto rowLoop = [=](const int32_t* s1, const int32_t* s2, int32_t* aRow, int32_t* bRow,
                     int count) {
    GuidedLineRow(s1, s2, inverseCount, epsilon, aRow, bRow, count);
  };
  return ForEachRow(width, height, rowLoop, Plane(sum1, sum1Stride), Plane(sum2, sum2Stride),
                    Plane(a, aStride), Plane(b, bStride));
}

int SkinSmoothingCoefficientsPlane_C(const int32_t* sumA, int sumAStride, const int32_t* sumB,
                                     int sumBStride, const uint8_t* skin, int skinStride,
                                     float scale_a, float scale_b, float detail,
                                     const SkinCoefficientPlanes& dst, int width, int height) {
  auto rowLoop = [=](const int32_t* a, const int32_t* b, const uint8_t* w, float* gain,
                     float* offset, float* weight, int count) {
    SmoothingCoefficientsRow_C(a, b, w, scale_a, scale_b, detail, gain, offset, weight, count);
  };
  // The three output planes share one stride, and each is checked against it separately.
  return ForEachRow(width, height, rowLoop, Plane(sumA, sumAStride), Plane(sumB, sumBStride),
                    Plane(skin, skinStride), Plane(dst.gain, dst.stride),
                    Plane(dst.offset, dst.stride), Plane(dst.weight, dst.stride));
}

int SkinSmoothingCoefficientsPlane(const int32_t* sumA, int sumAStride, const int32_t* sumB,
                                   int sumBStride, const uint8_t* skin, int skinStride,
                                   float scale_a, float scale_b, float detail,
                                   const SkinCoefficientPlanes& dst, int width, int height) {
  auto rowLoop = [=](const int32_t* a, const int32_t* b, const uint8_t* w, float* gain,
                     float* offset, float* weight, int count) {
    SmoothingCoefficientsRow(a, b, w, scale_a, scale_b, detail, gain, offset, weight, count);
  };
  return ForEachRow(width, height, rowLoop, Plane(sumA, sumAStride), Plane(sumB, sumBStride),
                    Plane(skin, skinStride), Plane(dst.gain, dst.stride),
                    Plane(dst.offset, dst.stride), Plane(dst.weight, dst.stride));
}

int SkinIdentityCoefficientsPlane_C(const uint8_t* skin, int skinStride,
                                    const SkinCoefficientPlanes& dst, int width, int height) {
  return ForEachRow(width, height, IdentityCoefficientsRow_C, Plane(skin, skinStride),
                    Plane(dst.gain, dst.stride), Plane(dst.offset, dst.stride),
                    Plane(dst.weight, dst.stride));
}

int SkinIdentityCoefficientsPlane(const uint8_t* skin, int skinStride,
                                  const SkinCoefficientPlanes& dst, int width, int height) {
  return ForEachRow(width, height, IdentityCoefficientsRow, Plane(skin, skinStride),
                    Plane(dst.gain, dst.stride), Plane(dst.offset, dst.stride),
                    Plane(dst.weight, dst.stride));
}

// With upperWeight 1 the result is the upper row, with 0 the lower one. The weight is not checked,
// and a value outside 0 to 1 extrapolates.
int BlendFloatRows_C(const float* upper, const float* lower, float upperWeight, float* dst,
                     int width) {
  if (!upper || !lower || !dst || width <= 0) return -1;
  for (int x = 0; x < width; ++x) {
    dst[x] = upperWeight * upper[x] + (1.0f - upperWeight) * lower[x];
  }
  return 0;
}

int BlendFloatRows(const float* upper, const float* lower, float upperWeight, float* dst,
                   int width) {
  if (!upper || !lower || !dst || width <= 0) return -1;
  BlendRows(upper, lower, upperWeight, dst, width);
  return 0;
}

// src has to point one element into its buffer: src[-1] and src[pairs] are both read, and the
// check cannot see whether they exist. The caller fills these margins before the call, for
// instance by repeating the edge values. dst receives 2 * pairs elements.
int SpreadFloatRow_C(const float* src, float* dst, int pairs) {
  if (!src || !dst || pairs <= 0) return -1;
  for (int k = 0; k < pairs; ++k) {
    dst[2 * k] = 0.25f * src[k - 1] + 0.75f * src[k];
    dst[2 * k + 1] = 0.75f * src[k] + 0.25f * src[k + 1];
  }
  return 0;
}

int SpreadFloatRow(const float* src, float* dst, int pairs) {
  if (!src || !dst || pairs <= 0) return -1;
  SpreadRow(src, dst, pairs);
  return 0;
}

int QuantiseSkinCoefficientsRow_C(const float* gain, const float* offset, const float* weight,
                                  float liftScale, uint16_t* lumaGain, uint16_t* lumaOffset,
                                  uint16_t* lumaLift, uint8_t* chromaWeight, int width) {
  if (!ValidQuantiseArguments(gain, offset, weight, lumaGain, lumaOffset, lumaLift, chromaWeight,
                              width)) {
    return -1;
  }
  for (int x = 0; x < width; ++x) {
    const QuantisedCoefficients q = Quantise(gain[x], offset[x], weight[x], liftScale);
    // Each cell covers two luma pixels across, so its values are stored twice and the luma pass
    // can index them directly by x. For a luma row of 7 pixels, 4 cells write 8 elements.
    lumaGain[2 * x] = lumaGain[2 * x + 1] = q.gain;
    lumaOffset[2 * x] = lumaOffset[2 * x + 1] = q.offset;
    lumaLift[2 * x] = lumaLift[2 * x + 1] = q.lift;
    chromaWeight[x] = q.chromaWeight;
  }
  return 0;
}

int QuantiseSkinCoefficientsRow(const float* gain, const float* offset, const float* weight,
                                float liftScale, uint16_t* lumaGain, uint16_t* lumaOffset,
                                uint16_t* lumaLift, uint8_t* chromaWeight, int width) {
  if (!ValidQuantiseArguments(gain, offset, weight, lumaGain, lumaOffset, lumaLift, chromaWeight,
                              width)) {
    return -1;
  }
  QuantiseRow(gain, offset, weight, liftScale, lumaGain, lumaOffset, lumaLift, chromaWeight, width);
  return 0;
}

// Works in place, so a second call would smooth and lift the already treated luma again.
int SkinLumaPlane_C(uint8_t* y, int yStride, const uint16_t* gain, const uint16_t* offset,
                    const uint16_t* lift, int coefficientStride, int width, int height) {
  if (!ValidSkinLumaArguments(y, yStride, gain, offset, lift, coefficientStride, width, height)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * yStride;
    // Luma rows 2n and 2n + 1 share coefficient row n, which completes the 2 x 2 pixels served by
    // one quantised cell.
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficientStride;
    for (int x = 0; x < width; ++x) {
      line[x] = SkinLumaPixel(line[x], gain[base + x], offset[base + x], lift[base + x]);
    }
  }
  return 0;
}

int SkinLumaPlane(uint8_t* y, int yStride, const uint16_t* gain, const uint16_t* offset,
                  const uint16_t* lift, int coefficientStride, int width, int height) {
  if (!ValidSkinLumaArguments(y, yStride, gain, offset, lift, coefficientStride, width, height)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficientStride;
    SkinLumaRow(y + static_cast<std::ptrdiff_t>(row) * yStride, gain + base, offset + base,
                lift + base, width);
  }
  return 0;
}

// width and height are those of the chroma planes, and the weight plane has the same size, with
// one weight per U and V pair and no doubling as for luma. A weight of 0 leaves the pair
// unchanged, since 2048 >> 12 is 0.
int SkinChromaPlane_C(uint8_t* u, int uStride, uint8_t* v, int vStride, const uint8_t* weight,
                      int weightStride, int width, int height, int du, int dv) {
  if (!ValidSkinChromaArguments(u, uStride, v, vStride, weight, weightStride, width, height, du,
                                dv)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(row) * uStride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(row) * vStride;
    const uint8_t* w = weight + static_cast<std::ptrdiff_t>(row) * weightStride;
    for (int x = 0; x < width; ++x) {
      ShiftChroma(pu[x], pv[x], w[x], static_cast<uint16_t>(du), static_cast<uint16_t>(dv));
    }
  }
  return 0;
}

int SkinChromaPlane(uint8_t* u, int uStride, uint8_t* v, int vStride, const uint8_t* weight,
                    int weightStride, int width, int height, int du, int dv) {
  if (!ValidSkinChromaArguments(u, uStride, v, vStride, weight, weightStride, width, height, du,
                                dv)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    // The casts keep their values because du and dv were held to 0 to 128 above.
    SkinChromaRow(u + static_cast<std::ptrdiff_t>(row) * uStride,
                  v + static_cast<std::ptrdiff_t>(row) * vStride,
                  weight + static_cast<std::ptrdiff_t>(row) * weightStride, width,
                  static_cast<uint16_t>(du), static_cast<uint16_t>(dv));
  }
  return 0;
}

}  // namespace effects
