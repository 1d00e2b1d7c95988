// The body model on a person's region of a frame, its mask brought back to the frame and fused
// with a selfie model's: for measuring whether it finds the limbs and feet the selfie model
// misses, and at what cost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"
#include "effects/testing/scenes.h"

namespace bench {

// A square region of the frame, in frame pixels; it may reach past the frame's edges.
struct BodyRegion {
  double centreX = 0, centreY = 0, side = 0;
  // The person of the mask it was found in stands tall (at least 1.6 times as high as wide)
  // and is cut by neither the top nor the bottom of the frame.
  bool fullLength = false;
  bool empty() const { return side <= 0; }
};

// How the body model's mask and the selfie mask make one.
enum class BodyFusion {
  kMaxWhereSure,  // the body model adds person where it is sure (> 0.5), never takes it away
  kMean,          // the mean of both inside the region
  // The same, only when the region's person is seen at full length.
  kMaxWhereSureAtFullLength,
  kMeanAtFullLength,
};
inline constexpr BodyFusion kBodyFusions[] = {BodyFusion::kMaxWhereSure, BodyFusion::kMean,
                                              BodyFusion::kMaxWhereSureAtFullLength,
                                              BodyFusion::kMeanAtFullLength};
inline constexpr const char* kBodyFusionNames[] = {"max", "mean", "max at full", "mean at full"};

class BodyMask {
 public:
  bool Load(std::string* error);
  // The square around the person of `alpha` (> 0.5), grown by `margin` as a pose region is
  // grown around the person found; empty when `alpha` has no person.
  static BodyRegion RegionOf(const std::vector<float>& alpha, int width, int height,
                             double margin = 1.25);
  // The body model's mask of `region` of `frame`, at the frame's size: 0 outside the region.
  // Empty on failure.
  std::vector<float> Mask(const effects::testing::Frame& frame, const BodyRegion& region);
  static std::vector<float> Fuse(const std::vector<float>& selfie, const std::vector<float>& body,
                                 const effects::testing::Frame& frame, const BodyRegion& region,
                                 BodyFusion fusion);

 private:
  std::unique_ptr<effects::segmentation::Segmenter> model_;
  std::vector<uint8_t> picture_;  // the region at the model's size, I420
};

}  // namespace bench
