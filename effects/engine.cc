#include "effects/engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#ifdef __linux__
#include <sched.h>
#endif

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

#ifdef __linux__
// The CPUs this process may run on, or 0 when that cannot be told.
int AllowedCpus() {
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 4) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) return 0;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    const bool known = sched_getaffinity(0, bytes, set) == 0;
    const int count = known ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (known) return count;
    if (errno != EINVAL) return 0;  // EINVAL: more CPUs than the set holds
  }
  return 0;
}

// Past this many inference threads the model ran no faster: on 15 CPUs 640x360 frames went
// 1.5 times as fast on 6 threads as on one, 1.55 times on 8 and on 10, whose slowest rounds
// were slower.
constexpr int kMostUsefulThreads = 8;

// The most inference threads for `cpus` CPUs (0: not known). The pool's threads wait for each
// other by spinning, so one that loses its CPU to another process holds up all of them: with
// the rest of the machine busy, threads on every CPU ran 100 times slower than one (15 on 15
// CPUs: 2.5 fps against 230 to 270), and 4 on 4 CPUs stalled so in 1 round of 9 where 3 never
// did. So one CPU in four, and at least one, is left to the rest of the video pipeline.
int ThreadCeiling(int cpus) {
  if (cpus <= 0) return kMostUsefulThreads;
  return std::clamp(cpus - (cpus + 3) / 4, 1, kMostUsefulThreads);
}
#endif

}  // namespace

EngineSettings EngineSettings::FromEnvironment() {
  EngineSettings settings;
#ifdef _WIN32
  // One inference thread: under Wine four threads ran the model 2 to 3.5 times slower than one
  // (on Linux twice as fast), so BLUR_THREADS is not read there until more threads pay.
  settings.threads = 1;
#else
  settings.threads = IntegerFromEnvironment("BLUR_THREADS", 1, 1, kMaxThreads);
#ifdef __linux__
  const int cpus = AllowedCpus();
  const int ceiling = ThreadCeiling(cpus);
  if (settings.threads > ceiling && cpus > 0) {
    Log(kLogWarning,
        "BLUR_THREADS=%d is more than the %d inference threads that pay on the %d CPUs this "
        "process may run on (one CPU in four is left free, and more than %d ran no faster); "
        "using %d",
        settings.threads, ceiling, cpus, kMostUsefulThreads, ceiling);
  } else if (settings.threads > ceiling) {
    Log(kLogWarning, "BLUR_THREADS=%d is more than the %d inference threads that pay; using %d",
        settings.threads, ceiling, ceiling);
  }
  settings.threads = std::min(settings.threads, ceiling);
#endif
#endif
  settings.blurStrength = IntegerFromEnvironment("BLUR_STRENGTH", kDefaultBlurStrength,
                                                 kMinBlurStrength, kMaxBlurStrength);
  settings.modelDirectory = segmentation::ModelDirectory();
  return settings;
}

std::unique_ptr<Engine> Engine::Create(int width, int height, const EngineSettings& settings,
                                       std::string* error) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    *error = "unusable frame size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  try {
    std::unique_ptr<Engine> engine(new Engine());
    engine->settings_ = settings;
    engine->settings_.blurStrength =
        std::clamp(settings.blurStrength, kMinBlurStrength, kMaxBlurStrength);
    engine->personMask_ = PersonMask::Create(settings.modelDirectory, std::max(1, settings.threads),
                                             settings.personCrop, error);
    if (!engine->personMask_) return nullptr;
    if (settings.modelOnEveryFrame) engine->personMask_->SetModelInterval(1);
    if (settings.blurOnEveryFrame) engine->backgroundBlur_.SetRefreshInterval(1);
    engine->personMask_->SetSecondModel(settings.secondModel);
    if (!engine->ConfigureStages(width, height)) {
      *error = "no memory for " + std::to_string(width) + "x" + std::to_string(height) + " frames";
      return nullptr;
    }
    engine->width_ = width;
    engine->height_ = height;
    return engine;
  } catch (const std::bad_alloc&) {
    *error = "no memory for the models and " + std::to_string(width) + "x" +
             std::to_string(height) + " frames";
    return nullptr;
  }
}

Engine::~Engine() = default;

void Engine::SetBlur(bool enable) {
  if (enable && !NeedsMask()) personMask_->ForgetHistory();
  blur_ = enable;
  blurredLastFrame_ = false;
}

void Engine::SetFaceBeauty(bool enable, const FaceBeautyLevels& levels) {
  if (enable && !NeedsMask()) personMask_->ForgetHistory();
  faceBeauty_ = enable;
  beautyLevels_ = levels;
  blurredLastFrame_ = false;
}

void Engine::SetLowLight(bool enable, int level) {
  lowLight_ = enable;
  lowLightStage_.SetLevel(level);
  blurredLastFrame_ = false;
}

int Engine::SetBackground(const EffectImage* picture) {
  blurredLastFrame_ = false;
  if (!picture) {
    backgroundReplacement_.SetPicture(nullptr);
    return 0;
  }
  I420Planes source;
  if (!PlanesOfImage(*picture, &source)) return -1;
  return backgroundReplacement_.SetPicture(&source) ? 0 : -2;
}

bool Engine::ConfigureStages(int width, int height) {
  try {
    personMask_->Configure(width, height);
    backgroundBlur_.Configure(width, height, settings_.blurStrength);
    backgroundReplacement_.Configure(width, height);
    if (!faceBeautyStage_.Reserve(width, height)) throw std::bad_alloc();
    if (!lowLightStage_.Reserve(width, height)) throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    // What was taken for the size goes back, so that the rest of the process may go on.
    personMask_->Release();
    backgroundBlur_ = BackgroundBlur();
    if (settings_.blurOnEveryFrame) backgroundBlur_.SetRefreshInterval(1);
    backgroundReplacement_.Configure(0, 0);
    faceBeautyStage_.Reserve(0, 0);
    lowLightStage_.Reserve(0, 0);
    return false;
  }
  lowLightStage_.Reset();
  return true;
}

bool Engine::Configure(int width, int height) {
  if (width == width_ && height == height_) return true;
  if (width == unaffordableWidth_ && height == unaffordableHeight_) return false;
  width_ = height_ = 0;
  if (!ConfigureStages(width, height)) {
    unaffordableWidth_ = width;
    unaffordableHeight_ = height;
    Log(kLogError, "no memory for %dx%d frames: they pass unchanged until the size changes", width,
        height);
    return false;
  }
  unaffordableWidth_ = unaffordableHeight_ = 0;
  width_ = width;
  height_ = height;
  return true;
}

int Engine::Run(EffectImage* frame) {
  if (!frame) return -1;
  I420Planes planes;
  if (!PlanesOfImage(*frame, &planes)) return -1;
  const bool blurredBefore = blurredLastFrame_;
  blurredLastFrame_ = false;
  if (!blur_ && !faceBeauty_ && !lowLight_) return 0;
  if (!Configure(planes.width, planes.height)) return -1;
  // The scaled picture is made before any pixel changes, so that a frame without room for it
  // passes unchanged.
  if (blur_ && backgroundReplacement_.has_picture() && !backgroundReplacement_.Prepare()) {
    return -1;
  }
  if (lowLight_ &&
      lowLightStage_.Apply(planes.y, planes.strideY, planes.u, planes.strideUv, planes.v,
                           planes.strideUv, planes.width, planes.height) != 0) {
    return -1;
  }
  if (!NeedsMask()) return 0;
  if (personMask_->Compute(planes) != 0) return -1;
  const uint8_t* mask = personMask_->mask();
  if (faceBeauty_ && faceBeautyStage_.Apply(planes.y, planes.strideY, planes.u, planes.strideUv,
                                            planes.v, planes.strideUv, planes.width, planes.height,
                                            mask, width_, beautyLevels_) != 0) {
    return -1;
  }
  if (blur_) {
    const uint8_t* chromaMask = personMask_->ChromaMask();
    if (backgroundReplacement_.has_picture()) {
      backgroundReplacement_.Apply(planes, mask, chromaMask, personMask_->mask_chunks(),
                                   personMask_->chroma_chunks());
    } else {
      if (!blurredBefore) backgroundBlur_.Forget();
      FrameShift shift;
      shift.measured = personMask_->PictureShift(&shift.dx, &shift.dy);
      backgroundBlur_.Apply(planes, mask, chromaMask, personMask_->mask_chunks(),
                            personMask_->chroma_chunks(), shift);
      blurredLastFrame_ = true;
    }
  }
  return 0;
}

}  // namespace effects
