// Blends of a background into the frame's planes through the person mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/planes/resample.h"

namespace effects {

// What a blend through a mask does with a chunk of kMaskChunk pixels of a row: nothing where
// the mask is 255 throughout (opaque), the background's value where it is 0 throughout
// (clear), the blend otherwise (mixed). A mask's maker that knows some chunks' kinds passes
// them, a row of MaskChunksOf(width) a mask row, kMaskChunkUnknown where the mask is to be read.
constexpr int kMaskChunk = 32;
enum MaskChunkKind : uint8_t {
  kMaskChunkOpaque,
  kMaskChunkClear,
  kMaskChunkMixed,
  kMaskChunkUnknown
};
inline int MaskChunksOf(int width) { return (width + kMaskChunk - 1) / kMaskChunk; }

// Chunk kinds of the mask at chroma resolution (2x2 means, ChromaWidth x ChromaHeight) from
// those of the width x height mask: known where the four pixels of every block are.
void ChromaMaskChunks(const uint8_t* kinds, int width, int height, uint8_t* chromaKinds);

// dst = round((dst * alpha + background * (255 - alpha)) / 255): the frame's plane in dst,
// the person where alpha is 255. The _C version is the reference.
int BlendPlaneByMask_C(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                       int alphaStride, uint8_t* dst, int dstStride, int width, int height);
int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, uint8_t* dst, int dstStride, int width, int height);
// The same with the kinds of alpha's chunks where known (null: none is).
int BlendPlaneByMask(const uint8_t* background, int backgroundStride, const uint8_t* alpha,
                     int alphaStride, const uint8_t* alphaChunks, uint8_t* dst, int dstStride,
                     int width, int height);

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
// The same with the kinds of alpha's chunks where known (null: none is).
int BlendUpsampledPlane(const uint8_t* background, int backgroundStride,
                        const ResampleTable& columns, const ResampleTable& rows,
                        const uint8_t* alpha, int alphaStride, const uint8_t* alphaChunks,
                        uint8_t* dst, int dstStride, int width, int height,
                        std::vector<int16_t>* scratch);
// The scratch BlendUpsampledPlane takes for `width` pixels and these rows, so that it may be
// sized once.
size_t BlendUpsampledScratchSize(int width, const ResampleTable& rows);

}  // namespace effects
