// The background-blur stage: the frame's background pixels, weighted by how surely they are
// background, summed on a grid reduced by halvings, blurred there with three box passes,
// normalised and blended back through the person mask. While the picture holds or pans, the
// blurred background of a frame may stand for the next one's, moved with the pan.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/planes/blur_planes.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"

namespace effects {

// The picture's translation since the frame before, in frame pixels (current(x, y) shows what
// was at (x - dx, y - dy)), when it was measured.
struct FrameShift {
  bool measured = false;
  float dx = 0.0f;
  float dy = 0.0f;
};

class BackgroundBlur {
 public:
  // Sized for a frame; `strength` (kMinBlurStrength to kMaxBlurStrength) sets the Gaussian
  // sigma to strength / kBlurStrengthPerSigma of the frame height. The next frame's blurred
  // background is made afresh.
  void Configure(int width, int height, int strength);
  // The blurred background is made afresh at most `frames` (1 to 8; 1: every frame) apart.
  void SetRefreshInterval(int frames);
  // The next frame's blurred background is made afresh: the frame before was not blurred, or
  // what comes before the blur changed.
  void Forget() { kept_ = false; }
  // Blurs the background of a frame of the configured size in place; `shift` is the picture's
  // motion since the frame before. `maskChunks` and `chromaChunks` tell the masks' chunks that
  // are 0 or 255 throughout where known (null: nowhere; see MaskChunkKind).
  void Apply(const I420Planes& frame, const uint8_t* mask, const uint8_t* chromaMask,
             const uint8_t* maskChunks, const uint8_t* chromaChunks, const FrameShift& shift = {});
  // Whether the last Apply made the blurred background afresh.
  bool refreshed() const { return refreshed_; }

 private:
  // Whether the blurred background kept from an earlier frame may stand for this one's, moved
  // by (shiftX_, shiftY_) frame pixels.
  bool KeptStillFits(const I420Planes& frame, const uint8_t* mask);
  // The frame's luma and background weight at each grid cell's centre, for telling whether a
  // later frame may use its blurred background.
  void KeepSamples(const I420Planes& frame, const uint8_t* mask);
  // The frame pixel at the centre of the grid's `cell`th column or row, on a side of `size`.
  int CellCentre(int cell, int size) const {
    const int centre = cell * cellPixels_ + cellPixels_ / 2;
    return centre < size ? centre : size - 1;
  }

  int width_ = 0;
  int height_ = 0;
  int chromaWidth_ = 0;
  int chromaHeight_ = 0;
  int halvings_ = 0;    // of the chroma-resolution grid, each by 2 in both directions
  int cellPixels_ = 0;  // a grid cell's side in frame pixels
  WeightScratch weightScratch_;
  WeightedSumGrid sums_;
  WeightedGrid grid_;
  int radii_[3] = {0, 0, 0};
  BoxBlurScratch blurScratch_;
  std::vector<uint8_t> blurred_;  // Y, U, V at the grid's size
  std::vector<uint8_t> moved_;    // the same moved by the pan since it was made
  ResampleTable columns_;
  ResampleTable rows_;
  ResampleTable chromaColumns_;
  ResampleTable chromaRows_;
  std::vector<int16_t> blendScratch_;
  // What the blurred background was made from.
  int refreshInterval_ = 2;
  bool kept_ = false;
  bool refreshed_ = false;
  int framesSinceRefresh_ = 0;
  float shiftX_ = 0.0f;  // the picture's motion since then, in frame pixels
  float shiftY_ = 0.0f;
  std::vector<uint8_t> lumaSamples_;
  std::vector<uint16_t> weightSamples_;
  int sampleStep_ = 1;  // in cells, across and down
  int samplesWide_ = 0;
  int samplesHigh_ = 0;
  int changeRadius_ = 1;                 // in samples
  std::vector<float> weightChange_;      // each sample's change of weighted picture
  std::vector<float> weightChangeRows_;  // the same summed along rows
  std::vector<float> columnSums_;
};

}  // namespace effects
