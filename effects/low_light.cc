#include "effects/low_light.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "effects/planes/target_clones.h"

namespace effects {
namespace {

// Curve: x <- x + a*x*(1-x) applied kIterations times on x = (y-16)/219.
constexpr int kIterations = 8;
// Largest luma gain near black, so that sensor noise in the shadows is not blown up: from
// 1.5 for the gentlest curve to 4 for the strongest (a at most level / 10).
float MaxBlackGain(float a) { return 1.5f + 2.5f * a; }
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

namespace {

BLUR_CLONES void BlockMeanRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                              uint8_t* __restrict mean, int count) {
  for (int i = 0; i < count; ++i) {
    mean[i] = static_cast<uint8_t>(
        (top[2 * i] + top[2 * i + 1] + bottom[2 * i] + bottom[2 * i + 1] + 2) >> 2);
  }
}

BLUR_CLONES void PairMeanRow(const uint8_t* __restrict line, uint8_t* __restrict mean, int count) {
  for (int i = 0; i < count; ++i) {
    mean[i] = static_cast<uint8_t>((line[2 * i] + line[2 * i + 1] + 1) >> 1);
  }
}

BLUR_CLONES void ScaleChromaRow(uint8_t* __restrict chroma, const uint16_t* __restrict gain,
                                int count) {
  for (int i = 0; i < count; ++i) {
    const int scaled = 128 + (((chroma[i] - 128) * gain[i] + 128) >> 8);
    chroma[i] = static_cast<uint8_t>(scaled < 0 ? 0 : (scaled > 255 ? 255 : scaled));
  }
}

}  // namespace

int ScaleChromaByLumaPlane(const uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v,
                           int v_stride, int width, int height, const uint16_t gain[256]) {
  if (!ValidChromaArguments(y, y_stride, u, u_stride, v, v_stride, width, height, gain)) return -1;
  // A chunk at a time: block means (vectorised), their gains (a table lookup), then the
  // scaling of both chroma rows (vectorised).
  constexpr int kChunk = 512;
  uint8_t means[kChunk];
  uint16_t gains[kChunk];
  const int full_columns = width / 2;
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    const uint8_t* top = y + static_cast<std::ptrdiff_t>(2 * cy) * y_stride;
    const bool two_rows = 2 * cy + 1 < height;
    const uint8_t* bottom = two_rows ? top + y_stride : top;
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(cy) * u_stride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(cy) * v_stride;
    for (int x0 = 0; x0 < full_columns; x0 += kChunk) {
      const int count = std::min(kChunk, full_columns - x0);
      if (two_rows) {
        BlockMeanRow(top + 2 * x0, bottom + 2 * x0, means, count);
      } else {
        PairMeanRow(top + 2 * x0, means, count);
      }
      for (int i = 0; i < count; ++i) gains[i] = gain[means[i]];
      ScaleChromaRow(pu + x0, gains, count);
      ScaleChromaRow(pv + x0, gains, count);
    }
    if (width & 1) {
      const int cx = full_columns;
      const int g = two_rows ? gain[(top[2 * cx] + bottom[2 * cx] + 1) >> 1] : gain[top[2 * cx]];
      pu[cx] = ScaleChroma(pu[cx], g);
      pv[cx] = ScaleChroma(pv[cx], g);
    }
  }
  return 0;
}

void BuildPairLut(const uint8_t lut[256], uint16_t pair_lut[65536]) {
  // Each byte of the pair maps on its own, so the table is the same whatever the byte order.
  for (int i = 0; i < 65536; ++i) {
    pair_lut[i] = static_cast<uint16_t>(lut[i & 0xff] | (lut[i >> 8] << 8));
  }
}

int ApplyLumaPairLutPlane(uint8_t* y, int y_stride, int width, int height,
                          const uint16_t pair_lut[65536]) {
  if (!ValidPlane(y, y_stride, width, height) || pair_lut == nullptr) return -1;
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    int x = 0;
    // Four lookups for eight pixels.
    for (; x + 8 <= width; x += 8) {
      uint16_t in[4];
      std::memcpy(in, line + x, 8);
      uint16_t out[4] = {pair_lut[in[0]], pair_lut[in[1]], pair_lut[in[2]], pair_lut[in[3]]};
      std::memcpy(line + x, out, 8);
    }
    for (; x < width; ++x) {
      // A lone byte maps like the first byte of a pair made of itself.
      uint16_t single = static_cast<uint16_t>(line[x] | (line[x] << 8));
      uint16_t mapped = pair_lut[single];
      std::memcpy(&line[x], &mapped, 1);
    }
  }
  return 0;
}

}  // namespace effects
