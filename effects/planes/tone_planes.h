// The low-light stage's plane functions: the luma histogram, the tone curve applied through a
// table, and chroma scaled by the luma's gain. The _C versions are the portable references; the
// names without suffix are the fast paths, and give the same result.
#pragma once

#include <cstdint>

namespace effects {

// Counts the luma values of every `step`-th pixel of every `step`-th row into histogram[256]
// (cleared first). Returns 0, or -1 for bad arguments.
int LumaHistogram_C(const uint8_t* y, int yStride, int width, int height, int step,
                    uint32_t histogram[256]);
int LumaHistogram(const uint8_t* y, int yStride, int width, int height, int step,
                  uint32_t histogram[256]);

// y' = lut[y] over the plane. The fast path takes the table made for pairs of pixels by
// BuildPairLut (two bytes in, two bytes out).
int ApplyLumaPairLutPlane_C(uint8_t* y, int yStride, int width, int height, const uint8_t lut[256]);
void BuildPairLut(const uint8_t lut[256], uint16_t pairLut[65536]);
int ApplyLumaPairLutPlane(uint8_t* y, int yStride, int width, int height,
                          const uint16_t pairLut[65536]);

// Scales chroma about 128 by gain[m] / 256, m the mean of the 2x2 luma block (rounded; a
// partial block at an odd edge uses the pixels it has): c' = 128 + ((c - 128) * gain[m] + 128)
// >> 8, clamped. width x height is the luma size; luma is read, not changed.
int ScaleChromaByLumaPlane_C(const uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                             int vStride, int width, int height, const uint16_t gain[256]);
int ScaleChromaByLumaPlane(const uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                           int vStride, int width, int height, const uint16_t gain[256]);

}  // namespace effects
