/*
 * Passes the engine's calls on to the low-light and face-beauty stages, or to a class that does
 * nothing when those are not built in. `BLUR_HAVE_TONE_STAGES` picks one `Stages` class at compile
 * time, so callers use the same interface in both builds.
 */
#include "effects/tone.h"

#if BLUR_HAVE_TONE_STAGES
#include "effects/face_beauty.h"
#include "effects/low_light.h"
constexpr bool kHaveToneStages = true;
#else
constexpr bool kHaveToneStages = false;
#endif

namespace effects {
namespace {

#if BLUR_HAVE_TONE_STAGES

class Stages : public ToneStages {
 public:
  void Configure(int, int) override { low_light_.Reset(); }
  int LowLight(const I420Planes& frame, int level) override {
    // The level is set only when it differs from the enhancer's own, so frames at a steady level
    // go straight to `Apply`.
    if (level != low_light_.level()) low_light_.SetLevel(level);
    return low_light_.Apply(frame.y, frame.stride_y, frame.u, frame.stride_uv, frame.v,
                            frame.stride_uv, frame.width, frame.height);
  }
  int FaceBeauty(const I420Planes& frame, const uint8_t* person_mask, int mask_stride,
                 const FaceBeautyLevels& levels) override {
    const FaceBeautySettings settings{levels.smoothing, levels.brightening, levels.warmth};
    return face_beauty_.Apply(frame.y, frame.stride_y, frame.u, frame.stride_uv, frame.v,
                              frame.stride_uv, frame.width, frame.height, person_mask, mask_stride,
                              settings);
  }

 private:
  LowLightEnhancer low_light_;
  // The qualifier is needed because the method `FaceBeauty` hides the class name in this scope.
  effects::FaceBeauty face_beauty_;
};

#else

// Stand-in while the library is built without the tone stages: changes nothing.
class Stages : public ToneStages {
 public:
  void Configure(int, int) override {}
  int LowLight(const I420Planes&, int) override { return 0; }
  int FaceBeauty(const I420Planes&, const uint8_t*, int, const FaceBeautyLevels&) override {
    return 0;
  }
};

#endif

}  // namespace

// `Create` returns an object in both builds, so this is how a caller learns whether it changes
// frames.
bool ToneStages::Available() { return kHaveToneStages; }

std::unique_ptr<ToneStages> ToneStages::Create() { return std::make_unique<Stages>(); }

}  // namespace effects
