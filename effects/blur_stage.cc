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
  chroma_width_ = ChromaWidth(width);
  chroma_height_ = ChromaHeight(height);
  // Blur sigma in frame pixels, then the number of halvings that keeps it above the minimum.
  const float sigma = std::max(1.0f, height * strength / kBlurStrengthPerSigma);
  int levels = 1;
  while (levels < kMaxBlurLevels && sigma / static_cast<float>(2 << levels) >= kMinimumGridSigma) {
    ++levels;
  }
  halvings_ = levels - 1;
  const int group = 1 << halvings_;
  const int grid_width = (chroma_width_ + group - 1) / group;
  const int grid_height = (chroma_height_ + group - 1) / group;
  weight_scratch_.Resize(chroma_width_);
  sums_.Resize(grid_width, grid_height);
  grid_.Resize(grid_width, grid_height);
  GaussianBoxRadii(sigma / static_cast<float>(1 << levels), radii_);
  blur_scratch_.Resize(grid_width, grid_height);
  blurred_.assign(static_cast<size_t>(grid_width) * grid_height * 3, 0);
  columns_.Build(grid_width, width);
  rows_.Build(grid_height, height);
  chroma_columns_.Build(grid_width, chroma_width_);
  chroma_rows_.Build(grid_height, chroma_height_);
  blend_scratch_.assign(static_cast<size_t>(width) * 3, 0);
}

void BackgroundBlur::Apply(const I420Planes& frame, const uint8_t* mask,
                           const uint8_t* chroma_mask) {
  WeightBackgroundGridI420(frame.y, frame.stride_y, frame.u, frame.stride_uv, frame.v,
                           frame.stride_uv, mask, width_, frame.width, frame.height, halvings_,
                           sums_.planes(), &weight_scratch_);
  const int grid_width = grid_.width();
  const int grid_height = grid_.height();
  WeightedSumsToPlanes(sums_.planes(), grid_width, grid_height, grid_.planes());
  BoxBlurWeightedPlanes(grid_.planes(), grid_width, grid_height, radii_, &blur_scratch_);
  const size_t plane = static_cast<size_t>(grid_width) * grid_height;
  uint8_t* y = blurred_.data();
  NormalizeWeightedPlanes(grid_.planes(), grid_width, grid_height, y, grid_width, y + plane,
                          grid_width, y + 2 * plane, grid_width);
  BlendUpsampledPlane(y, grid_width, columns_, rows_, mask, width_, frame.y, frame.stride_y, width_,
                      height_, &blend_scratch_);
  BlendUpsampledPlane(y + plane, grid_width, chroma_columns_, chroma_rows_, chroma_mask,
                      chroma_width_, frame.u, frame.stride_uv, chroma_width_, chroma_height_,
                      &blend_scratch_);
  BlendUpsampledPlane(y + 2 * plane, grid_width, chroma_columns_, chroma_rows_, chroma_mask,
                      chroma_width_, frame.v, frame.stride_uv, chroma_width_, chroma_height_,
                      &blend_scratch_);
}

}  // namespace effects
