/*
 * Turns model-size probabilities into a frame-size byte mask in two stages. Apply first fits two
 * coefficients per model cell, then expands them against the frame's luma into the region, clears
 * the rest and records which chunks are uniform. The chroma mask is derived from that result on
 * demand, guarded by a flag that Apply resets. Configure has to come first, because it sizes the
 * buffers and builds the tables, which Apply rebuilds when the region changes.
 */
#include "effects/person_mask/mask_upsampler.h"

#include <libyuv/planar_functions.h>

#include <cstddef>
#include <cstring>

#include "effects/planes/blend.h"

namespace effects {
namespace {

// Zeroes a mask outside a rectangle.
void ClearOutside(uint8_t* mask, int stride, int width, int height, const CropRegion& region) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask + static_cast<ptrdiff_t>(y) * stride;
    if (y < region.top || y >= region.top + region.height) {
      std::memset(row, 0, width);
      continue;
    }
    // The region must lie within the mask, since a negative count would become a huge size_t. With
    // width 641, left 100 and region width 320, this clears columns 0 to 99 and then the 221
    // columns from 420 on.
    std::memset(row, 0, region.left);
    const int right = region.left + region.width;
    std::memset(row + right, 0, width - right);
  }
}

}  // namespace

void MaskUpsampler::Configure(int width, int height, int modelWidth, int modelHeight) {
  width_ = width;
  height_ = height;
  modelWidth_ = modelWidth;
  modelHeight_ = modelHeight;
  const size_t cells = static_cast<size_t>(modelWidth) * modelHeight;
  const size_t pixels = static_cast<size_t>(width) * height;
  guidedScratch_.Resize(modelWidth, modelHeight);
  coefficientA_.assign(cells, 0.0f);
  coefficientB_.assign(cells, 0.0f);
  BuildTables(CropRegion{0, 0, width, height});
  expandScratch_.Resize(width);
  mask_.assign(pixels, 0);
  keptMask_.assign(pixels, 0);
  chromaMask_.assign(static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height), 0);
  chromaMaskCurrent_ = false;
  maskChunks_.assign(static_cast<size_t>(MaskChunksOf(width)) * height, kMaskChunkUnknown);
  chromaChunks_.assign(static_cast<size_t>(MaskChunksOf(ChromaWidth(width))) * ChromaHeight(height),
                       kMaskChunkUnknown);
  chunksCurrent_ = false;
}

// Only the region's size enters the tables; its position is applied through pointer offsets in
// Apply.
void MaskUpsampler::BuildTables(const CropRegion& region) {
  columns_.Build(modelWidth_, region.width);
  rows_.Build(modelHeight_, region.height);
  region_ = region;
}

int MaskUpsampler::Apply(const I420Planes& frame, const CropRegion& region, const I420Planes& model,
                         const float* probability, const CropRegion* keep) {
  // Both flags drop before anything can fail, so after a -1 no stale chunk kinds are handed out.
  chromaMaskCurrent_ = false;
  chunksCurrent_ = false;
  if (GuidedMaskCoefficients(model.y, model.strideY, probability, modelWidth_, coefficientA_.data(),
                             modelWidth_, coefficientB_.data(), modelWidth_, modelWidth_,
                             modelHeight_, guided_, &guidedScratch_) != 0) {
    return -1;
  }
  if (region != region_) BuildTables(region);
  uint8_t* kept =
      keep ? mask_.data() + static_cast<size_t>(keep->top) * width_ + keep->left : nullptr;
  if (keep) {
    // The kept part is saved before the expansion and the clearing, either of which may overwrite
    // it. It is packed at its own width, so the frame-size buffer holds any part that lies inside
    // the frame.
    libyuv::CopyPlane(kept, width_, keptMask_.data(), keep->width, keep->width, keep->height);
  }
  // The mask inside the region, background outside it, and which of its chunks are 0 or 255
  // throughout; where a kept part is put back, none is told.
  const I420Planes inside = PlanesInside(frame, region);
  // In a frame 641 wide, a region at left 100, top 50 starts at byte 50 * 641 + 100 = 32150.
  uint8_t* regionMask = mask_.data() + static_cast<size_t>(region.top) * width_ + region.left;
  const int chunks = MaskChunksOf(width_);
  MaskChunkRows chunkRows;
  // Kinds are laid out by whole frame rows, so only the region's top moves this pointer; its left
  // edge is passed separately.
  chunkRows.kinds = maskChunks_.data() + static_cast<size_t>(region.top) * chunks;
  chunkRows.left = region.left;
  chunkRows.frameWidth = width_;
  const int expanded =
      keep
          ? ExpandMaskCoefficients(inside.y, inside.strideY, coefficientA_.data(),
                                   coefficientB_.data(), modelWidth_, columns_, rows_, regionMask,
                                   width_, region.width, region.height, &expandScratch_)
          : ExpandMaskCoefficients(inside.y, inside.strideY, coefficientA_.data(),
                                   coefficientB_.data(), modelWidth_, columns_, rows_, regionMask,
                                   width_, chunkRows, region.width, region.height, &expandScratch_);
  if (expanded != 0) return -1;
  if (region.width != width_ || region.height != height_) {
    ClearOutside(mask_.data(), width_, width_, height_, region);
  }
  if (!keep) {
    // Rows above and below the region are background throughout.
    std::memset(maskChunks_.data(), kMaskChunkClear, static_cast<size_t>(region.top) * chunks);
    const size_t below = static_cast<size_t>(region.top + region.height) * chunks;
    std::memset(maskChunks_.data() + below, kMaskChunkClear, maskChunks_.size() - below);
    // The chroma kinds are derived from the luma kinds, so the rows above and below the region
    // must be filled in first.
    ChromaMaskChunks(maskChunks_.data(), width_, height_, chromaChunks_.data());
    chunksCurrent_ = true;
  }
  if (keep) {
    // This comes after ClearOutside because the kept part may reach outside the region.
    libyuv::CopyPlane(keptMask_.data(), keep->width, kept, width_, keep->width, keep->height);
  }
  return 0;
}

// Repeated calls between two Apply calls reuse the same result. The pointer leads into a member
// buffer that the next recomputation overwrites.
const uint8_t* MaskUpsampler::ChromaMask() {
  if (!chromaMaskCurrent_) {
    DownsampleMask2x2(mask_.data(), width_, width_, height_, chromaMask_.data(),
                      ChromaWidth(width_));
    chromaMaskCurrent_ = true;
  }
  return chromaMask_.data();
}

}  // namespace effects
