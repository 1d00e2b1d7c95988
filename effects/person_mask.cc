#include "effects/person_mask.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/library_log.h"
#include "effects/planes/motion_planes.h"
#include "effects/planes/view_planes.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"

namespace effects {
namespace {

// Previous mask's weight at full uncertainty where the picture is still. Higher than the 0.7
// that suits smoothing everywhere, since moving parts are let go (below): on a still noisy
// clip it halves the flicker left at 0.7.
constexpr float kTemporalRatio = 0.85f;
// A model cell whose luma changed by up to kStillLevels since the last frame is still (camera
// noise at 1280x720 averages to well under 1 level over a cell); from kMovingLevels on it is
// moving and takes the new probability at once, so that edges do not trail motion.
constexpr float kStillLevels = 2.0f;
constexpr float kMovingLevels = 6.0f;
// The history follows the picture's own translation (a pan) once it reaches this share of a
// cell a frame; below it, moving the history would only blur it.
constexpr float kFollowShift = 0.05f;
// Against the moved luma a still cell differs by about a level more: moving by a fraction of
// a cell blends neighbours and softens the texture. On a slow pan of a noisy portrait these
// keep the flicker below what smoothing without the motion gate left, and the lag below the
// gate's alone.
constexpr float kMovedStillLevels = 3.0f;
constexpr float kMovedMovingLevels = 7.0f;
// The model's view moves by this many cells between the views: the first of its strided
// layers repeat every 2, 4, 8 ... cells, and an odd offset puts each view on another phase of
// all of them. On the photographs 2 to 6 cells gave about the same gain.
constexpr int kViewOffsetCells = 3;
// Views from this one on see the picture mirrored left to right: the model errs less alike on
// a mirrored picture than on a moved one, and a person is as likely either way round. Two of
// four views mirrored took a further 0.1 point of the frame off the background taken for
// person on the photographs, and put the edges closer.
constexpr int kFirstMirroredView = 2;

// Zeroes a mask outside a rectangle.
void ClearOutside(uint8_t* mask, int stride, int width, int height, const CropRegion& region) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask + static_cast<ptrdiff_t>(y) * stride;
    if (y < region.top || y >= region.top + region.height) {
      std::memset(row, 0, width);
      continue;
    }
    std::memset(row, 0, region.left);
    const int right = region.left + region.width;
    std::memset(row + right, 0, width - right);
  }
}

}  // namespace

std::unique_ptr<PersonMask> PersonMask::Create(const std::string& model_directory, int threads,
                                               bool person_crop, std::string* error) {
  std::unique_ptr<PersonMask> stage(new PersonMask());
  stage->person_crop_ = person_crop;
  for (const char* file : {segmentation::kSquareModelFile, segmentation::kLandscapeModelFile}) {
    const std::string path = model_directory + "/" + file;
    std::string reason;
    auto segmenter = segmentation::Segmenter::Load(path, threads, &reason);
    if (!segmenter) {
      *error = "cannot use the model " + reason;  // the reason names the file
      return nullptr;
    }
    (file == segmentation::kSquareModelFile ? stage->square_ : stage->landscape_) =
        std::move(segmenter);
  }
  return stage;
}

PersonMask::~PersonMask() = default;
PersonMask& PersonMask::operator=(PersonMask&&) = default;

void PersonMask::Release() {
  PersonMask empty;
  empty.square_ = std::move(square_);
  empty.landscape_ = std::move(landscape_);
  empty.person_crop_ = person_crop_;
  *this = std::move(empty);
}

void PersonMask::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  chroma_width_ = (width + 1) / 2;
  chroma_height_ = (height + 1) / 2;
  segmenter_ = segmentation::UsesLandscapeModel(width, height) ? landscape_.get() : square_.get();
  model_width_ = segmenter_->input_width();
  model_height_ = segmenter_->input_height();
  const size_t model_pixels = static_cast<size_t>(model_width_) * model_height_;
  model_frame_.assign(I420Size(model_width_, model_height_), 0);
  mirrored_frame_.assign(model_frame_.size(), 0);
  model_columns_.Build(width, model_width_);
  model_rows_.Build(height, model_height_);
  model_chroma_columns_.Build(chroma_width_, (model_width_ + 1) / 2);
  model_chroma_rows_.Build(chroma_height_, (model_height_ + 1) / 2);
  model_region_ = CropRegion{0, 0, width, height};
  history_region_ = model_region_;
  held_mask_.assign(static_cast<size_t>(width) * height, 0);
  crop_.Reset(width, height);
  row_sums_.assign(width + 1, 0);
  smoothed_.assign(model_pixels, 0.0f);
  remapped_.assign(model_pixels, 0.0f);
  previous_luma_.assign(model_pixels, 0);
  shifted_luma_.assign(model_pixels, 0);
  views_.assign(model_pixels * kViews, 0.0f);
  view_luma_.assign(model_pixels * kViews, 0);
  fused_.assign(model_pixels, 0.0f);
  view_weight_.assign(model_pixels, 0.0f);
  std::fill(view_valid_, view_valid_ + kViews, false);
  next_view_ = 0;
  cleaned_.assign(model_pixels, 0.0f);
  fade_.assign(model_pixels, 1.0f);
  region_scratch_.Resize(model_width_, model_height_);
  have_history_ = false;
  guided_scratch_.Resize(model_width_, model_height_);
  coefficient_a_.assign(model_pixels, 0.0f);
  coefficient_b_.assign(model_pixels, 0.0f);
  mask_columns_.Build(model_width_, width);
  mask_rows_.Build(model_height_, height);
  expand_scratch_.Resize(width);
  mask_.assign(static_cast<size_t>(width) * height, 0);
  chroma_mask_.assign(static_cast<size_t>(chroma_width_) * chroma_height_, 0);
  chroma_mask_current_ = false;
}

int PersonMask::Compute(const I420Planes& frame) {
  chroma_mask_current_ = false;
  const size_t model_pixels = static_cast<size_t>(model_width_) * model_height_;
  if (!have_history_) crop_.Reset(width_, height_);
  const CropRegion whole{0, 0, width_, height_};
  const CropRegion region = person_crop_ ? crop_.region() : whole;
  // A whole-frame look while a crop is held finds people outside the crop; inside it, the
  // crop's mask and history stay as they are, since the coarser view would make them jump.
  const bool look = person_crop_ && have_history_ && region == whole && crop_.held() != whole;
  if (region != model_region_) {
    const int region_chroma_width = (region.width + 1) / 2;
    const int region_chroma_height = (region.height + 1) / 2;
    model_columns_.Build(region.width, model_width_);
    model_rows_.Build(region.height, model_height_);
    model_chroma_columns_.Build(region_chroma_width, (model_width_ + 1) / 2);
    model_chroma_rows_.Build(region_chroma_height, (model_height_ + 1) / 2);
    mask_columns_.Build(model_width_, region.width);
    mask_rows_.Build(model_height_, region.height);
    model_region_ = region;
  }
  if (!look && have_history_ && region != history_region_) {
    // The fading state carried over to the region the model now looks at; the smoothing
    // starts afresh there (below).
    RemapProbabilities(fade_.data(), model_width_, history_region_, remapped_.data(), model_width_,
                       region, model_width_, model_height_, 1.0f);
    fade_.swap(remapped_);
  }
  const uint8_t* region_y =
      frame.y + static_cast<ptrdiff_t>(region.top) * frame.stride_y + region.left;
  const ptrdiff_t chroma_offset =
      static_cast<ptrdiff_t>(region.top / 2) * frame.stride_uv + region.left / 2;
  // The region at model size as I420, then as the model's RGB.
  const int model_chroma_width = (model_width_ + 1) / 2;
  uint8_t* model_y = model_frame_.data();
  uint8_t* model_u = model_y + model_pixels;
  uint8_t* model_v = model_u + static_cast<size_t>(model_chroma_width) * ((model_height_ + 1) / 2);
  ResizePlaneArea(region_y, frame.stride_y, region.width, region.height, model_y, model_width_,
                  model_columns_, model_rows_, row_sums_.data());
  ResizePlaneArea(frame.u + chroma_offset, frame.stride_uv, (region.width + 1) / 2,
                  (region.height + 1) / 2, model_u, model_chroma_width, model_chroma_columns_,
                  model_chroma_rows_, row_sums_.data());
  ResizePlaneArea(frame.v + chroma_offset, frame.stride_uv, (region.width + 1) / 2,
                  (region.height + 1) / 2, model_v, model_chroma_width, model_chroma_columns_,
                  model_chroma_rows_, row_sums_.data());
  const bool fresh = !have_history_ || region != history_region_;
  const uint8_t* before = previous_luma_.data();
  bool moved = false;
  if (!look && !fresh) {
    // A pan moves the history with the picture; what moves on its own is then let go by the
    // motion gate against the moved luma.
    float dx = 0.0f;
    float dy = 0.0f;
    EstimateShift(previous_luma_.data(), model_width_, model_y, model_width_, model_width_,
                  model_height_, &dx, &dy);
    if (std::fabs(dx) >= kFollowShift || std::fabs(dy) >= kFollowShift) {
      ShiftPlane(smoothed_.data(), model_width_, remapped_.data(), model_width_, model_width_,
                 model_height_, dx, dy);
      smoothed_.swap(remapped_);
      ShiftPlane(previous_luma_.data(), model_width_, shifted_luma_.data(), model_width_,
                 model_width_, model_height_, dx, dy);
      before = shifted_luma_.data();
      moved = true;
    }
  }
  if (!look && (fresh || moved)) {
    // The views are of a still picture: a pan starts them afresh, since carrying them along
    // with a motion known to a tenth of a cell would soften the edges they agree on.
    std::fill(view_valid_, view_valid_ + kViews, false);
    next_view_ = 0;
  }
  // A whole-frame look sees other cells: it takes no part in the views.
  const int view = look ? 0 : next_view_;
  const int offset_x = (view & 1) ? kViewOffsetCells : 0;
  const int offset_y = (view & 2) ? kViewOffsetCells : 0;
  const bool mirrored = view >= kFirstMirroredView;
  const uint8_t* view_y = model_y;
  const uint8_t* view_u = model_u;
  const uint8_t* view_v = model_v;
  if (mirrored) {
    const int model_chroma_height = (model_height_ + 1) / 2;
    uint8_t* mirrored_y = mirrored_frame_.data();
    uint8_t* mirrored_u = mirrored_y + model_pixels;
    uint8_t* mirrored_v =
        mirrored_u + static_cast<size_t>(model_chroma_width) * model_chroma_height;
    libyuv::MirrorPlane(model_y, model_width_, mirrored_y, model_width_, model_width_,
                        model_height_);
    libyuv::MirrorPlane(model_u, model_chroma_width, mirrored_u, model_chroma_width,
                        model_chroma_width, model_chroma_height);
    libyuv::MirrorPlane(model_v, model_chroma_width, mirrored_v, model_chroma_width,
                        model_chroma_width, model_chroma_height);
    view_y = mirrored_y;
    view_u = mirrored_u;
    view_v = mirrored_v;
  }
  I420ToModelInputShifted(view_y, model_width_, view_u, model_chroma_width, view_v,
                          model_chroma_width, segmenter_->input(), model_width_, model_height_,
                          offset_x, offset_y);
  if (segmenter_->Run() != 0) {
    if (!reported_failure_) {
      reported_failure_ = true;
      Log(kLogError, "segmentation failed on a %dx%d frame", frame.width, frame.height);
    }
    // The history may have moved for this frame already: the next one starts afresh.
    have_history_ = false;
    return -1;
  }
  const float* probability = segmenter_->output();
  if (!look) {
    // This view's answer moved back onto the cells, then the mean of the views that still
    // hold.
    float* mine = views_.data() + view * model_pixels;
    // Whole cells: a copy, where bilinear weights of 1 and 0 would give the same values.
    if (mirrored) {
      MirrorCells(probability, mine, model_width_, model_height_, 1, offset_x, -offset_y);
    } else {
      ShiftCells(probability, mine, model_width_, model_height_, 1, -offset_x, -offset_y);
    }
    float* planes[kViews];
    uint8_t* lumas[kViews];
    for (int v = 0; v < kViews; ++v) {
      planes[v] = views_.data() + v * model_pixels;
      lumas[v] = view_luma_.data() + v * model_pixels;
    }
    FuseViews(planes, lumas, view_valid_, kViews, view, model_y, fresh || moved, model_width_,
              model_height_, kStillLevels, kMovingLevels, view_weight_.data(), fused_.data());
    probability = fused_.data();
    next_view_ = (view + 1) % kViews;
  }
  if (look) {
  } else if (fresh) {
    // A first frame, or the model now looks at another region: nothing to smooth against.
    std::copy(probability, probability + model_pixels, smoothed_.begin());
    if (!have_history_) std::fill(fade_.begin(), fade_.end(), 1.0f);
    have_history_ = true;
  } else {
    SmoothMaskTemporalWithMotion(
        probability, model_width_, model_y, model_width_, before, model_width_, smoothed_.data(),
        model_width_, model_width_, model_height_, kTemporalRatio,
        moved ? kMovedStillLevels : kStillLevels, moved ? kMovedMovingLevels : kMovingLevels);
  }
  // The smoothed plane may have been swapped for a moved copy above.
  const float* current = look ? probability : smoothed_.data();
  if (!look) std::copy(model_y, model_y + model_pixels, previous_luma_.begin());
  const CropRegion held = history_region_;
  if (!look) history_region_ = region;
  // Specks apart from the person faded; the history keeps them, so that one that becomes sure
  // comes back.
  FadeDetachedRegions(current, model_width_, cleaned_.data(), model_width_,
                      look ? nullptr : fade_.data(), model_width_, model_width_, model_height_,
                      &region_scratch_);
  crop_.Update(cleaned_.data(), model_width_, model_width_, model_height_);
  if (GuidedMaskCoefficients(model_y, model_width_, cleaned_.data(), model_width_,
                             coefficient_a_.data(), model_width_, coefficient_b_.data(),
                             model_width_, model_width_, model_height_, guided_,
                             &guided_scratch_) != 0) {
    return -1;
  }
  if (look) {
    libyuv::CopyPlane(mask_.data() + static_cast<size_t>(held.top) * width_ + held.left, width_,
                      held_mask_.data(), held.width, held.width, held.height);
  }
  // The mask inside the region, background outside it.
  uint8_t* region_mask = mask_.data() + static_cast<size_t>(region.top) * width_ + region.left;
  if (ExpandMaskCoefficients(region_y, frame.stride_y, coefficient_a_.data(), coefficient_b_.data(),
                             model_width_, mask_columns_, mask_rows_, region_mask, width_,
                             region.width, region.height, &expand_scratch_) != 0) {
    return -1;
  }
  if (region.width != width_ || region.height != height_) {
    ClearOutside(mask_.data(), width_, width_, height_, region);
  }
  if (look) {
    libyuv::CopyPlane(held_mask_.data(), held.width,
                      mask_.data() + static_cast<size_t>(held.top) * width_ + held.left, width_,
                      held.width, held.height);
  }
  return 0;
}

const uint8_t* PersonMask::ChromaMask() {
  if (!chroma_mask_current_) {
    DownsampleMask2x2(mask_.data(), width_, width_, height_, chroma_mask_.data(), chroma_width_);
    chroma_mask_current_ = true;
  }
  return chroma_mask_.data();
}

}  // namespace effects
