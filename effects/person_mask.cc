#include "effects/person_mask.h"

#include <algorithm>

#include "effects/library_log.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"

namespace effects {

std::unique_ptr<PersonMask> PersonMask::Create(const std::string& modelDirectory, int threads,
                                               bool personCrop, std::string* error) {
  std::unique_ptr<PersonMask> stage(new PersonMask());
  stage->personCrop_ = personCrop;
  for (const char* file : {segmentation::kSquareModelFile, segmentation::kLandscapeModelFile}) {
    const std::string path = modelDirectory + "/" + file;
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
  empty.personCrop_ = personCrop_;
  empty.modelInterval_ = modelInterval_;
  empty.secondModel_ = secondModel_;
  *this = std::move(empty);
}

void PersonMask::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  const bool landscape = segmentation::UsesLandscapeModel(width, height);
  segmenter_ = landscape ? landscape_.get() : square_.get();
  other_ = landscape ? square_.get() : landscape_.get();
  const int modelWidth = segmenter_->input_width();
  const int modelHeight = segmenter_->input_height();
  modelInput_.Configure(width, height, modelWidth, modelHeight);
  views_.Configure(modelWidth, modelHeight);
  views_.SetOtherViews(secondModel_ == SecondModel::kAlternate       ? 2
                       : secondModel_ == SecondModel::kOneViewInFour ? 1
                                                                     : 0);
  if (secondModel_ != SecondModel::kOff) {
    second_.Configure(width, height, modelWidth, modelHeight, other_->input_width(),
                      other_->input_height());
  }
  history_.Configure(modelWidth, modelHeight);
  specks_.Configure(modelWidth, modelHeight);
  upsampler_.Configure(width, height, modelWidth, modelHeight);
  crop_.Reset(width, height);
}

int PersonMask::InferenceFailed(const I420Planes& frame) {
  if (!reportedFailure_) {
    reportedFailure_ = true;
    Log(kLogError, "segmentation failed on a %dx%d frame", frame.width, frame.height);
  }
  history_.Forget();
  return -1;
}

bool PersonMask::PictureShift(float* dx, float* dy) const {
  *dx = shiftX_;
  *dy = shiftY_;
  return shiftMeasured_;
}

void PersonMask::SetModelInterval(int frames) {
  modelInterval_ = std::clamp(frames, 1, 8);
  framesWithoutModel_ = 0;
}

int PersonMask::RunModels(const I420Planes& frame, const CropRegion& region,
                          const I420Planes& model, const float** answer) {
  const bool restart = history_.restarted();
  if (views_.NextViewIsOther(restart)) {
    secondRan_ = true;
    if (second_.Apply(frame, region, *other_) != 0 ||
        views_.ApplyAnswer(model, restart, second_.answer()) != 0) {
      return -1;
    }
    *answer = views_.answer();
    return 0;
  }
  if (views_.Apply(model, restart, *segmenter_) != 0) return -1;
  *answer = views_.answer();
  bool unsureOnly = false;
  int result = 1;  // 1: the second model did not run
  switch (secondModel_) {
    case SecondModel::kEveryRun:
      result = second_.Apply(frame, region, *other_);
      break;
    case SecondModel::kOnCrop:
      if (region.width != width_ || region.height != height_) {
        result = second_.Apply(frame, region, *other_);
      }
      break;
    case SecondModel::kAroundPerson:
      result = second_.ApplyAroundPerson(frame, region, *answer, *other_);
      break;
    case SecondModel::kAroundPersonHeld: {
      // The square model around a person of a landscape frame only: a 16:9 crop around a
      // person taller than wide shows the landscape model more background than person.
      if (other_ != square_.get()) break;
      bool ran = false;
      result = second_.ApplyHeld(frame, region, model, *answer, restart && !history_.moved(),
                                 history_.moved(), *other_, &ran);
      if (result < 0) return -1;
      secondRan_ = ran;
      if (result == 0) *answer = second_.fused();
      return 0;
    }
    case SecondModel::kWhereUnsure:
      unsureOnly = true;
      if (SecondOpinion::UnsureShare(*answer, model.width, model.height) >=
          SecondOpinion::kUnsureShare) {
        result = second_.Apply(frame, region, *other_);
      }
      break;
    case SecondModel::kOff:
    case SecondModel::kAlternate:
    case SecondModel::kOneViewInFour:
      break;
  }
  if (result < 0) return -1;
  if (result > 0) return 0;
  secondRan_ = true;
  second_.Fuse(*answer, unsureOnly);
  *answer = second_.fused();
  return 0;
}

int PersonMask::Compute(const I420Planes& frame) {
  shiftMeasured_ = false;
  modelRan_ = false;
  secondRan_ = false;
  if (!history_.started()) crop_.Reset(width_, height_);
  const CropRegion whole{0, 0, width_, height_};
  const CropRegion region = personCrop_ ? crop_.region() : whole;
  // A whole-frame look while a crop is held finds people outside the crop; inside it, the
  // crop's mask and history stay as they are, since the coarser view would make them jump.
  const bool look = personCrop_ && history_.started() && region == whole && crop_.held() != whole;
  // The chroma at the model's size only for a frame the model sees.
  if (modelInput_.ApplyLuma(frame, region) != 0) return -1;
  const I420Planes model = modelInput_.planes();
  if (look) {
    modelRan_ = true;
    if (modelInput_.ApplyChroma(frame, region) != 0) return -1;
    if (views_.Look(model, *segmenter_) != 0) return InferenceFailed(frame);
    if (specks_.ApplyOnce(views_.answer()) != 0) return -1;
  } else {
    // The specks' fading carries on while the history does. After a failure the history may
    // be half updated: it is forgotten, and the next frame starts afresh.
    const bool carryOver = history_.started();
    if (history_.Follow(model, region) != 0) {
      history_.Forget();
      return -1;
    }
    shiftMeasured_ = history_.measured();
    shiftX_ = history_.shift_x() * region.width / model.width;
    shiftY_ = history_.shift_y() * region.height / model.height;
    // On a pan with nothing else moving, the last answer moved with the picture stands in for
    // the model's between its runs; on a still picture the last answer does, once every view
    // has been taken (so that the views settle as fast as before).
    if (framesWithoutModel_ + 1 < modelInterval_ &&
        (history_.PanOnly(model) || (views_.settled() && history_.StillOnly(model)))) {
      ++framesWithoutModel_;
      history_.Hold(model);
    } else {
      framesWithoutModel_ = 0;
      modelRan_ = true;
      if (modelInput_.ApplyChroma(frame, region) != 0) return -1;
      const float* answer = nullptr;
      if (RunModels(frame, region, model, &answer) != 0) return InferenceFailed(frame);
      if (history_.Apply(model, answer) != 0) {
        history_.Forget();
        return -1;
      }
    }
    if (specks_.Apply(history_.smoothed(), region, carryOver) != 0) {
      history_.Forget();
      return -1;
    }
  }
  crop_.Update(specks_.cleaned(), model.width, model.width, model.height);
  return upsampler_.Apply(frame, region, model, specks_.cleaned(),
                          look ? &history_.region() : nullptr);
}

}  // namespace effects
