// Person-mask stages: temporal smoothing at model resolution, guided-filter coefficients
// against the frame's luma, and their expansion to a full-resolution 8-bit mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects {

// Blends `smoothed` (the previous output, updated in place) towards `probability` by how
// uncertain each new probability is: 0 or 1 replace the old value, 0.5 keeps `ratio` of it.
int SmoothMaskTemporal(const float* probability, int probability_stride, float* smoothed,
                       int smoothed_stride, int width, int height, float ratio);

// The weight of the previous mask at probability p, before `ratio`: 1 at 0.5, 0 at 0 and 1.
float MaskUncertainty(float p);

struct GuidedFilterSettings {
  int radius = 2;          // box radius in pixels of the low-resolution grid
  float epsilon = 2e-3f;   // regularisation on luma in [0, 1]; larger smooths across edges
  float ramp_low = 0.3f;   // probabilities at or below become 0 ...
  float ramp_high = 0.7f;  // ... at or above 255, linear in between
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
int GuidedMaskCoefficients(const uint8_t* guide, int guide_stride, const float* mask,
                           int mask_stride, float* a, int a_stride, float* b, int b_stride,
                           int width, int height, const GuidedFilterSettings& settings,
                           GuidedFilterScratch* scratch);

// Mean over the (2r+1)^2 box clipped to the plane, of a float plane (strides in elements).
int BoxMeanPlane(const float* src, int src_stride, float* dst, int dst_stride, int width,
                 int height, int radius, float* row_scratch);

// Bilinear sample positions from a grid of `source` cells onto `target` pixels (centres
// aligned); built once per size pair.
struct ResampleTable {
  void Build(int source, int target);
  std::vector<int> index0;
  std::vector<int> index1;
  std::vector<float> weight0;
  std::vector<float> weight1;
  // Starts of the runs of targets sharing index0, and `target` at the end.
  std::vector<int> runs;
  // weight1 in fixed point: 1/128 (0 to 128) and 1/32768 (0 to 32767) units.
  std::vector<int16_t> weight1_q7;
  std::vector<int16_t> weight1_q15;
};

// Source spans of an area-average resize from `source` to `target` samples: target i covers
// [begin[i], end[i]), never empty; built once per size pair.
struct AreaTable {
  void Build(int source, int target);
  std::vector<int> begin;
  std::vector<int> end;
};

// Area-average resize of a plane (rounded means over the tables' spans); `row_sums` holds
// src_width + 1 values. Used to bring the frame to the model's size.
int ResizePlaneArea(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                    int dst_stride, const AreaTable& columns, const AreaTable& rows,
                    uint32_t* row_sums);

// Studio-range BT.601 I420 (chroma ceil(width/2) x ceil(height/2)) to the model's input:
// interleaved R, G, B floats in [0, 1], width * 3 floats a row.
int I420ToModelInput(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                     const uint8_t* src_v, int src_stride_v, float* dst_rgb, int width, int height);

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
  std::vector<float>& line_low() { return line_low_; }
  std::vector<float>& line_high() { return line_high_; }
  // State of each grid column's cell in the current grid row pair.
  std::vector<uint8_t>& states() { return states_; }

 private:
  int width_ = 0;
  std::vector<float> rows_;
  std::vector<Segment> segments_;
  std::vector<float> line_low_;
  std::vector<float> line_high_;
  std::vector<uint8_t> states_;
};

// Full-resolution mask from the coefficient grid (coefficient_width x coefficient_height) and
// the frame's luma: mask = round(clamp(A * Y + B, 0, 255)) with A, B bilinear in the grid.
// The tables map the grid onto width and height. The _C version is the reference.
int ExpandMaskCoefficients_C(const uint8_t* luma, int luma_stride, const float* a, const float* b,
                             int coefficient_stride, const ResampleTable& columns,
                             const ResampleTable& rows, uint8_t* mask, int mask_stride, int width,
                             int height);
int ExpandMaskCoefficients(const uint8_t* luma, int luma_stride, const float* a, const float* b,
                           int coefficient_stride, const ResampleTable& columns,
                           const ResampleTable& rows, uint8_t* mask, int mask_stride, int width,
                           int height, ExpandScratch* scratch);

}  // namespace effects
