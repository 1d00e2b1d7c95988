// Face beauty on I420 frames in place: edge-preserving skin smoothing, skin brightening and a
// rosy warmth, limited to skin-coloured pixels inside the person.
#pragma once

#include <cstdint>
#include <memory>

namespace effects {

// Strongest level of each face-beauty effect; 0 is off.
constexpr int kMaxFaceBeautyLevel = 100;

// What each effect does at kMaxFaceBeautyLevel; lower levels do a proportional share.
// Smoothing: an edge-preserving filter removes this share of the fine skin texture where the
// skin is flat, less on stronger detail; edges (eyes, brows, lips, outline) are kept.
constexpr float kMaxSkinTextureRemoved = 0.85f;
// Brightening: luma levels added to mid-grey skin; black and white stay where they are.
constexpr int kMaxSkinLumaLift = 20;
// Warmth: a rosy shift of the skin's chroma, this much added to Cr and taken from Cb.
constexpr int kMaxWarmthCr = 8;
constexpr int kMaxWarmthCb = 3;

// The face-beauty levels, each 0 to kMaxFaceBeautyLevel; values outside are clamped (by
// FaceBeauty::Apply, the one place).
struct FaceBeautyLevels {
  int smoothing = 0;
  int brightening = 0;
  int warmth = 0;
};

// Frame-sized face beauty: the skin found on a reduced grid, a guided filter there, and the
// frame retouched from its coefficients. Each step keeps buffers for the frame size between
// frames, so steady-state frames allocate nothing.
class FaceBeauty {
 public:
  FaceBeauty();
  ~FaceBeauty();
  FaceBeauty(const FaceBeauty&) = delete;
  FaceBeauty& operator=(const FaceBeauty&) = delete;

  // Takes the scratch buffers for width x height frames ahead of Apply; 0 x 0 releases them.
  // False, with none kept, when there is no memory for them.
  bool Reserve(int width, int height);
  // Applies the stage to a width x height I420 frame (chroma ceil(width/2) x ceil(height/2),
  // U and V with one stride).
  // `personMask` is width x height, 0..255 (255 = person). All levels 0 leaves the frame
  // untouched. Returns 0, or -1 for bad arguments, sides above kMaxSide or no memory for the
  // scratch buffers (frame untouched).
  int Apply(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
            int height, const uint8_t* personMask, int maskStride, const FaceBeautyLevels& levels);

 private:
  struct Stages;
  std::unique_ptr<Stages> stages_;
};

// Skin likelihood 0..255 of a (Cb, Cr) pair, exposed for tests: 255 well inside the usual
// skin cluster, falling softly to 0 outside it.
uint8_t SkinLikelihood(int cb, int cr);

}  // namespace effects
