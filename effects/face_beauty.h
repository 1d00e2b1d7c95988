// Face beauty on I420 frames in place: edge-preserving skin smoothing, skin brightening and a
// rosy warmth, limited to skin-coloured pixels inside the person.
#pragma once

#include <cstdint>
#include <memory>

namespace effects {

// Strongest level of each face-beauty effect; 0 is off.
constexpr int kMaxFaceBeautyLevel = 100;

// The face-beauty levels, each 0 to kMaxFaceBeautyLevel; values outside are clamped (by
// FaceBeauty::Apply, the one place). What each does at the strongest level:
struct FaceBeautyLevels {
  // An edge-preserving filter removes up to 85% of the fine skin texture where the skin is
  // flat, less on stronger detail; edges (eyes, brows, lips, outline) are kept.
  int smoothing = 0;
  // A mid-grey skin luma is raised by about 20 levels; black and white stay where they are.
  int brightening = 0;
  // A rosy shift of the skin's chroma: about 8 added to Cr and 3 taken from Cb.
  int warmth = 0;
};

// Frame-sized face beauty stage. Scratch buffers follow the frame size and are kept between
// frames, so steady-state frames allocate nothing.
class FaceBeauty {
 public:
  FaceBeauty();
  ~FaceBeauty();
  FaceBeauty(const FaceBeauty&) = delete;
  FaceBeauty& operator=(const FaceBeauty&) = delete;

  // Applies the stage to a width x height I420 frame (chroma ceil(width/2) x ceil(height/2)).
  // `person_mask` is width x height, 0..255 (255 = person). All levels 0 leaves the frame
  // untouched. Returns 0, or -1 for bad arguments, sides above kMaxSide or no memory for the
  // scratch buffers (frame untouched).
  int Apply(uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride, int width,
            int height, const uint8_t* person_mask, int mask_stride,
            const FaceBeautyLevels& levels);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// Skin likelihood 0..255 of a (Cb, Cr) pair, exposed for tests: 255 well inside the usual
// skin cluster, falling softly to 0 outside it.
uint8_t SkinLikelihood(int cb, int cr);

}  // namespace effects
