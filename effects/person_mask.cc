#include "effects/person_mask.h"

#include <algorithm>

#include "effects/library_log.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"

namespace effects {
namespace {

// Previous mask's weight at full uncertainty.
constexpr float kTemporalRatio = 0.7f;

}  // namespace

std::unique_ptr<PersonMask> PersonMask::Create(const std::string& model_directory, int threads,
                                               std::string* error) {
  std::unique_ptr<PersonMask> stage(new PersonMask());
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
  model_columns_.Build(width, model_width_);
  model_rows_.Build(height, model_height_);
  model_chroma_columns_.Build(chroma_width_, (model_width_ + 1) / 2);
  model_chroma_rows_.Build(chroma_height_, (model_height_ + 1) / 2);
  row_sums_.assign(width + 1, 0);
  smoothed_.assign(model_pixels, 0.0f);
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
  // The frame at model size as I420, then as the model's RGB.
  const int model_chroma_width = (model_width_ + 1) / 2;
  uint8_t* model_y = model_frame_.data();
  uint8_t* model_u = model_y + model_pixels;
  uint8_t* model_v = model_u + static_cast<size_t>(model_chroma_width) * ((model_height_ + 1) / 2);
  ResizePlaneArea(frame.y, frame.stride_y, frame.width, frame.height, model_y, model_width_,
                  model_columns_, model_rows_, row_sums_.data());
  ResizePlaneArea(frame.u, frame.stride_uv, chroma_width_, chroma_height_, model_u,
                  model_chroma_width, model_chroma_columns_, model_chroma_rows_, row_sums_.data());
  ResizePlaneArea(frame.v, frame.stride_uv, chroma_width_, chroma_height_, model_v,
                  model_chroma_width, model_chroma_columns_, model_chroma_rows_, row_sums_.data());
  I420ToModelInput(model_y, model_width_, model_u, model_chroma_width, model_v, model_chroma_width,
                   segmenter_->input(), model_width_, model_height_);
  if (segmenter_->Run() != 0) {
    if (!reported_failure_) {
      reported_failure_ = true;
      Log(kLogError, "segmentation failed on a %dx%d frame", frame.width, frame.height);
    }
    return -1;
  }
  const float* probability = segmenter_->output();
  if (!have_history_) {
    std::copy(probability, probability + smoothed_.size(), smoothed_.begin());
    have_history_ = true;
  } else {
    SmoothMaskTemporal(probability, model_width_, smoothed_.data(), model_width_, model_width_,
                       model_height_, kTemporalRatio);
  }
  if (GuidedMaskCoefficients(model_y, model_width_, smoothed_.data(), model_width_,
                             coefficient_a_.data(), model_width_, coefficient_b_.data(),
                             model_width_, model_width_, model_height_, guided_,
                             &guided_scratch_) != 0) {
    return -1;
  }
  return ExpandMaskCoefficients(frame.y, frame.stride_y, coefficient_a_.data(),
                                coefficient_b_.data(), model_width_, mask_columns_, mask_rows_,
                                mask_.data(), width_, width_, height_, &expand_scratch_);
}

const uint8_t* PersonMask::ChromaMask() {
  if (!chroma_mask_current_) {
    DownsampleMask2x2(mask_.data(), width_, width_, height_, chroma_mask_.data(), chroma_width_);
    chroma_mask_current_ = true;
  }
  return chroma_mask_.data();
}

}  // namespace effects
