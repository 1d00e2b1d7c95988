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
// Each cell may stray beyond the range of the cells it came from by this share of the range
// too: moving texture finer than a cell by a fraction of one leaves errors that grow with its
// contrast, and low light's gain on a dim room doubles them.
constexpr float kPanOnlyRangeShare = 0.3f;
// Of those, the cells with at least this many unexplained among their eight neighbours count:
// what moves on its own moves as a whole, where the pan's stray cells lie apart.
constexpr int kPanOnlyNeighbours = 2;
// Counted cells that a pan alone is still taken for. On noisy panned portraits, bright ones and
// dark ones brightened by low light, at most 0.08% of the picture is left, and on most frames
// none (without the share and the neighbours, 0.3% was let through and every frame of the dark
// pan failed); a waved hand or a person walking in leaves several times more, but for the
// frames where the hand turns.
constexpr double kPanOnlyChangedShare = 0.001;
// The translations of the picture's left and right halves, and of its top and bottom halves,
// agree within this many cells on a pan (within 0.03 on those portraits); a zoom of 0.5% a frame
// parts them by 0.38 or more, which the cells alone may not show.
constexpr float kPanOnlyHalvesAgree = 0.15f;
// A cell of a still picture that changed by more than this many levels since the last frame
// moves (as in the smoothing's motion gate); as many cells as a pan leaves unexplained may. On a
// still noisy 1080p portrait, a dark one brightened by low light too, at most one cell a frame
// changed by that much; a person starting to walk changed a few hundred.
constexpr int kStillChangedLevels = 6;

}  // namespace

void MaskHistory::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  const size_t cells = static_cast<size_t>(width) * height;
  smoothed_.assign(cells, 0.0f);
  movedSmoothed_.assign(cells, 0.0f);
  previousLuma_.assign(cells, 0);
  movedLuma_.assign(cells, 0);
  marks_.assign(cells, 0);
  started_ = false;
  region_ = CropRegion{};
  nextRegion_ = CropRegion{};
  fresh_ = true;
  moved_ = false;
  measured_ = false;
  shiftX_ = 0.0f;
  shiftY_ = 0.0f;
}

int MaskHistory::Follow(const I420Planes& model, const CropRegion& region) {
  nextRegion_ = region;
  fresh_ = !started_ || region != region_;
  moved_ = false;
  measured_ = false;
  shiftX_ = 0.0f;
  shiftY_ = 0.0f;
  if (fresh_) return 0;
  // A pan moves the history with the picture; what moves on its own is then let go by the
  // motion gate against the moved luma.
  float dx = 0.0f;
  float dy = 0.0f;
  if (EstimateShift(previousLuma_.data(), width_, model.y, model.strideY, width_, height_, &dx,
                    &dy) != 0) {
    return -1;
  }
  measured_ = true;
  shiftX_ = dx;
  shiftY_ = dy;
  if (std::fabs(dx) < kFollowShift && std::fabs(dy) < kFollowShift) return 0;
  if (ShiftPlane(smoothed_.data(), width_, movedSmoothed_.data(), width_, width_, height_, dx,
                 dy) != 0) {
    return -1;
  }
  smoothed_.swap(movedSmoothed_);
  if (ShiftPlane(previousLuma_.data(), width_, movedLuma_.data(), width_, width_, height_, dx,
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
  } else if (SmoothMaskTemporalWithMotion(probability, width_, model.y, model.strideY,
                                          moved_ ? movedLuma_.data() : previousLuma_.data(), width_,
                                          smoothed_.data(), width_, width_, height_, kTemporalRatio,
                                          moved_ ? kMovedStillLevels : kStillLevels,
                                          moved_ ? kMovedMovingLevels : kMovingLevels) != 0) {
    return -1;
  }
  KeepLuma(model);
  return 0;
}

bool MaskHistory::PanOnly(const I420Planes& model) {
  if (!moved_) return false;
  // What the pan brought in along the sides was not there to compare with.
  const int border =
      static_cast<int>(std::ceil(std::max(std::fabs(shiftX_), std::fabs(shiftY_)))) + 1;
  if (CountUnexplainedCells(previousLuma_.data(), width_, model.y, model.strideY, width_, height_,
                            shiftX_, shiftY_, border, kMovedMovingLevels, kPanOnlyRangeShare,
                            marks_.data(), width_) < 0) {
    return false;
  }
  const int changed =
      CountClusteredCells(marks_.data(), width_, width_, height_, kPanOnlyNeighbours);
  if (changed < 0 || changed > kPanOnlyChangedShare * static_cast<double>(width_) * height_) {
    return false;
  }
  return HalvesAgree(model);
}

bool MaskHistory::HalvesAgree(const I420Planes& model) const {
  float shifts[4][2];
  if (EstimateHalfShifts(previousLuma_.data(), width_, model.y, model.strideY, width_, height_,
                         shiftX_, shiftY_, shifts) != 0) {
    return false;
  }
  // A half too flat to tell (NAN) disagrees too: the model runs.
  for (int axis = 0; axis < 2; ++axis) {
    if (!(std::fabs(shifts[0][axis] - shifts[1][axis]) <= kPanOnlyHalvesAgree) ||
        !(std::fabs(shifts[2][axis] - shifts[3][axis]) <= kPanOnlyHalvesAgree)) {
      return false;
    }
  }
  return true;
}

bool MaskHistory::StillOnly(const I420Planes& model) const {
  if (!measured_ || moved_) return false;
  const int changed = CountChangedCells(previousLuma_.data(), width_, model.y, model.strideY,
                                        width_, height_, kStillChangedLevels);
  return changed >= 0 && changed <= kPanOnlyChangedShare * static_cast<double>(width_) * height_;
}

void MaskHistory::Hold(const I420Planes& model) { KeepLuma(model); }

void MaskHistory::KeepLuma(const I420Planes& model) {
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = model.y + static_cast<ptrdiff_t>(y) * model.strideY;
    std::copy(row, row + width_, previousLuma_.begin() + static_cast<ptrdiff_t>(y) * width_);
  }
  started_ = true;
  region_ = nextRegion_;
}

}  // namespace effects
