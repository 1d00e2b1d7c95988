// One instance of the effects library: the settings and the stages, each holding its own
// working buffers for the current frame size. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "effects/blur_stage.h"
#include "effects/face_beauty.h"
#include "effects/i420.h"
#include "effects/library.h"
#include "effects/low_light.h"
#include "effects/person_mask.h"
#include "effects/replacement_stage.h"

namespace effects {

struct EngineSettings {
  int threads = 1;                          // $BLUR_THREADS, inference threads
  int blurStrength = kDefaultBlurStrength;  // $BLUR_STRENGTH
  bool personCrop = true;                   // the model may look at a crop around the person
  bool modelOnEveryFrame = false;           // not only on some frames of a pan
  bool blurOnEveryFrame = false;            // the blurred background made afresh on each frame
  std::string modelDirectory;
  // Whether and when the other selfie model runs beside the one for the frame's aspect.
  SecondModel secondModel = SecondModel::kOff;

  // From the environment, with the defaults above and segmentation::ModelDirectory().
  static EngineSettings FromEnvironment();
};

class Engine {
 public:
  // Null with a reason in *error when the size is unusable, a model cannot be loaded or there is
  // no memory for either.
  static std::unique_ptr<Engine> Create(int width, int height, const EngineSettings& settings,
                                        std::string* error);
  ~Engine();

  void SetBlur(bool enable);
  void SetFaceBeauty(bool enable, const FaceBeautyLevels& levels);
  void SetLowLight(bool enable, int level);
  // Keeps a copy of the picture; null withdraws it. -1 for a picture that is not I420.
  int SetBackground(const EffectImage* picture);

  // Applies the switched-on effects to the frame in place. 0, or -1 when the frame is unusable
  // or a stage failed (the frame then holds what the stages before it made). Without memory for
  // a frame size's buffers (logged once), frames of that size are -1 and left unchanged until
  // frames of another size come.
  int Run(EffectImage* frame);

  // The last full-resolution person mask (0 background, 255 person), for tests.
  const uint8_t* mask() const { return personMask_->mask(); }
  int mask_width() const { return width_; }
  int mask_height() const { return height_; }

 private:
  Engine() = default;
  // False (logged) when the buffers for that size cannot be had; those taken are released.
  bool Configure(int width, int height);
  bool ConfigureStages(int width, int height);

  bool NeedsMask() const { return blur_ || faceBeauty_; }

  EngineSettings settings_;
  bool blur_ = false;
  bool faceBeauty_ = false;
  bool lowLight_ = false;
  FaceBeautyLevels beautyLevels_;
  int width_ = 0;
  int height_ = 0;
  // The last frame size found to need more memory than there was, tried again only after
  // frames of another size.
  int unaffordableWidth_ = 0;
  int unaffordableHeight_ = 0;
  // Whether the frame before went through the background blur with the settings of now, so
  // that its blurred background may stand for this frame's.
  bool blurredLastFrame_ = false;

  std::unique_ptr<PersonMask> personMask_;
  BackgroundBlur backgroundBlur_;
  BackgroundReplacement backgroundReplacement_;
  FaceBeauty faceBeautyStage_;
  LowLightEnhancer lowLightStage_;
};

}  // namespace effects
