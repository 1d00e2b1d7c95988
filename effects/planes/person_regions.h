// Person regions apart from the main one: a mug, a lamp or a cat that the model takes for a
// person with moderate confidence is faded out of the mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace effects {

// Working memory of FadeDetachedRegions for one grid size.
class RegionScratch {
 public:
  void Resize(int width, int height);
  // A run of person cells along a row, linked to the other runs of its region.
  struct Run {
    int row;
    int begin;
    int end;
    int32_t parent;
    float sum;    // of the probabilities
    float faded;  // of the cells' factors in the previous frame
  };
  struct Region {
    int cells;
    float sum;
    float faded;
    float factor;  // this frame's
  };
  std::vector<Run>& runs() { return runs_; }
  std::vector<int32_t>& row_starts() { return rowStarts_; }
  std::vector<Region>& regions() { return regions_; }

 private:
  size_t cells_ = 0;
  std::vector<Run> runs_;
  std::vector<int32_t> rowStarts_;
  std::vector<Region> regions_;
};

// Fades the person regions (4-connected cells above 0.5) of a probability plane that lie apart
// from the largest one, are small beside it and are only moderately sure: their probabilities
// are scaled down, `dst` receiving the result (it may be `src`). `fade` holds each cell's
// factor of the previous frame (1 where nothing was faded) and receives this frame's: a region
// keeps its state near the limits and fades or returns over a few frames. Null `fade`
// decides afresh, at once.
int FadeDetachedRegions(const float* src, int srcStride, float* dst, int dstStride, float* fade,
                        int fadeStride, int width, int height, RegionScratch* scratch);

}  // namespace effects
