// Low-light enhancement on I420 frames in place: a motion-adaptive temporal denoise, then an
// adaptive tone curve on luma from the frame's own histogram, chroma scaled to match, the curve
// smoothed over time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "effects/planes/denoise_planes.h"

namespace effects {

// Levels: 0 leaves frames alone; 1 (gentle) to 10 (strongest) set how far a dark frame is
// lifted: the curve brings the frame's mean luma up towards a target that grows with the level,
// with a curve strength and a gain near black that grow with it too, so that noise in the
// blacks is not blown up. A frame already at or above the target is left exactly as it is once
// the curve has settled (the strength follows the scene with a time constant of about 10
// frames). Values outside 0..10 are clamped.
constexpr int kLowLightLevelMin = 0;
constexpr int kLowLightLevelMax = 10;
// The target of the mean luma, as a share of the video range: base + level * step (36% at 3,
// 44% at 6, 55% at 10).
constexpr float kLowLightTargetBase = 0.275f;
constexpr float kLowLightTargetPerLevel = 0.0275f;
// The curve strength is at most level * this; strength 1 is the strongest curve.
constexpr float kLowLightStrengthPerLevel = 0.1f;
// The gain near black is at most base + strength * step: 1.5x for the gentlest curve, 2.25x at
// level 3, 3x at 6, 4x at 10.
constexpr float kLowLightBlackGainBase = 1.5f;
constexpr float kLowLightBlackGainPerStrength = 2.5f;
// The denoise, before the curve: each pixel is blended with its own filtered past (moved by
// the picture's global motion), the history's weight falling with the local difference from
// it (the larger of a weighted mean over three pixels of a row and the pixel's own) measured
// against the noise found in the frame's flat blocks: full up to kDenoiseFullSigmas, nothing
// from kDenoiseKneeSigmas on, so a still region averages and what moves or changes is taken
// as it is. On the benchmark's dark clip these kept the noise of a still wall at 0.39 of the
// curve alone's and 0.94 of the detail of a portrait moving 6 pixels a frame; blocks of 4x4
// pixels that change on their own (beyond the picture's motion) are also taken as they are,
// which kept 0.99 of it. Its weight grows with the brightness gain the curve applies, full
// from kDenoiseFullGain on: a frame the curve leaves alone is not denoised either.
constexpr float kDenoiseMaxWeight = 0.75f;
constexpr float kDenoiseFullSigmas = 2.0f;
constexpr float kDenoiseKneeSigmas = 3.5f;
constexpr float kDenoiseFullGain = 1.5f;

class LowLightEnhancer {
 public:
  LowLightEnhancer();

  void SetLevel(int level);
  int level() const { return level_; }
  // Forgets the temporal state (after a size change or a pause); the next frame's curve is
  // taken as it is.
  void Reset();
  // Sizes the denoise's history for width x height frames (0 x 0 frees it), forgetting it.
  // False without memory for it: what was taken is given back.
  bool Reserve(int width, int height);
  // Enhances a width x height I420 frame (chroma ceil(width/2) x ceil(height/2)) in place.
  // Returns 0, or -1 for bad arguments or no memory for the denoise's history (frame
  // untouched). Allocates only when the frame size is not the one reserved for.
  int Apply(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
            int height);

  // The curve strength in use after the last Apply (0 = identity), for tests.
  float curve_strength() const { return smoothedStrength_; }
  // The luma's noise (standard deviation in levels) and the history's largest weight
  // (0 to 1) of the last Apply, and the motion (in pixels) the history was moved by; for tests.
  float noise_level() const { return lumaNoise_; }
  float denoise_weight() const { return denoiseWeight_; }
  int motion_x() const { return motionX_; }
  int motion_y() const { return motionY_; }
  // Switches the denoise off for measurements against the curve alone (on by default).
  void set_denoise(bool enable) { denoise_ = enable; }

 private:
  // The buffers Reserve sizes.
  std::array<std::vector<uint8_t>*, 10> SizedBuffers() {
    return {&historyY_,   &historyU_, &historyV_,      &small_,  &previousSmall_,
            &movedSmall_, &moving_,   &movingScratch_, &coarse_, &previousCoarse_};
  }
  // The denoise of one frame in place, before the curve, its history reserved.
  void Denoise(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride, int width,
               int height, const uint32_t histogram[256]);

  int level_ = 0;
  bool haveState_ = false;
  float smoothedStrength_ = 0.0f;
  float lutStrength_ = 0.0f;  // the strength lumaLut_ and chromaGain_ were built for
  uint8_t lumaLut_[256];
  uint16_t chromaGain_[256];
  std::vector<uint16_t> pairLut_;  // lumaLut_ for two pixels at once

  bool denoise_ = true;
  bool haveHistory_ = false;
  int historyWidth_ = 0;
  int historyHeight_ = 0;
  // The last denoised frame, in luma and chroma.
  std::vector<uint8_t> historyY_;
  std::vector<uint8_t> historyU_;
  std::vector<uint8_t> historyV_;
  // The luma in blocks, of this frame and the last, for the motion and scene cuts.
  int smallWidth_ = 0;
  int smallHeight_ = 0;
  std::vector<uint8_t> small_;
  std::vector<uint8_t> previousSmall_;
  std::vector<uint8_t> movedSmall_;  // the last frame's moved by the picture's motion
  std::vector<uint8_t> moving_;      // 1 for the blocks that move on their own
  std::vector<uint8_t> movingScratch_;
  // The blocks two by two, of this frame and the last: the motion estimate needs no more.
  int coarseWidth_ = 0;
  int coarseHeight_ = 0;
  std::vector<uint8_t> coarse_;
  std::vector<uint8_t> previousCoarse_;
  float lumaNoise_ = 0.0f;  // smoothed over frames; 0 before the first estimate
  float chromaNoise_ = 0.0f;
  float denoiseWeight_ = 0.0f;
  int motionX_ = 0;
  int motionY_ = 0;
};

// The denoise's weights for a plane whose noise is `sigma` levels, at a share `strength` (0 to
// 1) of the largest.
DenoiseWeights LowLightDenoiseWeights(float sigma, float strength);

// The tone curve of strength `a` (0 = identity, 1 = strongest) as a LUT over video-range luma
// (16..235; values outside stay), its slope at black limited, and the matching chroma gains.
void BuildLowLightCurve(float a, uint8_t lumaLut[256], uint16_t chromaGain[256]);

}  // namespace effects
