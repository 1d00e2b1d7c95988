// The temporal denoise's plane functions: the recursive blend of a plane with its filtered past,
// and the high-pass histogram the noise level is read from. The _C versions are the portable
// references; the names without suffix are the fast paths, and give the same result.
#pragma once

#include <cstdint>

namespace effects {

// The history's weight (1/256 units) falls with the local difference from it, in quarter
// levels: g = max(|d(x - 1) + 2 d(x) + d(x + 1)|, 4 |d(x)|) with d = pixel - history along the
// row (at a row's ends the end pixel stands in for the one beyond). The mean of three tells a
// broad change of a level or two from noise; the pixel's own difference keeps fine detail
// that moves. w = min(limit, slope * max(0, knee - g) / 1024): full weight up to
// knee - 1024 * limit / slope, none from the knee on.
struct DenoiseWeights {
  int knee = 0;   // at most kMaxDenoiseKnee
  int slope = 0;  // at most kMaxDenoiseSlope
  int limit = 0;  // at most kMaxDenoiseWeight
};
constexpr int kMaxDenoiseKnee = 1020;
constexpr int kMaxDenoiseSlope = 65535;
constexpr int kMaxDenoiseWeight = 224;

// Each pixel moves towards the history pixel it is compared with by |d| * w / 256, rounded
// towards the pixel, so a still clean plane is left exactly as it is; then the history takes
// the result. history(x - dx, y - dy) is compared with plane(x, y): the history moved by the
// picture's motion. A pixel whose history lies outside the plane stays and is taken as it
// is, and so is one in a cell marked in `moving` (cells of cell x cell pixels, pixel (x, y) in
// cell (x / cell, y / cell); null marks none): something there moves on its own. history and
// plane are both width x height. Returns 0, or -1 for bad arguments (a shift beyond the plane
// or weights out of range among them).
int TemporalDenoisePlane_C(uint8_t* plane, int stride, uint8_t* history, int historyStride,
                           int width, int height, int dx, int dy, const DenoiseWeights& weights,
                           const uint8_t* moving, int movingStride, int cell);
int TemporalDenoisePlane(uint8_t* plane, int stride, uint8_t* history, int historyStride, int width,
                         int height, int dx, int dy, const DenoiseWeights& weights,
                         const uint8_t* moving, int movingStride, int cell);

// The high pass h = |2 p(x) - p(x - 1) - p(x + 1)| summed over blocks of kNoiseBlock pixels
// of every `rowStep`-th row (from row rowStep / 2), the block sums counted in
// histogram[kNoiseBins] by sum / kNoiseBinWidth (the last bin holds the rest). Flat blocks
// hold noise alone, so the low end of the histogram tells the noise level. Only blocks whose
// pixels sum to between kNoiseBlock * low and kNoiseBlock * high are counted: crushed blacks
// and clipped whites are flat without noise. Returns the blocks counted, or -1 for bad
// arguments.
constexpr int kNoiseBlock = 32;
constexpr int kNoiseBins = 256;
constexpr int kNoiseBinWidth = 8;
int NoiseHistogram_C(const uint8_t* plane, int stride, int width, int height, int rowStep, int low,
                     int high, uint32_t histogram[kNoiseBins]);
int NoiseHistogram(const uint8_t* plane, int stride, int width, int height, int rowStep, int low,
                   int high, uint32_t histogram[kNoiseBins]);

}  // namespace effects
