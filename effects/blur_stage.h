// The background-blur stage: the frame's background pixels, weighted by how surely they are
// background, summed on a grid reduced by halvings, blurred there with three box passes,
// normalised and blended back through the person mask.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/planes/blur_planes.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"

namespace effects {

class BackgroundBlur {
 public:
  // Sized for a frame; `strength` (kMinBlurStrength to kMaxBlurStrength) sets the Gaussian
  // sigma to strength / kBlurStrengthPerSigma of the frame height.
  void Configure(int width, int height, int strength);
  // Blurs the background of a frame of the configured size in place.
  // `maskChunks` and `chromaChunks` tell the masks' chunks that are 0 or 255 throughout where
  // known (null: nowhere; see MaskChunkKind).
  void Apply(const I420Planes& frame, const uint8_t* mask, const uint8_t* chromaMask,
             const uint8_t* maskChunks, const uint8_t* chromaChunks);

 private:
  int width_ = 0;
  int height_ = 0;
  int chromaWidth_ = 0;
  int chromaHeight_ = 0;
  int halvings_ = 0;  // of the chroma-resolution grid, each by 2 in both directions
  WeightScratch weightScratch_;
  WeightedSumGrid sums_;
  WeightedGrid grid_;
  int radii_[3] = {0, 0, 0};
  BoxBlurScratch blurScratch_;
  std::vector<uint8_t> blurred_;  // Y, U, V at the grid's size
  ResampleTable columns_;
  ResampleTable rows_;
  ResampleTable chromaColumns_;
  ResampleTable chromaRows_;
  std::vector<int16_t> blendScratch_;
};

}  // namespace effects
