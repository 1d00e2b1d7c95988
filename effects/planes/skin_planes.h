// The face-beauty stage's per-pixel steps on I420 planes: the luma change of smoothing and
// brightening, and the rosy shift of chroma. The _C versions are the portable references; the
// names without suffix are the fast paths picked for this processor, and give the same bytes.
// Strides count elements of the plane's type.
#pragma once

#include <cstdint>

namespace effects {

// Per-pixel luma change with coefficients for each column, shared by each pair of rows
// (coefficient planes width x ceil(height/2)), in 16-bit steps:
//   q = ((y << 8) * gain) >> 16, then q = (q + offset) mod 2^16: y * gain / 2^16 + offset / 256
//   t = min(255, (q + 128) >> 8), rounding q
//   y' = min(255, t + ((((t * (255 - t)) * lift) >> 16) + 32) >> 6): t + lift * t(255-t) / 2^22
// gain 65535 with offset and lift 0 keeps y. Returns 0, or -1 for bad arguments.
int SkinLumaPlane_C(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                    const uint16_t* lift, int coefficient_stride, int width, int height);
int SkinLumaPlane(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                  const uint16_t* lift, int coefficient_stride, int width, int height);

// Rosy shift of chroma by a per-pixel weight (0..255), du and dv 0..128 in 1/16 levels:
// u' = u - (weight*du + 2048) >> 12 and v' = v + (weight*dv + 2048) >> 12, clamped.
// width x height is the chroma size.
int SkinChromaPlane_C(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                      int weight_stride, int width, int height, int du, int dv);
int SkinChromaPlane(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                    int weight_stride, int width, int height, int du, int dv);

}  // namespace effects
