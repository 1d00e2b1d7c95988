// The face-beauty stage's planes: the skin weight's luma gate, the guided filter of luma by
// itself on the filter grid, the coefficients it gives and their spreading to half resolution,
// then the per-pixel luma change of smoothing and brightening and the rosy shift of chroma.
// The _C versions are the portable references; the names without suffix are the fast paths
// picked for this processor, and give the same bytes. Strides count elements of the plane's
// type. Each returns 0, or -1 for bad arguments.
#pragma once

#include <cstdint>

namespace effects {

// The skin weight's gate: the person mask times a luma gate, 0 up to luma 35 and rising to 255
// at 60 (very dark pixels carry unreliable chroma: pupils, nostrils, shadows). The product is
// rounded up by (a*b + 255) >> 8, which keeps 0 and 255 and stays monotonic.
int SkinGatePlane_C(const uint8_t* luma, int lumaStride, const uint8_t* mask, int maskStride,
                    uint8_t* gate, int gateStride, int width, int height);
int SkinGatePlane(const uint8_t* luma, int lumaStride, const uint8_t* mask, int maskStride,
                  uint8_t* gate, int gateStride, int width, int height);

// Luma and its square, the moments whose box sums give a window's mean and variance.
int LumaMomentsPlane_C(const uint8_t* luma, int lumaStride, int32_t* first, int firstStride,
                       int32_t* second, int secondStride, int width, int height);
int LumaMomentsPlane(const uint8_t* luma, int lumaStride, int32_t* first, int firstStride,
                     int32_t* second, int secondStride, int width, int height);

// The guided filter's line q = a*I + b in each window, from the box sums of the moments and
// 1 / (pixels in a box): a = variance / (variance + epsilon) in 1/4096, b = (1 - a) * mean in
// 1/16, both rounded.
int GuidedLinePlane_C(const int32_t* sum1, int sum1Stride, const int32_t* sum2, int sum2Stride,
                      float inverseCount, float epsilon, int32_t* a, int aStride, int32_t* b,
                      int bStride, int width, int height);
int GuidedLinePlane(const int32_t* sum1, int sum1Stride, const int32_t* sum2, int sum2Stride,
                    float inverseCount, float epsilon, int32_t* a, int aStride, int32_t* b,
                    int bStride, int width, int height);

// Per-pixel coefficients of the luma change on the filter grid, y' = gain * y + offset, and
// the skin weight in [0, 1]; the three planes share one stride.
struct SkinCoefficientPlanes {
  float* gain = nullptr;
  float* offset = nullptr;
  float* weight = nullptr;
  int stride = 0;
};

// Coefficients from the box sums of the lines' a and b (scaleA and scaleB make them means
// in luma units) and the skin weight. The smoothed luma is q = A*y + B, of which
// weight * detail is taken (y + removed * (q - y)); where A is high the pixel is on an edge,
// kept sharper still by taking less of q.
int SkinSmoothingCoefficientsPlane_C(const int32_t* sumA, int sumAStride, const int32_t* sumB,
                                     int sumBStride, const uint8_t* skin, int skinStride,
                                     float scaleA, float scaleB, float detail,
                                     const SkinCoefficientPlanes& dst, int width, int height);
int SkinSmoothingCoefficientsPlane(const int32_t* sumA, int sumAStride, const int32_t* sumB,
                                   int sumBStride, const uint8_t* skin, int skinStride,
                                   float scaleA, float scaleB, float detail,
                                   const SkinCoefficientPlanes& dst, int width, int height);

// Coefficients that keep the luma (gain 1, offset 0), with the skin weight: no smoothing.
int SkinIdentityCoefficientsPlane_C(const uint8_t* skin, int skinStride,
                                    const SkinCoefficientPlanes& dst, int width, int height);
int SkinIdentityCoefficientsPlane(const uint8_t* skin, int skinStride,
                                  const SkinCoefficientPlanes& dst, int width, int height);

// dst = upperWeight * upper + (1 - upperWeight) * lower over a row: a row of coefficients
// between two grid rows.
int BlendFloatRows_C(const float* upper, const float* lower, float upperWeight, float* dst,
                     int width);
int BlendFloatRows(const float* upper, const float* lower, float upperWeight, float* dst,
                   int width);

// Doubles a row: dst[2k] and dst[2k+1] lie a quarter of the way from src[k] towards src[k-1]
// and src[k+1], so src[-1] and src[pairs] are read too.
int SpreadFloatRow_C(const float* src, float* dst, int pairs);
int SpreadFloatRow(const float* src, float* dst, int pairs);

// A row of coefficients for SkinLumaPlane, each written for both luma columns of its chroma
// column (2 * width values), and the chroma weight 0..255 for SkinChromaPlane: gain in 1/65536,
// offset in 1/256 held below what would carry past 16 bits at white, lift = weight *
// liftScale; all rounded.
int QuantiseSkinCoefficientsRow_C(const float* gain, const float* offset, const float* weight,
                                  float liftScale, uint16_t* lumaGain, uint16_t* lumaOffset,
                                  uint16_t* lumaLift, uint8_t* chromaWeight, int width);
int QuantiseSkinCoefficientsRow(const float* gain, const float* offset, const float* weight,
                                float liftScale, uint16_t* lumaGain, uint16_t* lumaOffset,
                                uint16_t* lumaLift, uint8_t* chromaWeight, int width);

// Per-pixel luma change with coefficients for each column, shared by each pair of rows
// (coefficient planes width x ceil(height/2)), in 16-bit steps:
//   q = ((y << 8) * gain) >> 16, then q = (q + offset) mod 2^16: y * gain / 2^16 + offset / 256
//   t = min(255, (q + 128) >> 8), rounding q
//   y' = min(255, t + ((((t * (255 - t)) * lift) >> 16) + 32) >> 6): t + lift * t(255-t) / 2^22
// gain 65535 with offset and lift 0 keeps y.
int SkinLumaPlane_C(uint8_t* y, int yStride, const uint16_t* gain, const uint16_t* offset,
                    const uint16_t* lift, int coefficientStride, int width, int height);
int SkinLumaPlane(uint8_t* y, int yStride, const uint16_t* gain, const uint16_t* offset,
                  const uint16_t* lift, int coefficientStride, int width, int height);

// Rosy shift of chroma by a per-pixel weight (0..255), du and dv 0..128 in 1/16 levels:
// u' = u - (weight*du + 2048) >> 12 and v' = v + (weight*dv + 2048) >> 12, clamped.
// width x height is the chroma size.
int SkinChromaPlane_C(uint8_t* u, int uStride, uint8_t* v, int vStride, const uint8_t* weight,
                      int weightStride, int width, int height, int du, int dv);
int SkinChromaPlane(uint8_t* u, int uStride, uint8_t* v, int vStride, const uint8_t* weight,
                    int weightStride, int width, int height, int du, int dv);

}  // namespace effects
