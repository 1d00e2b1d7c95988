#include "effects/blur_stage.h"

#include <algorithm>

#include "effects/library.h"
#include "effects/planes/blend.h"

namespace effects {
namespace {

// Blur on the reduced grid wants at least this sigma in cells to stay smooth when enlarged.
constexpr float kMinimumGridSigma = 2.5f;
constexpr int kMaxBlurLevels = 4;

}  // namespace

void BackgroundBlur::Configure(int width, int height, int strength) {
  width_ = width;
  height_ = height;
  chromaWidth_ = ChromaWidth(width);
  chromaHeight_ = ChromaHeight(height);
  // Blur sigma in frame pixels, then the number of halvings that keeps it above the minimum.
  const float sigma = std::max(1.0f, height * strength / kBlurStrengthPerSigma);
  int levels = 1;
  while (levels < kMaxBlurLevels && sigma / static_cast<float>(2 << levels) >= kMinimumGridSigma) {
    ++levels;
  }
  halvings_ = levels - 1;
  const int group = 1 << halvings_;
  const int gridWidth = (chromaWidth_ + group - 1) / group;
  const int gridHeight = (chromaHeight_ + group - 1) / group;
  weightScratch_.Resize(chromaWidth_);
  sums_.Resize(gridWidth, gridHeight);
  grid_.Resize(gridWidth, gridHeight);
  GaussianBoxRadii(sigma / static_cast<float>(1 << levels), radii_);
  blurScratch_.Resize(gridWidth, gridHeight);
  blurred_.assign(static_cast<size_t>(gridWidth) * gridHeight * 3, 0);
  columns_.Build(gridWidth, width);
  rows_.Build(gridHeight, height);
  chromaColumns_.Build(gridWidth, chromaWidth_);
  chromaRows_.Build(gridHeight, chromaHeight_);
  blendScratch_.assign(std::max(BlendUpsampledScratchSize(width, rows_),
                                BlendUpsampledScratchSize(chromaWidth_, chromaRows_)),
                       0);
}

void BackgroundBlur::Apply(const I420Planes& frame, const uint8_t* mask, const uint8_t* chromaMask,
                           const uint8_t* maskChunks, const uint8_t* chromaChunks) {
  WeightBackgroundGridI420(frame.y, frame.strideY, frame.u, frame.strideUv, frame.v, frame.strideUv,
                           mask, width_, frame.width, frame.height, halvings_, sums_.planes(),
                           &weightScratch_);
  const int gridWidth = grid_.width();
  const int gridHeight = grid_.height();
  WeightedSumsToPlanes(sums_.planes(), gridWidth, gridHeight, grid_.planes());
  BoxBlurWeightedPlanes(grid_.planes(), gridWidth, gridHeight, radii_, &blurScratch_);
  const size_t plane = static_cast<size_t>(gridWidth) * gridHeight;
  uint8_t* y = blurred_.data();
  NormalizeWeightedPlanes(grid_.planes(), gridWidth, gridHeight, y, gridWidth, y + plane, gridWidth,
                          y + 2 * plane, gridWidth);
  BlendUpsampledPlane(y, gridWidth, columns_, rows_, mask, width_, maskChunks, frame.y,
                      frame.strideY, width_, height_, &blendScratch_);
  BlendUpsampledPlane(y + plane, gridWidth, chromaColumns_, chromaRows_, chromaMask, chromaWidth_,
                      chromaChunks, frame.u, frame.strideUv, chromaWidth_, chromaHeight_,
                      &blendScratch_);
  BlendUpsampledPlane(y + 2 * plane, gridWidth, chromaColumns_, chromaRows_, chromaMask,
                      chromaWidth_, chromaChunks, frame.v, frame.strideUv, chromaWidth_,
                      chromaHeight_, &blendScratch_);
}

}  // namespace effects
