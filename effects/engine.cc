#include "effects/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "effects/library_log.h"
#include "effects/segmentation/segmenter.h"

namespace effects {
namespace {

int IntegerFromEnvironment(const char* name, int fallback, int low, int high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    Log(kLogWarning, "%s=%s is not a number from %d to %d; using %d", name, text, low, high,
        fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

}  // namespace

EngineSettings EngineSettings::FromEnvironment() {
  EngineSettings settings;
#ifdef _WIN32
  // One inference thread: under Wine four threads ran the model 2 to 3.5 times slower than one
  // (on Linux twice as fast), so BLUR_THREADS is not read there until more threads pay.
  settings.threads = 1;
#else
  settings.threads = IntegerFromEnvironment("BLUR_THREADS", 1, 1, kMaxThreads);
#endif
  settings.blur_strength = IntegerFromEnvironment("BLUR_STRENGTH", kDefaultBlurStrength,
                                                  kMinBlurStrength, kMaxBlurStrength);
  settings.model_directory = segmentation::ModelDirectory();
  return settings;
}

std::unique_ptr<Engine> Engine::Create(int width, int height, const EngineSettings& settings,
                                       std::string* error) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    *error = "unusable frame size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine());
  engine->settings_ = settings;
  engine->settings_.blur_strength =
      std::clamp(settings.blur_strength, kMinBlurStrength, kMaxBlurStrength);
  engine->person_mask_ = PersonMask::Create(settings.model_directory, std::max(1, settings.threads),
                                            settings.person_crop, error);
  if (!engine->person_mask_) return nullptr;
  engine->Configure(width, height);
  return engine;
}

Engine::~Engine() = default;

void Engine::SetBlur(bool enable) {
  if (enable && !NeedsMask()) person_mask_->ForgetHistory();
  blur_ = enable;
}

void Engine::SetFaceBeauty(bool enable, const FaceBeautyLevels& levels) {
  if (enable && !NeedsMask()) person_mask_->ForgetHistory();
  face_beauty_ = enable;
  beauty_levels_ = levels;
}

void Engine::SetLowLight(bool enable, int level) {
  low_light_ = enable;
  low_light_stage_.SetLevel(level);
}

int Engine::SetBackground(const EffectImage* picture) {
  if (!picture) {
    background_replacement_.SetPicture(nullptr);
    return 0;
  }
  I420Planes source;
  if (!PlanesOfImage(*picture, &source)) return -1;
  background_replacement_.SetPicture(&source);
  return 0;
}

void Engine::Configure(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  person_mask_->Configure(width, height);
  background_blur_.Configure(width, height, settings_.blur_strength);
  background_replacement_.Configure(width, height);
  low_light_stage_.Reset();
}

int Engine::Run(EffectImage* frame) {
  if (!frame) return -1;
  I420Planes planes;
  if (!PlanesOfImage(*frame, &planes)) return -1;
  if (!blur_ && !face_beauty_ && !low_light_) return 0;
  Configure(planes.width, planes.height);
  if (low_light_ &&
      low_light_stage_.Apply(planes.y, planes.stride_y, planes.u, planes.stride_uv, planes.v,
                             planes.stride_uv, planes.width, planes.height) != 0) {
    return -1;
  }
  if (!NeedsMask()) return 0;
  if (person_mask_->Compute(planes) != 0) return -1;
  const uint8_t* mask = person_mask_->mask();
  if (face_beauty_ &&
      face_beauty_stage_.Apply(planes.y, planes.stride_y, planes.u, planes.stride_uv, planes.v,
                               planes.stride_uv, planes.width, planes.height, mask, width_,
                               beauty_levels_) != 0) {
    return -1;
  }
  if (blur_) {
    if (background_replacement_.has_picture()) {
      background_replacement_.Apply(planes, mask, person_mask_->ChromaMask());
    } else {
      background_blur_.Apply(planes, mask, person_mask_->ChromaMask());
    }
  }
  return 0;
}

}  // namespace effects
