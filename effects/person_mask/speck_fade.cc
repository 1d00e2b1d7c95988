#include "effects/person_mask/speck_fade.h"

#include <algorithm>
#include <cstddef>

namespace effects {

void SpeckFade::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  const size_t cells = static_cast<size_t>(width) * height;
  fade_.assign(cells, 1.0f);
  movedFade_.assign(cells, 1.0f);
  cleaned_.assign(cells, 0.0f);
  scratch_.Resize(width, height);
  region_ = CropRegion{};
}

int SpeckFade::Apply(const float* probability, const CropRegion& region, bool carryOver) {
  if (!carryOver) {
    std::fill(fade_.begin(), fade_.end(), 1.0f);
  } else if (region != region_) {
    // The fading carried over to the region the model now looks at.
    if (RemapProbabilities(fade_.data(), width_, region_, movedFade_.data(), width_, region, width_,
                           height_, 1.0f) != 0) {
      return -1;
    }
    fade_.swap(movedFade_);
  }
  region_ = region;
  // The caller's history keeps the specks, so that one that becomes sure comes back.
  return FadeDetachedRegions(probability, width_, cleaned_.data(), width_, fade_.data(), width_,
                             width_, height_, &scratch_);
}

int SpeckFade::ApplyOnce(const float* probability) {
  return FadeDetachedRegions(probability, width_, cleaned_.data(), width_, nullptr, width_, width_,
                             height_, &scratch_);
}

}  // namespace effects
