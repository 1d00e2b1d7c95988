// Blends of a background into the frame's planes through the person mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/planes/resample.h"

namespace effects {

// dst = round((dst * alpha + background * (255 - alpha)) / 255): the frame's plane in dst,
// the person where alpha is 255. The _C version is the reference.
int BlendPlaneByMask_C(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                       int alphaStride, uint8_t* dst, int dstStride, int width, int height);
int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, uint8_t* dst, int dstStride, int width, int height);

// Blends a small background plane, enlarged bilinearly through the tables, into dst through
// alpha: dst = round((dst * alpha + enlarged * (255 - alpha)) / 255), the enlargement in
// fixed point (1/128 horizontally, a rounded 1/32768 fraction vertically). The _C version is
// the reference; the other keeps two resampled rows in `scratch`, and resamples the small
// plane only where some pixel of the rows that use it is not opaque.
int BlendUpsampledPlane_C(const uint8_t* background, int backgroundStride,
                          const ResampleTable& columns, const ResampleTable& rows,
                          const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
                          int width, int height);
int BlendUpsampledPlane(const uint8_t* background, int backgroundStride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride,
                        int width, int height, std::vector<int16_t>* scratch);
// The scratch BlendUpsampledPlane takes for `width` pixels and these rows, so that it may be
// sized once.
size_t BlendUpsampledScratchSize(int width, const ResampleTable& rows);

}  // namespace effects
