// Small unsure person regions apart from the person (a mug, a lamp, a cat) faded out of the
// probabilities, each cell's fading carried from frame to frame so that a region near the
// limits does not blink.
#pragma once

#include <vector>

#include "effects/person_crop.h"
#include "effects/planes/person_regions.h"

namespace effects {

class SpeckFade {
 public:
  // For a model of width x height cells. Throws std::bad_alloc without memory for the buffers.
  void Configure(int width, int height);
  // Fades the detached specks of `probability` (cells over `region`) into cleaned(). With
  // `carryOver` the fading of the frames before goes on, moved to the region when it is
  // another; without, it starts afresh. 0, or -1 on bad arguments.
  int Apply(const float* probability, const CropRegion& region, bool carryOver);
  // The same decided for this frame alone, the carried fading left as it is: for a look at
  // other cells than the history's.
  int ApplyOnce(const float* probability);
  // width x height probabilities of the last Apply or ApplyOnce.
  const float* cleaned() const { return cleaned_.data(); }

 private:
  int width_ = 0;
  int height_ = 0;
  CropRegion region_;        // the region `fade_` covers
  std::vector<float> fade_;  // each cell's fading factor of the last frame
  std::vector<float> movedFade_;
  std::vector<float> cleaned_;
  RegionScratch scratch_;
};

}  // namespace effects
