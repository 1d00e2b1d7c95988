#include "effects/person_mask/view_fusion.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstddef>

#include "effects/person_mask/still_cells.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/view_planes.h"
#include "effects/segmentation/segmenter.h"

namespace effects {
namespace {

// The model's view moves by this many cells between the views: the first of its strided
// layers repeat every 2, 4, 8 ... cells, and an odd offset puts each view on another phase of
// all of them. On the photographs 2 to 6 cells gave about the same gain.
constexpr int kViewOffsetCells = 3;
// Views from this one on see the picture mirrored left to right: the model errs less alike on
// a mirrored picture than on a moved one, and a person is as likely either way round. Two of
// four views mirrored took a further 0.1 point of the frame off the background taken for
// person on the photographs, and put the edges closer.
constexpr int kFirstMirroredView = 2;

int OffsetX(int view) { return (view & 1) ? kViewOffsetCells : 0; }
int OffsetY(int view) { return (view & 2) ? kViewOffsetCells : 0; }
bool Mirrored(int view) { return view >= kFirstMirroredView; }

}  // namespace

void ViewFusion::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  const size_t cells = static_cast<size_t>(width) * height;
  mirrored_.Resize(width, height);
  views_.assign(cells * kViews, 0.0f);
  lumas_.assign(cells * kViews, 0);
  weight_.assign(cells, 0.0f);
  fused_.assign(cells, 0.0f);
  std::fill(valid_, valid_ + kViews, false);
  nextView_ = 0;
  viewsTaken_ = 0;
  answer_ = nullptr;
}

int ViewFusion::RunView(const I420Planes& model, int view, segmentation::Segmenter& segmenter) {
  I420Planes seen = model;
  if (Mirrored(view)) {
    seen = mirrored_.planes();
    const int chromaWidth = ChromaWidth(width_);
    const int chromaHeight = ChromaHeight(height_);
    libyuv::MirrorPlane(model.y, model.strideY, seen.y, seen.strideY, width_, height_);
    libyuv::MirrorPlane(model.u, model.strideUv, seen.u, seen.strideUv, chromaWidth, chromaHeight);
    libyuv::MirrorPlane(model.v, model.strideUv, seen.v, seen.strideUv, chromaWidth, chromaHeight);
  }
  if (I420ToModelInputShifted(seen.y, seen.strideY, seen.u, seen.strideUv, seen.v, seen.strideUv,
                              segmenter.input(), width_, height_, OffsetX(view),
                              OffsetY(view)) != 0) {
    return -1;
  }
  return segmenter.Run() != 0 ? -1 : 0;
}

int ViewFusion::Look(const I420Planes& model, segmentation::Segmenter& segmenter) {
  if (RunView(model, 0, segmenter) != 0) return -1;
  answer_ = segmenter.output();
  return 0;
}

void ViewFusion::Restart(bool restart) {
  if (restart) {
    // The views are of a still picture: a pan starts them afresh, since carrying them along
    // with a motion known to a tenth of a cell would soften the edges they agree on.
    std::fill(valid_, valid_ + kViews, false);
    nextView_ = 0;
    viewsTaken_ = 0;
  }
}

int ViewFusion::Apply(const I420Planes& model, bool restart, segmentation::Segmenter& segmenter) {
  Restart(restart);
  const int view = nextView_;
  if (RunView(model, view, segmenter) != 0) return -1;
  const size_t cells = static_cast<size_t>(width_) * height_;
  // This view's answer moved back onto the cells; whole cells, so a copy, where bilinear
  // weights of 1 and 0 would give the same values.
  float* mine = views_.data() + view * cells;
  const int result = Mirrored(view) ? MirrorCells(segmenter.output(), mine, width_, height_, 1,
                                                  OffsetX(view), -OffsetY(view))
                                    : ShiftCells(segmenter.output(), mine, width_, height_, 1,
                                                 -OffsetX(view), -OffsetY(view));
  if (result != 0) return -1;
  return FuseView(model, view, restart);
}

int ViewFusion::ApplyAnswer(const I420Planes& model, bool restart, const float* answer) {
  if (!answer || model.width != width_ || model.height != height_) return -1;
  Restart(restart);
  const int view = nextView_;
  const size_t cells = static_cast<size_t>(width_) * height_;
  std::copy(answer, answer + cells, views_.data() + view * cells);
  return FuseView(model, view, restart);
}

int ViewFusion::FuseView(const I420Planes& model, int view, bool restart) {
  const size_t cells = static_cast<size_t>(width_) * height_;
  float* planes[kViews];
  uint8_t* lumas[kViews];
  for (int v = 0; v < kViews; ++v) {
    planes[v] = views_.data() + v * cells;
    lumas[v] = lumas_.data() + v * cells;
  }
  if (FuseViews(planes, lumas, valid_, kViews, view, model.y, restart, width_, height_,
                kStillLevels, kMovingLevels, weight_.data(), fused_.data()) != 0) {
    return -1;
  }
  answer_ = fused_.data();
  nextView_ = (view + 1) % kViews;
  viewsTaken_ = std::min(viewsTaken_ + 1, kViews);
  return 0;
}

}  // namespace effects
