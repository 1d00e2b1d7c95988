#include "effects/person_mask.h"

#include <algorithm>

#include "effects/library_log.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"

namespace effects {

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
  empty.model_interval_ = model_interval_;
  *this = std::move(empty);
}

void PersonMask::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  segmenter_ = segmentation::UsesLandscapeModel(width, height) ? landscape_.get() : square_.get();
  const int model_width = segmenter_->input_width();
  const int model_height = segmenter_->input_height();
  model_input_.Configure(width, height, model_width, model_height);
  views_.Configure(model_width, model_height);
  history_.Configure(model_width, model_height);
  specks_.Configure(model_width, model_height);
  upsampler_.Configure(width, height, model_width, model_height);
  crop_.Reset(width, height);
}

int PersonMask::InferenceFailed(const I420Planes& frame) {
  if (!reported_failure_) {
    reported_failure_ = true;
    Log(kLogError, "segmentation failed on a %dx%d frame", frame.width, frame.height);
  }
  history_.Forget();
  return -1;
}

bool PersonMask::PictureShift(float* dx, float* dy) const {
  *dx = shift_x_;
  *dy = shift_y_;
  return shift_measured_;
}

void PersonMask::SetModelInterval(int frames) {
  model_interval_ = std::clamp(frames, 1, 8);
  frames_without_model_ = 0;
}

int PersonMask::Compute(const I420Planes& frame) {
  shift_measured_ = false;
  model_ran_ = false;
  if (!history_.started()) crop_.Reset(width_, height_);
  const CropRegion whole{0, 0, width_, height_};
  const CropRegion region = person_crop_ ? crop_.region() : whole;
  // A whole-frame look while a crop is held finds people outside the crop; inside it, the
  // crop's mask and history stay as they are, since the coarser view would make them jump.
  const bool look = person_crop_ && history_.started() && region == whole && crop_.held() != whole;
  if (model_input_.Apply(frame, region) != 0) return -1;
  const I420Planes model = model_input_.planes();
  if (look) {
    model_ran_ = true;
    if (views_.Look(model, *segmenter_) != 0) return InferenceFailed(frame);
    if (specks_.ApplyOnce(views_.answer()) != 0) return -1;
  } else {
    // The specks' fading carries on while the history does. After a failure the history may
    // be half updated: it is forgotten, and the next frame starts afresh.
    const bool carry_over = history_.started();
    if (history_.Follow(model, region) != 0) {
      history_.Forget();
      return -1;
    }
    shift_measured_ = history_.measured();
    shift_x_ = history_.shift_x() * region.width / model.width;
    shift_y_ = history_.shift_y() * region.height / model.height;
    // On a pan with nothing else moving, the last answer moved with the picture stands in for
    // the model's between its runs; a still picture runs it each frame for the views.
    if (frames_without_model_ + 1 < model_interval_ && history_.PanOnly(model)) {
      ++frames_without_model_;
      history_.Hold(model);
    } else {
      frames_without_model_ = 0;
      model_ran_ = true;
      if (views_.Apply(model, history_.restarted(), *segmenter_) != 0) {
        return InferenceFailed(frame);
      }
      if (history_.Apply(model, views_.answer()) != 0) {
        history_.Forget();
        return -1;
      }
    }
    if (specks_.Apply(history_.smoothed(), region, carry_over) != 0) {
      history_.Forget();
      return -1;
    }
  }
  crop_.Update(specks_.cleaned(), model.width, model.width, model.height);
  return upsampler_.Apply(frame, region, model, specks_.cleaned(),
                          look ? &history_.region() : nullptr);
}

}  // namespace effects
