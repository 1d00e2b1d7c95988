#include "effects/person_mask/mask_upsampler.h"

#include <libyuv/planar_functions.h>

#include <cstddef>
#include <cstring>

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
    std::memset(row, 0, region.left);
    const int right = region.left + region.width;
    std::memset(row + right, 0, width - right);
  }
}

}  // namespace

void MaskUpsampler::Configure(int width, int height, int model_width, int model_height) {
  width_ = width;
  height_ = height;
  model_width_ = model_width;
  model_height_ = model_height;
  const size_t cells = static_cast<size_t>(model_width) * model_height;
  const size_t pixels = static_cast<size_t>(width) * height;
  guided_scratch_.Resize(model_width, model_height);
  coefficient_a_.assign(cells, 0.0f);
  coefficient_b_.assign(cells, 0.0f);
  BuildTables(CropRegion{0, 0, width, height});
  expand_scratch_.Resize(width);
  mask_.assign(pixels, 0);
  kept_mask_.assign(pixels, 0);
  chroma_mask_.assign(static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height), 0);
  chroma_mask_current_ = false;
}

void MaskUpsampler::BuildTables(const CropRegion& region) {
  columns_.Build(model_width_, region.width);
  rows_.Build(model_height_, region.height);
  region_ = region;
}

int MaskUpsampler::Apply(const I420Planes& frame, const CropRegion& region, const I420Planes& model,
                         const float* probability, const CropRegion* keep) {
  chroma_mask_current_ = false;
  if (GuidedMaskCoefficients(model.y, model.stride_y, probability, model_width_,
                             coefficient_a_.data(), model_width_, coefficient_b_.data(),
                             model_width_, model_width_, model_height_, guided_,
                             &guided_scratch_) != 0) {
    return -1;
  }
  if (region != region_) BuildTables(region);
  uint8_t* kept =
      keep ? mask_.data() + static_cast<size_t>(keep->top) * width_ + keep->left : nullptr;
  if (keep) {
    libyuv::CopyPlane(kept, width_, kept_mask_.data(), keep->width, keep->width, keep->height);
  }
  // The mask inside the region, background outside it.
  const I420Planes inside = PlanesInside(frame, region);
  uint8_t* region_mask = mask_.data() + static_cast<size_t>(region.top) * width_ + region.left;
  if (ExpandMaskCoefficients(inside.y, inside.stride_y, coefficient_a_.data(),
                             coefficient_b_.data(), model_width_, columns_, rows_, region_mask,
                             width_, region.width, region.height, &expand_scratch_) != 0) {
    return -1;
  }
  if (region.width != width_ || region.height != height_) {
    ClearOutside(mask_.data(), width_, width_, height_, region);
  }
  if (keep) {
    libyuv::CopyPlane(kept_mask_.data(), keep->width, kept, width_, keep->width, keep->height);
  }
  return 0;
}

const uint8_t* MaskUpsampler::ChromaMask() {
  if (!chroma_mask_current_) {
    DownsampleMask2x2(mask_.data(), width_, width_, height_, chroma_mask_.data(),
                      ChromaWidth(width_));
    chroma_mask_current_ = true;
  }
  return chroma_mask_.data();
}

}  // namespace effects
