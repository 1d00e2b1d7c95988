// The face-beauty and low-light stages as the engine uses them.
#pragma once

#include <cstdint>
#include <memory>

#include "effects/i420.h"

namespace effects {

struct FaceBeautyLevels {
  int smoothing = 0;    // 0 to 100
  int brightening = 0;  // 0 to 100
  int warmth = 0;       // 0 to 100
};

class ToneStages {
 public:
  // False when the library was built without them.
  static bool Available();
  static std::unique_ptr<ToneStages> Create();
  virtual ~ToneStages() = default;

  // Sized for a frame; forgets the low-light history.
  virtual void Configure(int width, int height) = 0;
  virtual int LowLight(const I420Planes& frame, int level) = 0;
  virtual int FaceBeauty(const I420Planes& frame, const uint8_t* person_mask, int mask_stride,
                         const FaceBeautyLevels& levels) = 0;
};

}  // namespace effects
