#include "effects/person_mask/mask_history.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "effects/person_mask/still_cells.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/motion_planes.h"

namespace effects {
namespace {

// Previous mask's weight at full uncertainty where the picture is still. Higher than the 0.7
// that suits smoothing everywhere, since moving parts are let go (by the motion gate): on a
// still noisy clip it halves the flicker left at 0.7.
constexpr float kTemporalRatio = 0.85f;
// The history follows the picture's own translation (a pan) once it reaches this share of a
// cell a frame; below it, moving the history would only blur it.
constexpr float kFollowShift = 0.05f;
// Against the moved luma a still cell differs by about a level more: moving by a fraction of
// a cell blends neighbours and softens the texture. On a slow pan of a noisy portrait these
// keep the flicker below what smoothing without the motion gate left, and the lag below the
// gate's alone.
constexpr float kMovedStillLevels = 3.0f;
constexpr float kMovedMovingLevels = 7.0f;
// Cells the pan does not explain that a pan alone is still taken for: on a noisy panned
// portrait about a tenth of a percent of the picture is left, at the edges of texture finer
// than a cell; a waved hand or a person walking in leaves several times more.
constexpr double kPanOnlyChangedShare = 0.003;

}  // namespace

void MaskHistory::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  const size_t cells = static_cast<size_t>(width) * height;
  smoothed_.assign(cells, 0.0f);
  moved_smoothed_.assign(cells, 0.0f);
  previous_luma_.assign(cells, 0);
  moved_luma_.assign(cells, 0);
  started_ = false;
  region_ = CropRegion{};
  next_region_ = CropRegion{};
  fresh_ = true;
  moved_ = false;
  measured_ = false;
  shift_x_ = 0.0f;
  shift_y_ = 0.0f;
}

int MaskHistory::Follow(const I420Planes& model, const CropRegion& region) {
  next_region_ = region;
  fresh_ = !started_ || region != region_;
  moved_ = false;
  measured_ = false;
  shift_x_ = 0.0f;
  shift_y_ = 0.0f;
  if (fresh_) return 0;
  // A pan moves the history with the picture; what moves on its own is then let go by the
  // motion gate against the moved luma.
  float dx = 0.0f;
  float dy = 0.0f;
  if (EstimateShift(previous_luma_.data(), width_, model.y, model.stride_y, width_, height_, &dx,
                    &dy) != 0) {
    return -1;
  }
  measured_ = true;
  shift_x_ = dx;
  shift_y_ = dy;
  if (std::fabs(dx) < kFollowShift && std::fabs(dy) < kFollowShift) return 0;
  if (ShiftPlane(smoothed_.data(), width_, moved_smoothed_.data(), width_, width_, height_, dx,
                 dy) != 0) {
    return -1;
  }
  smoothed_.swap(moved_smoothed_);
  if (ShiftPlane(previous_luma_.data(), width_, moved_luma_.data(), width_, width_, height_, dx,
                 dy) != 0) {
    return -1;
  }
  moved_ = true;
  return 0;
}

int MaskHistory::Apply(const I420Planes& model, const float* probability) {
  if (fresh_) {
    // A first frame, or the model now looks at another region: nothing to smooth against.
    std::copy(probability, probability + smoothed_.size(), smoothed_.begin());
  } else if (SmoothMaskTemporalWithMotion(probability, width_, model.y, model.stride_y,
                                          moved_ ? moved_luma_.data() : previous_luma_.data(),
                                          width_, smoothed_.data(), width_, width_, height_,
                                          kTemporalRatio, moved_ ? kMovedStillLevels : kStillLevels,
                                          moved_ ? kMovedMovingLevels : kMovingLevels) != 0) {
    return -1;
  }
  KeepLuma(model);
  return 0;
}

bool MaskHistory::PanOnly(const I420Planes& model) const {
  if (!moved_) return false;
  // What the pan brought in along the sides was not there to compare with.
  const int border =
      static_cast<int>(std::ceil(std::max(std::fabs(shift_x_), std::fabs(shift_y_)))) + 1;
  const int changed =
      CountUnexplainedCells(previous_luma_.data(), width_, model.y, model.stride_y, width_, height_,
                            shift_x_, shift_y_, border, kMovedMovingLevels);
  return changed >= 0 && changed <= kPanOnlyChangedShare * static_cast<double>(width_) * height_;
}

void MaskHistory::Hold(const I420Planes& model) { KeepLuma(model); }

void MaskHistory::KeepLuma(const I420Planes& model) {
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = model.y + static_cast<ptrdiff_t>(y) * model.stride_y;
    std::copy(row, row + width_, previous_luma_.begin() + static_cast<ptrdiff_t>(y) * width_);
  }
  started_ = true;
  region_ = next_region_;
}

}  // namespace effects
