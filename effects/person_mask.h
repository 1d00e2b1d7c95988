// The person-mask stage: the frame (or a held crop around the person) at the model's size, seen
// by the model moved by whole cells and mirrored in turn while the picture holds still and the
// views averaged, the probabilities smoothed over time where the picture is still (the history
// following a pan), small unsure regions apart from the person faded, a guided filter against
// the luma and its expansion to a full-resolution 8-bit mask. Each step is a stage of
// personMask/ that owns its buffers; this class picks the region and runs them in turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "effects/i420.h"
#include "effects/person_crop.h"
#include "effects/person_mask/mask_history.h"
#include "effects/person_mask/mask_upsampler.h"
#include "effects/person_mask/model_input.h"
#include "effects/person_mask/second_model.h"
#include "effects/person_mask/speck_fade.h"
#include "effects/person_mask/view_fusion.h"

namespace effects {

namespace segmentation {
class Segmenter;
}  // namespace segmentation

class PersonMask {
 public:
  // Loads both selfie models from `modelDirectory`; null with a reason in *error. With
  // `personCrop` the model may look at a crop around the person instead of the whole frame.
  static std::unique_ptr<PersonMask> Create(const std::string& modelDirectory, int threads,
                                            bool personCrop, std::string* error);
  ~PersonMask();

  // Sized for a frame, with the model its aspect calls for; forgets the history. Throws
  // std::bad_alloc when there is no memory for the buffers: Release then gives back those taken.
  void Configure(int width, int height);
  // Frees the buffers for the frame size, keeping the models; Configure must come before the
  // next Compute.
  void Release();
  // The next mask is taken as the model gives it, without the previous one.
  void ForgetHistory() { history_.Forget(); }
  // The mask of a frame of the configured size. 0, or -1 when inference failed.
  int Compute(const I420Planes& frame);

  // The last mask (0 background, 255 person), width x height, stride width.
  const uint8_t* mask() const { return upsampler_.mask(); }
  // The same at chroma resolution, worked out on the first call after Compute.
  const uint8_t* ChromaMask() { return upsampler_.ChromaMask(); }
  // Which chunks of the mask's rows and the chroma mask's are 0 or 255 throughout, where known
  // (rows of MaskChunksOf(width)); null when unknown.
  const uint8_t* mask_chunks() const { return upsampler_.mask_chunks(); }
  const uint8_t* chroma_chunks() const { return upsampler_.chroma_chunks(); }
  // The picture's translation since the frame before (a pan), in frame pixels, as the last
  // Compute measured it: false when it measured none (a first frame, another region than the
  // last, a whole-frame look, a failure).
  bool PictureShift(float* dx, float* dy) const;
  // While the picture only pans, or holds still once the views are taken, the model runs on one
  // frame in `frames` (1 to 8; 1 on every frame), its last answer moved with the pan (or held)
  // in between. Any other motion runs it at once.
  void SetModelInterval(int frames);
  // Whether the last Compute ran the model.
  bool model_ran() const { return modelRan_; }
  // When the other selfie model runs beside the one for the frame's aspect (off by default);
  // Configure must come before the next Compute.
  void SetSecondModel(SecondModel mode) { secondModel_ = mode; }
  // Whether the last Compute ran the other model.
  bool second_model_ran() const { return secondRan_; }

 private:
  // The model on every other frame of a pan: on noisy panned portraits the person's area stays
  // within 0.995 of the every-frame mask's in the worst frame. One in three took a little more
  // time off, but under heavy camera noise let the mask change more from frame to frame.
  static constexpr int kModelInterval = 2;

  PersonMask() = default;
  PersonMask& operator=(PersonMask&&);  // defined where Segmenter is complete
  // A failed inference: logged once, and the next frame starts afresh.
  int InferenceFailed(const I420Planes& frame);
  // The model's answer for `model`, `region` of `frame`, through the views and the second
  // model as they are set, into *answer. 0, or -1 when a model failed.
  int RunModels(const I420Planes& frame, const CropRegion& region, const I420Planes& model,
                const float** answer);

  std::unique_ptr<segmentation::Segmenter> square_;
  std::unique_ptr<segmentation::Segmenter> landscape_;
  segmentation::Segmenter* segmenter_ = nullptr;  // the one for the current aspect
  segmentation::Segmenter* other_ = nullptr;      // the other one
  SecondModel secondModel_ = SecondModel::kOff;
  bool secondRan_ = false;

  int width_ = 0;
  int height_ = 0;
  bool personCrop_ = true;
  bool reportedFailure_ = false;  // a failed inference is logged once
  bool shiftMeasured_ = false;
  bool modelRan_ = false;
  int modelInterval_ = kModelInterval;
  int framesWithoutModel_ = 0;  // since the model last ran
  float shiftX_ = 0.0f;         // frame pixels
  float shiftY_ = 0.0f;
  PersonCrop crop_;
  ModelInput modelInput_;
  ViewFusion views_;
  SecondOpinion second_;
  MaskHistory history_;
  SpeckFade specks_;
  MaskUpsampler upsampler_;
};

}  // namespace effects
