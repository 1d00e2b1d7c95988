#include "effects/blur_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "effects/library.h"
#include "effects/planes/blend.h"
#include "effects/planes/motion_planes.h"

namespace effects {
namespace {

// Blur on the reduced grid wants at least this sigma in cells to stay smooth when enlarged.
constexpr float kMinimumGridSigma = 2.5f;
constexpr int kMaxBlurLevels = 4;

// The kept background stands for a frame only while the picture at the cell centres, moved by
// the pan, stays within these levels of what it was made from: on average (camera noise and
// texture between the samples stay below it; a cut, a jump in brightness or a motion the pan
// does not explain goes above it) and in its mean (a change of exposure).
constexpr float kChangedLevels = 10.0f;
constexpr float kBrightnessLevels = 2.0f;
// Nor where the background's weights have changed since (the person moved or left, a hole in
// the mask opened, the mask caught up with a hand) by enough to move the blurred luma by more
// than this where it shows, by an estimate from the samples.
constexpr float kMovedBlurLevels = 10.0f;
// The blurred weight that change is measured against at least, as a share of clear background.
constexpr float kLeastBlurWeight = 0.25f;
// Past this many cells of pan the moved background repeats its edge over too wide a band.
constexpr float kMostShiftCells = 2.0f;

}  // namespace

void BackgroundBlur::Configure(int width, int height, int strength) {
  width_ = width;
  height_ = height;
  chromaWidth_ = ChromaWidth(width);
  chromaHeight_ = ChromaHeight(height);
  // Blur sigma in frame pixels, then the number of halvings that keeps it above the minimum.
  const float sigma = std::max(1.0f, height * strength / kBlurStrengthPerSigma);
  int levels = 1;
  while (levels < kMaxBlurLevels && sigma / static_cast<float>(2 << levels) >= kMinimumGridSigma) {
    ++levels;
  }
  halvings_ = levels - 1;
  cellPixels_ = 2 << halvings_;
  const int group = 1 << halvings_;
  const int gridWidth = (chromaWidth_ + group - 1) / group;
  const int gridHeight = (chromaHeight_ + group - 1) / group;
  weightScratch_.Resize(chromaWidth_);
  sums_.Resize(gridWidth, gridHeight);
  grid_.Resize(gridWidth, gridHeight);
  GaussianBoxRadii(sigma / static_cast<float>(1 << levels), radii_);
  blurScratch_.Resize(gridWidth, gridHeight);
  const size_t cells = static_cast<size_t>(gridWidth) * gridHeight;
  blurred_.assign(cells * 3, 0);
  moved_.assign(cells * 3, 0);
  // One box as tall at its centre as the three boxes' Gaussian of sigma s (2.5 s wide), over
  // the cells' changes; where it spans a few cells, every second cell across and down is
  // sampled, which reads a quarter of the frame's rows.
  const float cellRadius = 1.25f * sigma / static_cast<float>(1 << levels) - 0.5f;
  sampleStep_ = cellRadius >= 2.0f ? 2 : 1;
  changeRadius_ = std::max(1, static_cast<int>(std::lround(cellRadius / sampleStep_)));
  samplesWide_ = (gridWidth + sampleStep_ - 1) / sampleStep_;
  samplesHigh_ = (gridHeight + sampleStep_ - 1) / sampleStep_;
  const size_t samples = static_cast<size_t>(samplesWide_) * samplesHigh_;
  lumaSamples_.assign(samples, 0);
  weightSamples_.assign(samples, 0);
  weightChange_.assign(samples, 0.0f);
  weightChangeRows_.assign(samples, 0.0f);
  columnSums_.assign(samplesWide_, 0.0f);
  columns_.Build(gridWidth, width);
  rows_.Build(gridHeight, height);
  chromaColumns_.Build(gridWidth, chromaWidth_);
  chromaRows_.Build(gridHeight, chromaHeight_);
  blendScratch_.assign(std::max(BlendUpsampledScratchSize(width, rows_),
                                BlendUpsampledScratchSize(chromaWidth_, chromaRows_)),
                       0);
  kept_ = false;
  refreshed_ = false;
}

void BackgroundBlur::SetRefreshInterval(int frames) {
  refreshInterval_ = std::clamp(frames, 1, 8);
  kept_ = false;
}

bool BackgroundBlur::KeptStillFits(const I420Planes& frame, const uint8_t* mask) {
  const float most = kMostShiftCells * static_cast<float>(cellPixels_);
  if (std::fabs(shiftX_) > most || std::fabs(shiftY_) > most) return false;
  const int gridWidth = grid_.width();
  const int samplesWide = samplesWide_;
  const int samplesHigh = samplesHigh_;
  // The picture at each sampled cell centre's new place: bilinear (in 1/256 levels), so that a pan
  // by a fraction of a pixel does not read as a change at every edge.
  const int wholeX = static_cast<int>(std::floor(shiftX_));
  const int wholeY = static_cast<int>(std::floor(shiftY_));
  const int fractionX = static_cast<int>(std::lround((shiftX_ - static_cast<float>(wholeX)) * 16));
  const int fractionY = static_cast<int>(std::lround((shiftY_ - static_cast<float>(wholeY)) * 16));
  const int moveX = static_cast<int>(std::lround(shiftX_));
  const int moveY = static_cast<int>(std::lround(shiftY_));
  const float cellArea = static_cast<float>(cellPixels_ * cellPixels_);
  // The sampled columns whose new place and its right neighbour lie in the frame.
  auto column = [&](int sample) { return CellCentre(sample * sampleStep_, width_); };
  int firstColumn = 0;
  while (firstColumn < samplesWide && column(firstColumn) + wholeX < 0) ++firstColumn;
  int endColumn = samplesWide;
  while (endColumn > firstColumn && column(endColumn - 1) + wholeX + 1 >= width_) --endColumn;
  int64_t difference = 0;
  int64_t change = 0;
  long compared = 0;
  // Each cell's weighted picture now less then, against the blurred value it went into:
  // summed over the blur's reach and divided by the blurred weight, about how far the blurred
  // value has moved.
  std::fill(weightChange_.begin(), weightChange_.end(), 0.0f);
  for (int sy = 0; sy < samplesHigh; ++sy) {
    const size_t row = static_cast<size_t>(sy) * samplesWide;
    const size_t cells = static_cast<size_t>(sy * sampleStep_) * gridWidth;
    const int centreY = CellCentre(sy * sampleStep_, height_);
    const int y = centreY + wholeY;
    if (y < 0 || y + 1 >= height_) continue;
    const uint8_t* above = frame.y + static_cast<ptrdiff_t>(y) * frame.strideY;
    const uint8_t* below = above + frame.strideY;
    const uint8_t* maskRow = mask + static_cast<ptrdiff_t>(centreY + moveY) * width_;
    const uint8_t* then = lumaSamples_.data() + row;
    const uint16_t* weightThen = weightSamples_.data() + row;
    const uint8_t* blurred = blurred_.data() + cells;
    float* weightChange = weightChange_.data() + row;
    int rowDifference = 0;
    int rowChange = 0;
    for (int sx = firstColumn; sx < endColumn; ++sx) {
      const int x = column(sx);
      const int top = above[x + wholeX] * (16 - fractionX) + above[x + wholeX + 1] * fractionX;
      const int bottom = below[x + wholeX] * (16 - fractionX) + below[x + wholeX + 1] * fractionX;
      const int luma = top * (16 - fractionY) + bottom * fractionY;  // in 1/256 levels
      const int step = luma - 256 * then[sx];
      rowDifference += step;
      rowChange += std::abs(step);
      const int weight = BackgroundWeight(maskRow[x + moveX]);
      // Only where the weight changed: the picture's own change under the same weight is
      // mostly camera noise, which a handful of samples would take for a change of the blur
      // (that the blur averages away); the tests of the whole picture above see the rest.
      const int kept = blurred[sx * sampleStep_];
      if (weight != weightThen[sx]) {
        weightChange[sx] = (static_cast<float>(weight * (luma - 256 * kept)) * (1.0f / 256.0f) -
                            static_cast<float>(weightThen[sx] * (then[sx] - kept))) *
                           cellArea;
      }
    }
    difference += rowDifference;
    change += rowChange;
    compared += endColumn - firstColumn;
  }
  if (compared == 0) return false;
  const double count = 256.0 * static_cast<double>(compared);
  if (static_cast<double>(change) > kChangedLevels * count ||
      std::fabs(static_cast<double>(difference)) > kBrightnessLevels * count) {
    return false;
  }
  BoxSumsAlongRows(weightChange_.data(), weightChangeRows_.data(), samplesWide, samplesHigh,
                   changeRadius_);
  BoxSumsDownColumns(weightChangeRows_.data(), weightChange_.data(), columnSums_.data(),
                     samplesWide, samplesHigh, changeRadius_);
  const float boxArea = static_cast<float>((2 * changeRadius_ + 1) * (2 * changeRadius_ + 1));
  const WeightedPlanes planes = grid_.planes();
  // Where the person outweighs the background, the blurred value swings with each flicker of
  // the outline's ramp, made afresh or not: measured against a quarter of clear background.
  const float leastWeight = kLeastBlurWeight * static_cast<float>(BackgroundWeight(0)) * cellArea;
  // |moved| / (box * weight) * shown > levels, shown the share of the background the blend
  // takes there: (255 - mask) / 255.
  const float limit = kMovedBlurLevels * boxArea * 255.0f;
  for (int sy = 0; sy < samplesHigh; ++sy) {
    const int y = CellCentre(sy * sampleStep_, height_) + moveY;
    if (y < 0 || y >= height_) continue;
    const uint8_t* maskRow = mask + static_cast<ptrdiff_t>(y) * width_;
    const float* weight = planes.weight + static_cast<ptrdiff_t>(sy * sampleStep_) * planes.stride;
    const float* moved = weightChange_.data() + static_cast<size_t>(sy) * samplesWide;
    for (int sx = firstColumn; sx < endColumn; ++sx) {
      const float shown = static_cast<float>(255 - maskRow[column(sx) + moveX]);
      if (std::fabs(moved[sx]) * shown > limit * std::max(weight[sx * sampleStep_], leastWeight)) {
        return false;
      }
    }
  }
  return true;
}

void BackgroundBlur::KeepSamples(const I420Planes& frame, const uint8_t* mask) {
  for (int sy = 0; sy < samplesHigh_; ++sy) {
    const int y = CellCentre(sy * sampleStep_, height_);
    const uint8_t* luma = frame.y + static_cast<ptrdiff_t>(y) * frame.strideY;
    const uint8_t* maskRow = mask + static_cast<ptrdiff_t>(y) * width_;
    const size_t row = static_cast<size_t>(sy) * samplesWide_;
    for (int sx = 0; sx < samplesWide_; ++sx) {
      const int x = CellCentre(sx * sampleStep_, width_);
      lumaSamples_[row + sx] = luma[x];
      weightSamples_[row + sx] = static_cast<uint16_t>(BackgroundWeight(maskRow[x]));
    }
  }
}

void BackgroundBlur::Apply(const I420Planes& frame, const uint8_t* mask, const uint8_t* chromaMask,
                           const uint8_t* maskChunks, const uint8_t* chromaChunks,
                           const FrameShift& shift) {
  const int gridWidth = grid_.width();
  const int gridHeight = grid_.height();
  const size_t plane = static_cast<size_t>(gridWidth) * gridHeight;
  if (kept_ && shift.measured) {
    shiftX_ += shift.dx;
    shiftY_ += shift.dy;
  }
  refreshed_ = !kept_ || framesSinceRefresh_ + 1 >= refreshInterval_ || !KeptStillFits(frame, mask);
  const uint8_t* y = blurred_.data();
  if (refreshed_) {
    WeightBackgroundGridI420(frame.y, frame.strideY, frame.u, frame.strideUv, frame.v,
                             frame.strideUv, mask, width_, frame.width, frame.height, halvings_,
                             sums_.planes(), &weightScratch_);
    WeightedSumsToPlanes(sums_.planes(), gridWidth, gridHeight, grid_.planes());
    BoxBlurWeightedPlanes(grid_.planes(), gridWidth, gridHeight, radii_, &blurScratch_);
    NormalizeWeightedPlanes(grid_.planes(), gridWidth, gridHeight, blurred_.data(), gridWidth,
                            blurred_.data() + plane, gridWidth, blurred_.data() + 2 * plane,
                            gridWidth);
    if (refreshInterval_ > 1) KeepSamples(frame, mask);
    kept_ = refreshInterval_ > 1;
    framesSinceRefresh_ = 0;
    shiftX_ = shiftY_ = 0.0f;
  } else {
    ++framesSinceRefresh_;
    // The kept background moved with the picture, in grid cells.
    const float dx = shiftX_ / static_cast<float>(cellPixels_);
    const float dy = shiftY_ / static_cast<float>(cellPixels_);
    if (dx != 0.0f || dy != 0.0f) {
      // A grid narrower than the shift is not moved.
      bool moved = true;
      for (int p = 0; p < 3; ++p) {
        moved =
            moved && ShiftPlane(blurred_.data() + p * plane, gridWidth, moved_.data() + p * plane,
                                gridWidth, gridWidth, gridHeight, dx, dy) == 0;
      }
      if (moved) y = moved_.data();
    }
  }
  BlendUpsampledPlane(y, gridWidth, columns_, rows_, mask, width_, maskChunks, frame.y,
                      frame.strideY, width_, height_, &blendScratch_);
  BlendUpsampledPlane(y + plane, gridWidth, chromaColumns_, chromaRows_, chromaMask, chromaWidth_,
                      chromaChunks, frame.u, frame.strideUv, chromaWidth_, chromaHeight_,
                      &blendScratch_);
  BlendUpsampledPlane(y + 2 * plane, gridWidth, chromaColumns_, chromaRows_, chromaMask,
                      chromaWidth_, chromaChunks, frame.v, frame.strideUv, chromaWidth_,
                      chromaHeight_, &blendScratch_);
}

}  // namespace effects
