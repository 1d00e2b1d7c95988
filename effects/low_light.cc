#include "effects/low_light.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "effects/planes/denoise_planes.h"
#include "effects/planes/motion_planes.h"
#include "effects/planes/resample.h"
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

// The luma in blocks of this many pixels a side is what the scene cuts and the blocks that
// move on their own are found on, its noise a quarter of the frame's; the picture's motion is
// estimated on blocks twice as large (160x90 at 1280x720, up to 32 pixels a frame) and
// checked on these.
constexpr int kMotionBlock = 4;
// About this many rows of each plane enter the noise estimate: some 2,000 blocks at 1280x720.
constexpr int kNoiseRows = 48;
// The noise is read at this share of the blocks, the flattest: with half of a frame
// textured it is still among the flat ones. For Gaussian noise of deviation sigma that
// block's high-pass sum is about this many sigmas (mean 62.5, deviation 11.4).
constexpr double kNoiseQuantile = 0.1;
constexpr double kNoiseBlockSumPerSigma = 48.0;
// Luma blocks whose mean lies outside these levels are left out of the noise estimate: a
// dark room's crushed blacks and a window's clipped whites are flat without noise, and would
// be taken for a clean camera.
constexpr int kNoiseLowestLuma = 20;
constexpr int kNoiseHighestLuma = 235;
// Below this the noise is taken as this: rounding alone leaves about 0.3.
constexpr float kLeastNoise = 0.5f;
// A new estimate's weight in the smoothed noise level.
constexpr float kNoiseSmoothing = 0.3f;
// A block has changed when it differs by more than kChangeLevels plus kChangeSigmas times its
// noise (a quarter of the pixels'). A scene cut: more than kCutShare of the blocks changed,
// with the motion and without; the history is then dropped at once.
constexpr float kChangeLevels = 8.0f;
constexpr float kChangeSigmas = 2.0f;
constexpr float kCutShare = 0.5f;
// The motion estimate is a least-squares fit: with a still camera and a person moving in front
// of a plain room it follows the person part of the way. It is taken only when it leaves at
// least this share of the blocks fewer changed than no motion does; a motion under half a
// block (2 pixels a frame) cannot be told from none at the blocks' size and is not followed.
constexpr float kMotionShare = 0.02f;
// A block moves on its own (a person before a still room) when it differs from the last
// frame's, after the picture's motion, by more than kMovingLevels plus kMovingSigmas times
// its noise; it and its neighbours are then taken as they are, so that a moving person keeps
// its detail. On the benchmark's clip this kept 0.99 of the moving portrait's detail for 0.02
// more of the still wall's noise; with 2 sigmas, noise of 6.6 levels marked many still blocks
// as moving (0.41 of the curve alone's flicker left on a still photograph, 0.35 with 2.5);
// with 3, less of the portrait's high-pass energy was kept (0.896, 0.917 with 2.5).
constexpr float kMovingLevels = 2.0f;
constexpr float kMovingSigmas = 2.5f;
constexpr int kMovingGap = 3;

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

// The noise level (standard deviation in levels) the block histogram tells, 0 without blocks.
float NoiseFromHistogram(const uint32_t histogram[kNoiseBins], uint32_t blocks) {
  if (blocks == 0) return 0.0f;
  const double wanted = kNoiseQuantile * blocks;
  double seen = 0.0;
  for (int bin = 0; bin < kNoiseBins; ++bin) {
    const double next = seen + histogram[bin];
    if (next >= wanted) {
      // Linear within the bin.
      const double within = histogram[bin] ? (wanted - seen) / histogram[bin] : 0.0;
      return static_cast<float>((bin + within) * kNoiseBinWidth / kNoiseBlockSumPerSigma);
    }
    seen = next;
  }
  return static_cast<float>(kNoiseBins * kNoiseBinWidth / kNoiseBlockSumPerSigma);
}

// The noise of a plane, estimated on about kNoiseRows of its rows from blocks whose mean lies
// from `low` to `high`; blocks counted added to *blocks, their histogram to `histogram`.
void AddNoiseHistogram(const uint8_t* plane, int stride, int width, int height, int low, int high,
                       uint32_t histogram[kNoiseBins], uint32_t* blocks) {
  uint32_t own[kNoiseBins];
  const int counted = NoiseHistogram(plane, stride, width, height, std::max(1, height / kNoiseRows),
                                     low, high, own);
  if (counted <= 0) return;
  for (int bin = 0; bin < kNoiseBins; ++bin) histogram[bin] += own[bin];
  *blocks += static_cast<uint32_t>(counted);
}

// Every other row of the cells at least `margin` from the edges, those of `current` that
// differ from `previous` moved by (dx, dy) cells (|dx|, |dy| <= margin) by more than
// `threshold`; the cells compared in *compared.
int ChangedCells(const uint8_t* previous, const uint8_t* current, int width, int height, int dx,
                 int dy, int margin, float threshold, int* compared) {
  int changed = 0;
  *compared = 0;
  const int limit = static_cast<int>(threshold);
  for (int y = margin; y < height - margin; y += 2) {
    const uint8_t* now = current + static_cast<ptrdiff_t>(y) * width;
    const uint8_t* before = previous + static_cast<ptrdiff_t>(y - dy) * width - dx;
    for (int x = margin; x < width - margin; ++x) changed += std::abs(now[x] - before[x]) > limit;
    *compared += std::max(0, width - 2 * margin);
  }
  return changed;
}

// moving = 1 where |current - previous| > threshold or next to such a block, 0 elsewhere;
// `scratch` holds a plane of the same size.
void MarkMovingBlocks(const uint8_t* previous, const uint8_t* current, int width, int height,
                      float threshold, uint8_t* scratch, uint8_t* moving) {
  const int limit = static_cast<int>(threshold);
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) scratch[i] = std::abs(current[i] - previous[i]) > limit;
  // Grown by a block each way: along the rows into `moving`.
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = scratch + static_cast<size_t>(y) * width;
    uint8_t* out = moving + static_cast<size_t>(y) * width;
    if (width == 1) {
      out[0] = in[0];
      continue;
    }
    out[0] = in[0] | in[1];
    for (int x = 1; x + 1 < width; ++x) out[x] = in[x - 1] | in[x] | in[x + 1];
    out[width - 1] = in[width - 2] | in[width - 1];
  }
  // Then down the columns into `scratch`.
  for (int y = 0; y < height; ++y) {
    const uint8_t* above = moving + static_cast<size_t>(std::max(0, y - 1)) * width;
    const uint8_t* in = moving + static_cast<size_t>(y) * width;
    const uint8_t* below = moving + static_cast<size_t>(std::min(height - 1, y + 1)) * width;
    uint8_t* out = scratch + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = above[x] | in[x] | below[x];
  }
  // Still gaps of up to kMovingGap blocks between moving ones belong to what moves (a part
  // too plain to tell), and would split the row into short runs: a still block is filled
  // when moving ones lie a blocks before it and b after with a + b <= kMovingGap + 1.
  static_assert(kMovingGap == 3, "the pairs below are those of a gap of 3");
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = scratch + static_cast<size_t>(y) * width;
    uint8_t* out = moving + static_cast<size_t>(y) * width;
    const auto at = [&](int x) -> uint8_t { return x >= 0 && x < width ? in[x] : 0; };
    const auto filled = [](uint8_t m3, uint8_t m2, uint8_t m1, uint8_t c, uint8_t p1, uint8_t p2,
                           uint8_t p3) -> uint8_t {
      return c | (m1 & (p1 | p2 | p3)) | (m2 & (p1 | p2)) | (m3 & p1);
    };
    const int interiorEnd = std::max(kMovingGap, width - kMovingGap);
    for (int x = 0; x < std::min(width, kMovingGap); ++x) {
      out[x] = filled(at(x - 3), at(x - 2), at(x - 1), in[x], at(x + 1), at(x + 2), at(x + 3));
    }
    for (int x = kMovingGap; x < interiorEnd; ++x) {
      out[x] = filled(in[x - 3], in[x - 2], in[x - 1], in[x], in[x + 1], in[x + 2], in[x + 3]);
    }
    for (int x = interiorEnd; x < width; ++x) {
      out[x] = filled(at(x - 3), at(x - 2), at(x - 1), in[x], at(x + 1), at(x + 2), at(x + 3));
    }
  }
}

}  // namespace

DenoiseWeights LowLightDenoiseWeights(float sigma, float strength) {
  // The kernel's local difference is in quarter levels.
  DenoiseWeights weights;
  weights.limit = std::clamp(
      static_cast<int>(std::lround(256.0f * kDenoiseMaxWeight * std::clamp(strength, 0.0f, 1.0f))),
      0, kMaxDenoiseWeight);
  weights.knee = std::clamp(static_cast<int>(std::lround(4.0f * kDenoiseKneeSigmas * sigma)), 1,
                            kMaxDenoiseKnee);
  const float ramp = std::max(1.0f, 4.0f * (kDenoiseKneeSigmas - kDenoiseFullSigmas) * sigma);
  weights.slope = std::clamp(static_cast<int>(std::lround(1024.0f * weights.limit / ramp)), 1,
                             kMaxDenoiseSlope);
  return weights;
}

void BuildLowLightCurve(float a, uint8_t lumaLut[256], uint16_t chromaGain[256]) {
  a = std::clamp(a, 0.0f, 1.0f);
  float blackGain = 1.0f;
  for (int i = 0; i < kIterations; ++i) blackGain *= 1.0f + a;
  blackGain = std::min(blackGain, MaxBlackGain(a));
  for (int level = 0; level < 256; ++level) {
    float gain = 1.0f;
    if (level < 16) {
      lumaLut[level] = static_cast<uint8_t>(level);
      gain = blackGain;
    } else if (level > 235) {
      lumaLut[level] = static_cast<uint8_t>(level);
    } else {
      float x = (level - 16) / 219.0f;
      float fx = Curve(x, a);
      lumaLut[level] = static_cast<uint8_t>(std::lround(16.0f + 219.0f * fx));
      gain = level == 16 ? blackGain : fx / x;
    }
    chromaGain[level] =
        static_cast<uint16_t>(std::lround(256.0f * std::pow(gain, kChromaExponent)));
  }
}

LowLightEnhancer::LowLightEnhancer() : pairLut_(65536) {
  BuildLowLightCurve(0.0f, lumaLut_, chromaGain_);
  BuildPairLut(lumaLut_, pairLut_.data());
}

void LowLightEnhancer::SetLevel(int level) {
  level_ = std::clamp(level, kLowLightLevelMin, kLowLightLevelMax);
}

void LowLightEnhancer::Reset() {
  haveState_ = false;
  smoothedStrength_ = 0.0f;
  haveHistory_ = false;
  lumaNoise_ = chromaNoise_ = 0.0f;
}

bool LowLightEnhancer::Reserve(int width, int height) {
  if (width == historyWidth_ && height == historyHeight_) return true;
  haveHistory_ = false;
  historyWidth_ = historyHeight_ = 0;
  width = std::max(0, width);
  height = std::max(0, height);
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  const int smallWidth = (width + kMotionBlock - 1) / kMotionBlock;
  const int smallHeight = (height + kMotionBlock - 1) / kMotionBlock;
  const size_t small = static_cast<size_t>(smallWidth) * smallHeight;
  try {
    for (auto* buffer : SizedBuffers()) std::vector<uint8_t>().swap(*buffer);
    historyY_.resize(luma);
    historyU_.resize(chroma);
    historyV_.resize(chroma);
    for (auto* buffer : {&small_, &previousSmall_, &movedSmall_, &moving_, &movingScratch_}) {
      buffer->resize(small);
    }
    const size_t coarse = static_cast<size_t>((smallWidth + 1) / 2) * ((smallHeight + 1) / 2);
    coarse_.resize(coarse);
    previousCoarse_.resize(coarse);
  } catch (const std::bad_alloc&) {
    for (auto* buffer : SizedBuffers()) std::vector<uint8_t>().swap(*buffer);
    return false;
  }
  smallWidth_ = smallWidth;
  smallHeight_ = smallHeight;
  coarseWidth_ = (smallWidth + 1) / 2;
  coarseHeight_ = (smallHeight + 1) / 2;
  historyWidth_ = width;
  historyHeight_ = height;
  return true;
}

void LowLightEnhancer::Denoise(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                               int vStride, int width, int height, const uint32_t histogram[256]) {
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  // The brightness gain the curve applies to this frame, from its sampled histogram.
  double before = 0.0;
  double after = 0.0;
  for (int level = 0; level < 256; ++level) {
    before += histogram[level] * static_cast<double>(std::max(0, level - 16));
    after += histogram[level] * static_cast<double>(std::max(0, lumaLut_[level] - 16));
  }
  const float gain = before > 0.0 ? static_cast<float>(after / before) : 1.0f;
  const float strength = std::clamp((gain - 1.0f) / (kDenoiseFullGain - 1.0f), 0.0f, 1.0f);

  // The noise of this frame, smoothed over frames.
  uint32_t noiseHistogram[kNoiseBins] = {};
  uint32_t blocks = 0;
  AddNoiseHistogram(y, yStride, width, height, kNoiseLowestLuma, kNoiseHighestLuma, noiseHistogram,
                    &blocks);
  const float lumaNoise = std::max(kLeastNoise, NoiseFromHistogram(noiseHistogram, blocks));
  std::fill(noiseHistogram, noiseHistogram + kNoiseBins, 0u);
  blocks = 0;
  AddNoiseHistogram(u, uStride, chromaWidth, chromaHeight, 0, 255, noiseHistogram, &blocks);
  AddNoiseHistogram(v, vStride, chromaWidth, chromaHeight, 0, 255, noiseHistogram, &blocks);
  const float chromaNoise = std::max(kLeastNoise, NoiseFromHistogram(noiseHistogram, blocks));
  if (lumaNoise_ == 0.0f) {
    lumaNoise_ = lumaNoise;
    chromaNoise_ = chromaNoise;
  } else {
    lumaNoise_ += kNoiseSmoothing * (lumaNoise - lumaNoise_);
    chromaNoise_ += kNoiseSmoothing * (chromaNoise - chromaNoise_);
  }

  // The picture's motion since the last frame, in whole blocks' worth of pixels.
  DownscalePlaneBlocks(y, yStride, width, height, kMotionBlock, small_.data(), smallWidth_);
  DownscalePlaneBlocks(small_.data(), smallWidth_, smallWidth_, smallHeight_, 2, coarse_.data(),
                       coarseWidth_);
  motionX_ = motionY_ = 0;
  if (haveHistory_) {
    float dx = 0.0f;
    float dy = 0.0f;
    EstimateShift(previousCoarse_.data(), coarseWidth_, coarse_.data(), coarseWidth_, coarseWidth_,
                  coarseHeight_, &dx, &dy);
    dx *= 2.0f;
    dy *= 2.0f;
    const int cellsX = static_cast<int>(std::lround(dx));
    const int cellsY = static_cast<int>(std::lround(dy));
    const int margin = std::max(std::abs(cellsX), std::abs(cellsY)) + 1;
    const float threshold = kChangeLevels + kChangeSigmas * lumaNoise_ / kMotionBlock;
    int compared = 0;
    const int changedStill = ChangedCells(previousSmall_.data(), small_.data(), smallWidth_,
                                          smallHeight_, 0, 0, margin, threshold, &compared);
    int changedMoved = changedStill;
    if (cellsX != 0 || cellsY != 0) {
      changedMoved = ChangedCells(previousSmall_.data(), small_.data(), smallWidth_, smallHeight_,
                                  cellsX, cellsY, margin, threshold, &compared);
    }
    if (compared > 0 && std::min(changedStill, changedMoved) > kCutShare * compared) {
      haveHistory_ = false;
    } else if (changedMoved + kMotionShare * compared < changedStill) {
      motionX_ = std::clamp(static_cast<int>(std::lround(dx * kMotionBlock)), 1 - width, width - 1);
      motionY_ =
          std::clamp(static_cast<int>(std::lround(dy * kMotionBlock)), 1 - height, height - 1);
    }
  }
  if (haveHistory_) {
    // What moves on its own, against the last frame moved as the history is.
    const uint8_t* before = previousSmall_.data();
    if (motionX_ != 0 || motionY_ != 0) {
      ShiftPlane(previousSmall_.data(), smallWidth_, movedSmall_.data(), smallWidth_, smallWidth_,
                 smallHeight_, static_cast<float>(motionX_) / kMotionBlock,
                 static_cast<float>(motionY_) / kMotionBlock);
      before = movedSmall_.data();
    }
    MarkMovingBlocks(before, small_.data(), smallWidth_, smallHeight_,
                     kMovingLevels + kMovingSigmas * lumaNoise_ / kMotionBlock,
                     movingScratch_.data(), moving_.data());
  }
  small_.swap(previousSmall_);
  coarse_.swap(previousCoarse_);

  if (!haveHistory_) {
    // The first frame, or a new scene: taken as it is.
    denoiseWeight_ = 0.0f;
    for (int row = 0; row < height; ++row) {
      std::memcpy(historyY_.data() + static_cast<size_t>(row) * width,
                  y + static_cast<ptrdiff_t>(row) * yStride, width);
    }
    for (int row = 0; row < chromaHeight; ++row) {
      const size_t offset = static_cast<size_t>(row) * chromaWidth;
      std::memcpy(historyU_.data() + offset, u + static_cast<ptrdiff_t>(row) * uStride,
                  chromaWidth);
      std::memcpy(historyV_.data() + offset, v + static_cast<ptrdiff_t>(row) * vStride,
                  chromaWidth);
    }
    haveHistory_ = true;
    return;
  }
  const DenoiseWeights lumaWeights = LowLightDenoiseWeights(lumaNoise_, strength);
  const DenoiseWeights chromaWeights = LowLightDenoiseWeights(chromaNoise_, strength);
  denoiseWeight_ = lumaWeights.limit / 256.0f;
  // Chroma moves by half the luma's motion, rounded away from zero.
  const int chromaX = std::clamp((motionX_ + (motionX_ > 0 ? 1 : 0) - (motionX_ < 0 ? 1 : 0)) / 2,
                                 1 - chromaWidth, chromaWidth - 1);
  const int chromaY = std::clamp((motionY_ + (motionY_ > 0 ? 1 : 0) - (motionY_ < 0 ? 1 : 0)) / 2,
                                 1 - chromaHeight, chromaHeight - 1);
  TemporalDenoisePlane(y, yStride, historyY_.data(), width, width, height, motionX_, motionY_,
                       lumaWeights, moving_.data(), smallWidth_, kMotionBlock);
  TemporalDenoisePlane(u, uStride, historyU_.data(), chromaWidth, chromaWidth, chromaHeight,
                       chromaX, chromaY, chromaWeights, moving_.data(), smallWidth_,
                       kMotionBlock / 2);
  TemporalDenoisePlane(v, vStride, historyV_.data(), chromaWidth, chromaWidth, chromaHeight,
                       chromaX, chromaY, chromaWeights, moving_.data(), smallWidth_,
                       kMotionBlock / 2);
}

int LowLightEnhancer::Apply(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v,
                            int vStride, int width, int height) {
  if (!ValidPlane(y, yStride, width, height)) return -1;
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  if (!ValidPlane(u, uStride, chromaWidth, chromaHeight) ||
      !ValidPlane(v, vStride, chromaWidth, chromaHeight)) {
    return -1;
  }
  if (level_ == 0) {
    Reset();
    return 0;
  }
  // A quarter of a million samples or so is plenty for the mean.
  const int step = std::max(1, std::min(width / 480, height / 270));
  uint32_t histogram[256];
  LumaHistogram(y, yStride, width, height, step, histogram);
  const float target = StrengthForHistogram(histogram, level_);
  float strength = smoothedStrength_;
  if (!haveState_) {
    strength = target;
    haveState_ = true;
  } else if (std::fabs(target - strength) > kDeadBand) {
    strength += kSmoothing * (target - strength);
  }
  if (strength != lutStrength_) {
    BuildLowLightCurve(strength, lumaLut_, chromaGain_);
    BuildPairLut(lumaLut_, pairLut_.data());
    lutStrength_ = strength;
  }
  smoothedStrength_ = strength;
  if (strength < kNegligibleStrength) {
    // A frame left alone breaks the history's chain.
    haveHistory_ = false;
    return 0;
  }
  // The denoise comes before the curve: there a camera's noise is about the same at every
  // level, so that one noise level fits the frame; the curve multiplies it by its slope, 2 in
  // the shadows and about 1 in the mid-tones at a gentle level. After the curve, the flat
  // mid-tones set the noise level and the shadows keep most of their grain.
  if (denoise_) {
    if (!Reserve(width, height)) return -1;
    Denoise(y, yStride, u, uStride, v, vStride, width, height, histogram);
  } else {
    haveHistory_ = false;
  }
  // Chroma first: it reads the luma before the curve.
  ScaleChromaByLumaPlane(y, yStride, u, uStride, v, vStride, width, height, chromaGain_);
  ApplyLumaPairLutPlane(y, yStride, width, height, pairLut_.data());
  return 0;
}

}  // namespace effects
