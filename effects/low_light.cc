#include "effects/low_light.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace effects {
namespace {

// Curve: x <- x + a*x*(1-x) applied kIterations times on x = (y-16)/219.
constexpr int kIterations = 8;
// Largest luma gain near black, so that sensor noise in the shadows is not blown up.
constexpr float kMaxBlackGain = 4.0f;
// Chroma follows the luma gain to this power (below 1: less saturation than a plain scale).
constexpr float kChromaExponent = 0.6f;
// Per-frame weight of a new curve strength (a time constant of about 10 frames) and the dead
// band inside which the strength is kept, so that noise in a static scene does not pump.
constexpr float kSmoothing = 0.1f;
constexpr float kDeadBand = 0.004f;
// Below this strength the curve is the identity and the frame is not touched.
constexpr float kNegligibleStrength = 0.002f;

bool ValidPlane(const void* p, int stride, int width, int height) {
  return p != nullptr && width > 0 && height > 0 && stride >= width;
}

float Curve(float x, float a) {
  float fx = x;
  for (int i = 0; i < kIterations; ++i) fx += a * fx * (1.0f - fx);
  return std::min(fx, kMaxBlackGain * x);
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

float TargetMean(int level) { return 0.275f + 0.0275f * level; }
float MaxStrength(int level) { return 0.1f * level; }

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
  black_gain = std::min(black_gain, kMaxBlackGain);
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

LowLightEnhancer::LowLightEnhancer() { BuildLowLightCurve(0.0f, luma_lut_, chroma_gain_); }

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
    lut_strength_ = strength;
  }
  smoothed_strength_ = strength;
  if (strength < kNegligibleStrength) return 0;
  // Chroma first: it reads the original luma.
  ScaleChromaByLumaPlane(y, y_stride, u, u_stride, v, v_stride, width, height, chroma_gain_);
  ApplyLumaLutPlane(y, y_stride, width, height, luma_lut_);
  return 0;
}

// --- Plane functions -----------------------------------------------------------------------

int LumaHistogram_C(const uint8_t* y, int y_stride, int width, int height, int step,
                    uint32_t histogram[256]) {
  if (!ValidPlane(y, y_stride, width, height) || step < 1 || histogram == nullptr) return -1;
  std::memset(histogram, 0, 256 * sizeof(uint32_t));
  for (int row = 0; row < height; row += step) {
    for (int x = 0; x < width; x += step)
      ++histogram[y[static_cast<std::ptrdiff_t>(row) * y_stride + x]];
  }
  return 0;
}

int LumaHistogram(const uint8_t* y, int y_stride, int width, int height, int step,
                  uint32_t histogram[256]) {
  if (!ValidPlane(y, y_stride, width, height) || step < 1 || histogram == nullptr) return -1;
  // Four partial histograms break the store-to-load chain on runs of equal values.
  uint32_t partial[4][256];
  std::memset(partial, 0, sizeof(partial));
  for (int row = 0; row < height; row += step) {
    const uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    int x = 0;
    for (; x + 3 * step < width; x += 4 * step) {
      ++partial[0][line[x]];
      ++partial[1][line[x + step]];
      ++partial[2][line[x + 2 * step]];
      ++partial[3][line[x + 3 * step]];
    }
    for (; x < width; x += step) ++partial[0][line[x]];
  }
  for (int i = 0; i < 256; ++i) {
    histogram[i] = partial[0][i] + partial[1][i] + partial[2][i] + partial[3][i];
  }
  return 0;
}

int ApplyLumaLutPlane_C(uint8_t* y, int y_stride, int width, int height, const uint8_t lut[256]) {
  if (!ValidPlane(y, y_stride, width, height) || lut == nullptr) return -1;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    for (int x = 0; x < width; ++x) line[x] = lut[line[x]];
  }
  return 0;
}

int ApplyLumaLutPlane(uint8_t* y, int y_stride, int width, int height, const uint8_t lut[256]) {
  if (!ValidPlane(y, y_stride, width, height) || lut == nullptr) return -1;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    int x = 0;
    // Eight lookups a word: one load and one store for eight pixels.
    for (; x + 8 <= width; x += 8) {
      uint64_t in;
      std::memcpy(&in, line + x, 8);
      uint64_t out = 0;
      for (int byte = 0; byte < 8; ++byte) {
        out |= static_cast<uint64_t>(lut[(in >> (8 * byte)) & 0xff]) << (8 * byte);
      }
      std::memcpy(line + x, &out, 8);
    }
    for (; x < width; ++x) line[x] = lut[line[x]];
  }
  return 0;
}

namespace {

inline uint8_t ScaleChroma(int c, int gain) {
  int scaled = 128 + (((c - 128) * gain + 128) >> 8);
  return static_cast<uint8_t>(std::clamp(scaled, 0, 255));
}

bool ValidChromaArguments(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride,
                          const uint8_t* v, int v_stride, int width, int height,
                          const uint16_t* gain) {
  const int chroma_width = (width + 1) / 2;
  const int chroma_height = (height + 1) / 2;
  return ValidPlane(y, y_stride, width, height) &&
         ValidPlane(u, u_stride, chroma_width, chroma_height) &&
         ValidPlane(v, v_stride, chroma_width, chroma_height) && gain != nullptr;
}

}  // namespace

int ScaleChromaByLumaPlane_C(const uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                             int v_stride, int width, int height, const uint16_t gain[256]) {
  if (!ValidChromaArguments(y, y_stride, u, u_stride, v, v_stride, width, height, gain)) return -1;
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (width + 1) / 2; ++cx) {
      int sum = 0;
      int count = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          int row = 2 * cy + dy;
          int x = 2 * cx + dx;
          if (row < height && x < width) {
            sum += y[static_cast<std::ptrdiff_t>(row) * y_stride + x];
            ++count;
          }
        }
      }
      int mean = (sum + count / 2) / count;
      uint8_t* pu = u + static_cast<std::ptrdiff_t>(cy) * u_stride + cx;
      uint8_t* pv = v + static_cast<std::ptrdiff_t>(cy) * v_stride + cx;
      *pu = ScaleChroma(*pu, gain[mean]);
      *pv = ScaleChroma(*pv, gain[mean]);
    }
  }
  return 0;
}

int ScaleChromaByLumaPlane(const uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                           int v_stride, int width, int height, const uint16_t gain[256]) {
  if (!ValidChromaArguments(y, y_stride, u, u_stride, v, v_stride, width, height, gain)) return -1;
  const int full_columns = width / 2;
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const uint8_t* top = y + static_cast<std::ptrdiff_t>(2 * cy) * y_stride;
    const bool two_rows = 2 * cy + 1 < height;
    const uint8_t* bottom = two_rows ? top + y_stride : top;
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(cy) * u_stride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(cy) * v_stride;
    if (two_rows) {
      for (int cx = 0; cx < full_columns; ++cx) {
        int mean = (top[2 * cx] + top[2 * cx + 1] + bottom[2 * cx] + bottom[2 * cx + 1] + 2) >> 2;
        int g = gain[mean];
        pu[cx] = ScaleChroma(pu[cx], g);
        pv[cx] = ScaleChroma(pv[cx], g);
      }
    } else {
      for (int cx = 0; cx < full_columns; ++cx) {
        int g = gain[(top[2 * cx] + top[2 * cx + 1] + 1) >> 1];
        pu[cx] = ScaleChroma(pu[cx], g);
        pv[cx] = ScaleChroma(pv[cx], g);
      }
    }
    if (width & 1) {
      int cx = full_columns;
      int g = two_rows ? gain[(top[2 * cx] + bottom[2 * cx] + 1) >> 1] : gain[top[2 * cx]];
      pu[cx] = ScaleChroma(pu[cx], g);
      pv[cx] = ScaleChroma(pv[cx], g);
    }
  }
  return 0;
}

}  // namespace effects
