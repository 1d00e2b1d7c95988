#include "effects/low_light.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "effects/planes/tone_planes.h"
#include "effects/planes/valid_plane.h"

namespace effects {
namespace {

// Curve: x <- x + a*x*(1-x) applied kIterations times on x = (y-16)/219.
constexpr int kIterations = 8;
// Largest luma gain near black, so that sensor noise in the shadows is not blown up.
float MaxBlackGain(float a) { return kLowLightBlackGainBase + kLowLightBlackGainPerStrength * a; }
// Chroma follows the luma gain to this power (below 1: less saturation than a plain scale).
constexpr float kChromaExponent = 0.6f;
// Per-frame weight of a new curve strength (a time constant of about 10 frames) and the dead
// band inside which the strength is kept, so that noise in a static scene does not pump.
constexpr float kSmoothing = 0.1f;
constexpr float kDeadBand = 0.004f;
// Below this strength the curve is the identity and the frame is not touched.
constexpr float kNegligibleStrength = 0.002f;

float Curve(float x, float a) {
  float fx = x;
  for (int i = 0; i < kIterations; ++i) fx += a * fx * (1.0f - fx);
  return std::min(fx, MaxBlackGain(a) * x);
}

// Mean of the curve's output over the histogram, on the 0..1 scale.
float MappedMean(const double weight[256], float a) {
  double sum = 0.0;
  for (int level = 0; level < 256; ++level) {
    if (weight[level] == 0.0) continue;
    float x = std::clamp((level - 16) / 219.0f, 0.0f, 1.0f);
    sum += weight[level] * Curve(x, a);
  }
  return static_cast<float>(sum);
}

float TargetMean(int level) { return kLowLightTargetBase + kLowLightTargetPerLevel * level; }
float MaxStrength(int level) { return kLowLightStrengthPerLevel * level; }

// The curve strength that lifts the frame's mean to the level's target, 0 when it is there.
float StrengthForHistogram(const uint32_t histogram[256], int level) {
  double total = 0.0;
  for (int i = 0; i < 256; ++i) total += histogram[i];
  if (total == 0.0) return 0.0f;
  double weight[256];
  for (int i = 0; i < 256; ++i) weight[i] = histogram[i] / total;
  const float target = TargetMean(level);
  float low = 0.0f;
  float high = MaxStrength(level);
  if (MappedMean(weight, low) >= target) return 0.0f;
  if (MappedMean(weight, high) <= target) return high;
  for (int step = 0; step < 16; ++step) {
    float middle = 0.5f * (low + high);
    if (MappedMean(weight, middle) < target) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return 0.5f * (low + high);
}

}  // namespace

void BuildLowLightCurve(float a, uint8_t luma_lut[256], uint16_t chroma_gain[256]) {
  a = std::clamp(a, 0.0f, 1.0f);
  float black_gain = 1.0f;
  for (int i = 0; i < kIterations; ++i) black_gain *= 1.0f + a;
  black_gain = std::min(black_gain, MaxBlackGain(a));
  for (int level = 0; level < 256; ++level) {
    float gain = 1.0f;
    if (level < 16) {
      luma_lut[level] = static_cast<uint8_t>(level);
      gain = black_gain;
    } else if (level > 235) {
      luma_lut[level] = static_cast<uint8_t>(level);
    } else {
      float x = (level - 16) / 219.0f;
      float fx = Curve(x, a);
      luma_lut[level] = static_cast<uint8_t>(std::lround(16.0f + 219.0f * fx));
      gain = level == 16 ? black_gain : fx / x;
    }
    chroma_gain[level] =
        static_cast<uint16_t>(std::lround(256.0f * std::pow(gain, kChromaExponent)));
  }
}

LowLightEnhancer::LowLightEnhancer() : pair_lut_(65536) {
  BuildLowLightCurve(0.0f, luma_lut_, chroma_gain_);
  BuildPairLut(luma_lut_, pair_lut_.data());
}

void LowLightEnhancer::SetLevel(int level) {
  level_ = std::clamp(level, kLowLightLevelMin, kLowLightLevelMax);
}

void LowLightEnhancer::Reset() {
  have_state_ = false;
  smoothed_strength_ = 0.0f;
}

int LowLightEnhancer::Apply(uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                            int v_stride, int width, int height) {
  if (!ValidPlane(y, y_stride, width, height)) return -1;
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  if (!ValidPlane(u, u_stride, chroma_width, chroma_height) ||
      !ValidPlane(v, v_stride, chroma_width, chroma_height)) {
    return -1;
  }
  if (level_ == 0) {
    Reset();
    return 0;
  }
  // A quarter of a million samples or so is plenty for the mean.
  const int step = std::max(1, std::min(width / 480, height / 270));
  uint32_t histogram[256];
  LumaHistogram(y, y_stride, width, height, step, histogram);
  const float target = StrengthForHistogram(histogram, level_);
  float strength = smoothed_strength_;
  if (!have_state_) {
    strength = target;
    have_state_ = true;
  } else if (std::fabs(target - strength) > kDeadBand) {
    strength += kSmoothing * (target - strength);
  }
  if (strength != lut_strength_) {
    BuildLowLightCurve(strength, luma_lut_, chroma_gain_);
    BuildPairLut(luma_lut_, pair_lut_.data());
    lut_strength_ = strength;
  }
  smoothed_strength_ = strength;
  if (strength < kNegligibleStrength) return 0;
  // Chroma first: it reads the original luma.
  ScaleChromaByLumaPlane(y, y_stride, u, u_stride, v, v_stride, width, height, chroma_gain_);
  ApplyLumaPairLutPlane(y, y_stride, width, height, pair_lut_.data());
  return 0;
}

}  // namespace effects
