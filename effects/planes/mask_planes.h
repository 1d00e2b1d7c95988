// Person-mask planes: the model's input, temporal smoothing at model resolution, guided-filter
// coefficients against the frame's luma, their expansion to a full-resolution 8-bit mask and
// its halving to chroma resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/planes/resample.h"

namespace effects {

// Blends `smoothed` (the previous output, updated in place) towards `probability` by how
// uncertain each new probability is: 0 or 1 replace the old value, 0.5 keeps `ratio` of it.
int SmoothMaskTemporal(const float* probability, int probabilityStride, float* smoothed,
                       int smoothedStride, int width, int height, float ratio);

// As SmoothMaskTemporal, with the previous value's weight `ratio` * uncertainty scaled down by
// the luma change of the cell since the previous frame (`luma` against `previousLuma`, both
// at the probabilities' size): full weight up to `stillLevels`, none from `movingLevels`, so
// that edges follow motion at once and only a still picture's flicker is smoothed away.
int SmoothMaskTemporalWithMotion(const float* probability, int probabilityStride,
                                 const uint8_t* luma, int lumaStride, const uint8_t* previousLuma,
                                 int previousStride, float* smoothed, int smoothedStride, int width,
                                 int height, float ratio, float stillLevels, float movingLevels);

// The weight of the previous mask at probability p, before `ratio`: 1 at 0.5, 0 at 0 and 1.
float MaskUncertainty(float p);

struct GuidedFilterSettings {
  int radius = 2;         // box radius in pixels of the low-resolution grid
  float epsilon = 2e-3f;  // regularisation on luma in [0, 1]; larger smooths across edges
  float rampLow = 0.3f;   // probabilities at or below become 0 ...
  float rampHigh = 0.7f;  // ... at or above 255, linear in between
};

// Working planes of the guided filter for one grid size; sized once, reused per frame.
class GuidedFilterScratch {
 public:
  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  float* plane(int index) { return planes_.data() + static_cast<size_t>(index) * width_ * height_; }

  static constexpr int kPlanes = 8;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<float> planes_;
};

// Guided filter of `mask` (probabilities in [0, 1]) guided by `guide` (luma of the same grid),
// with the soft ramp folded in: the full-resolution mask is clamp(a * Y + b, 0, 255), a and b
// interpolated from these planes. Strides in elements.
int GuidedMaskCoefficients(const uint8_t* guide, int guideStride, const float* mask, int maskStride,
                           float* a, int aStride, float* b, int bStride, int width, int height,
                           const GuidedFilterSettings& settings, GuidedFilterScratch* scratch);

// Studio-range BT.601 I420 (chroma ceil(width/2) x ceil(height/2)) to the model's input:
// interleaved R, G, B floats in [0, 1], width * 3 floats a row.
int I420ToModelInput(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU, int srcStrideU,
                     const uint8_t* srcV, int srcStrideV, float* dstRgb, int width, int height);
// The same input moved right by dx and down by dy cells (0 <= dx < width, 0 <= dy < height),
// the first column and row repeated into the cells left free: the picture moved by whole cells
// without a second pass over the floats.
int I420ToModelInputShifted(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU,
                            int srcStrideU, const uint8_t* srcV, int srcStrideV, float* dstRgb,
                            int width, int height, int dx, int dy);

// Scratch rows for the fast path of ExpandMaskCoefficients, sized for one width.
class ExpandScratch {
 public:
  // Runs of a row whose grid cells give all 0 (kZero), all 255 (kFull) or need the pixels.
  enum State { kZero, kFull, kMixed };
  struct Segment {
    int begin;
    int end;
    State state;
  };

  void Resize(int width);
  float* row(int index) { return rows_.data() + static_cast<size_t>(index) * width_; }
  std::vector<Segment>& segments() { return segments_; }
  // Lowest and highest of a grid row's lines a * Y + b over Y in [0, 255], per grid column.
  std::vector<float>& line_low() { return lineLow_; }
  std::vector<float>& line_high() { return lineHigh_; }
  // State of each grid column's cell in the current grid row pair.
  std::vector<uint8_t>& states() { return states_; }

 private:
  int width_ = 0;
  std::vector<float> rows_;
  std::vector<Segment> segments_;
  std::vector<float> lineLow_;
  std::vector<float> lineHigh_;
  std::vector<uint8_t> states_;
};

// Full-resolution mask from the coefficient grid (coefficient_width x coefficient_height) and
// the frame's luma: mask = round(clamp(A * Y + B, 0, 255)) with A, B bilinear in the grid.
// The tables map the grid onto width and height. The _C version is the reference.
int ExpandMaskCoefficients_C(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                             int coefficientStride, const ResampleTable& columns,
                             const ResampleTable& rows, uint8_t* mask, int maskStride, int width,
                             int height);
int ExpandMaskCoefficients(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                           int coefficientStride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int maskStride, int width,
                           int height, ExpandScratch* scratch);

// Where the mask's maker also tells the blends which chunks of each row are 0 or 255
// throughout: rows of MaskChunksOf(frameWidth) kinds for a mask that is the part of the frame
// from column `left` on (0 outside it). No kinds: none are told.
struct MaskChunkRows {
  uint8_t* kinds = nullptr;
  int left = 0;
  int frameWidth = 0;
};

// ExpandMaskCoefficients, and the kinds of the rows' chunks where the grid alone tells them.
int ExpandMaskCoefficients(const uint8_t* luma, int lumaStride, const float* a, const float* b,
                           int coefficientStride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int maskStride,
                           const MaskChunkRows& chunks, int width, int height,
                           ExpandScratch* scratch);

// Mask at chroma resolution: rounded mean of each 2x2 block (what of it lies inside). The _C
// version is the reference.
int DownsampleMask2x2_C(const uint8_t* mask, int maskStride, int width, int height, uint8_t* dst,
                        int dstStride);
int DownsampleMask2x2(const uint8_t* mask, int maskStride, int width, int height, uint8_t* dst,
                      int dstStride);

}  // namespace effects
