// One instance of the effects library: the models, the settings and the working buffers for
// the current frame size. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/planes/blur_planes.h"
#include "effects/i420.h"
#include "effects/planes/mask_planes.h"
#include "effects/tone.h"
#include "external/img_bg_blur.h"

namespace segmentation {
class Segmenter;
}

namespace effects {

struct EngineSettings {
  int threads = 1;         // $BLUR_THREADS, inference threads
  int blur_strength = 60;  // $BLUR_STRENGTH, 1 to 100
  std::string model_directory;

  // From the environment, with the defaults above and segmentation::ModelDirectory().
  static EngineSettings FromEnvironment();
};

class Engine {
 public:
  // Null with a reason in *error when the size is unusable or a model cannot be loaded.
  static std::unique_ptr<Engine> Create(int width, int height, const EngineSettings& settings,
                                        std::string* error);
  ~Engine();

  void SetBlur(bool enable);
  // Levels 0 to 100, clamped.
  void SetFaceBeauty(bool enable, int smoothing, int brightening, int warmth);
  void SetLowLight(bool enable, int level);
  // Keeps a copy of the picture; null withdraws it. -1 for a picture that is not I420.
  int SetBackground(const EffectImage* picture);

  // Applies the switched-on effects to the frame in place. 0, or -1 when the frame is unusable
  // or a stage failed (the frame then holds what the stages before it made).
  int Run(EffectImage* frame);

  // The last full-resolution person mask (0 background, 255 person), for tests.
  const uint8_t* mask() const { return mask_.data(); }
  int mask_width() const { return width_; }
  int mask_height() const { return height_; }

 private:
  Engine() = default;
  void Configure(int width, int height);
  int ComputeMask(const I420Planes& frame);
  void BlurBackground(const I420Planes& frame);
  void ReplaceBackground(const I420Planes& frame);

  bool NeedsMask() const { return blur_ || face_beauty_; }

  EngineSettings settings_;
  std::unique_ptr<segmentation::Segmenter> square_;
  std::unique_ptr<segmentation::Segmenter> landscape_;
  segmentation::Segmenter* segmenter_ = nullptr;  // the one for the current aspect

  bool blur_ = false;
  bool face_beauty_ = false;
  bool low_light_ = false;
  int low_light_level_ = 0;
  FaceBeautyLevels beauty_levels_;
  std::unique_ptr<ToneStages> tone_;

  // The background picture as given, and scaled to the frame when the sizes differ.
  std::vector<uint8_t> picture_;
  int picture_width_ = 0;
  int picture_height_ = 0;
  std::vector<uint8_t> scaled_picture_;
  int scaled_width_ = 0;
  int scaled_height_ = 0;

  // Everything below is sized by Configure for width_ x height_.
  int width_ = 0;
  int height_ = 0;
  int chroma_width_ = 0;
  int chroma_height_ = 0;
  int model_width_ = 0;
  int model_height_ = 0;
  std::vector<uint8_t> model_frame_;  // the frame at model size, Y, U and V all full size
  AreaTable model_columns_;
  AreaTable model_rows_;
  AreaTable model_chroma_columns_;
  AreaTable model_chroma_rows_;
  std::vector<uint32_t> row_sums_;
  std::vector<float> smoothed_;  // temporally smoothed probabilities at model size
  bool have_history_ = false;
  bool reported_failure_ = false;  // a failed inference is logged once
  GuidedFilterSettings guided_;
  GuidedFilterScratch guided_scratch_;
  std::vector<float> coefficient_a_;
  std::vector<float> coefficient_b_;
  ResampleTable mask_columns_;
  ResampleTable mask_rows_;
  ExpandScratch expand_scratch_;
  std::vector<uint8_t> mask_;
  std::vector<uint8_t> chroma_mask_;

  // Blur: the weighted chroma-resolution grid reduced `blur_halvings_` times by 2 in each
  // direction, blurred there, normalised to three small planes.
  int blur_halvings_ = 0;
  WeightScratch weight_scratch_;
  WeightedSumGrid sums_;
  WeightedGrid grid_;
  int blur_radii_[3] = {0, 0, 0};
  BoxBlurScratch blur_scratch_;
  std::vector<uint8_t> blurred_;  // Y, U, V at the last grid's size
  ResampleTable blur_columns_;
  ResampleTable blur_rows_;
  ResampleTable blur_chroma_columns_;
  ResampleTable blur_chroma_rows_;
  std::vector<int16_t> blend_scratch_;
};

}  // namespace effects
