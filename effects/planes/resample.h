// Resampling tables and the two area-average downscales: any size to a smaller one through
// tables of spans (the frame to the model's size), and whole blocks of 1, 2 or 4 (the frame to
// face beauty's filter grid, and its mask by the blocks' centres), for which libyuv's kernels are
// much faster (face beauty at 1080p took 2.2 ms instead of 0.9 through the spans). Bilinear tables
// for the enlargement of small planes to the frame's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects {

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
  std::vector<int16_t> weight1Q7;
  std::vector<int16_t> weight1Q15;
};

// Which two source rows of a ResampleTable a vertical pass holds resampled, so that output
// rows sharing them resample nothing again.
class ResampledRowPair {
 public:
  enum Change {
    kSame,     // the rows held
    kShifted,  // the new upper row is the old lower one: only the lower needs resampling
    kNew,      // both
  };
  // The change for output row `y`; the rows it needs are the ones held from now on.
  Change Advance(const ResampleTable& rows, int y) {
    const int upper = rows.index0[y];
    const int lower = rows.index1[y];
    if (upper == upper_ && lower == lower_) return kSame;
    const Change change = upper == lower_ ? kShifted : kNew;
    upper_ = upper;
    lower_ = lower;
    return change;
  }

 private:
  int upper_ = -1;
  int lower_ = -1;
};

// Source spans of an area-average resize from `source` to `target` samples: target i covers
// [begin[i], end[i]), never empty; built once per size pair.
struct AreaTable {
  void Build(int source, int target);
  std::vector<int> begin;
  std::vector<int> end;
};

// Area-average resize of a plane (rounded means over the tables' spans); `rowSums` holds
// srcWidth + 1 values. Used to bring the frame to the model's size. Returns 0, or -1 for bad
// arguments (a span empty or outside the plane among them).
// The _C version is the reference: the integer rounded mean of each span.
int ResizePlaneArea_C(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
                      int dstStride, const AreaTable& columns, const AreaTable& rows);
int ResizePlaneArea(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
                    int dstStride, const AreaTable& columns, const AreaTable& rows,
                    uint32_t* rowSums);
// The path ResizePlaneArea takes for the tables its 16-bit sums do not (spans of more than 257
// pixels, column spans of more than two widths or wider than 16): 32-bit column sums, then each
// span on its own. Any table; callable alone so that it is measured and tested on every table.
int ResizePlaneAreaSpans(const uint8_t* src, int srcStride, int srcWidth, int srcHeight,
                         uint8_t* dst, int dstStride, const AreaTable& columns,
                         const AreaTable& rows, uint32_t* rowSums);

// Rounded means of factor x factor blocks (factor 1, 2 or 4; partial ones at the right and
// bottom edges over the pixels they have) into a ceil(width/factor) x ceil(height/factor)
// plane. Returns 0, or -1 for bad arguments. The _C version is the reference.
int DownscalePlaneBlocks_C(const uint8_t* src, int srcStride, int width, int height, int factor,
                           uint8_t* dst, int dstStride);
int DownscalePlaneBlocks(const uint8_t* src, int srcStride, int width, int height, int factor,
                         uint8_t* dst, int dstStride);

// The pixel at the centre of each factor x factor block (factor 1, 2 or 4; a block whose centre
// lies past the right or bottom edge takes the edge's pixel) into a ceil(width/factor) x
// ceil(height/factor) plane: a mask brought to a grid without mixing person and background.
// Returns 0, or -1 for bad arguments. The _C version is the reference.
int SampleBlockCentres_C(const uint8_t* src, int srcStride, int width, int height, int factor,
                         uint8_t* dst, int dstStride);
int SampleBlockCentres(const uint8_t* src, int srcStride, int width, int height, int factor,
                       uint8_t* dst, int dstStride);

}  // namespace effects
