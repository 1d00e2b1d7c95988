#include "effects/planes/person_regions.h"

#include <algorithm>
#include <cstddef>

namespace effects {

namespace {

// A region smaller than this share of the largest one is a candidate for fading: a second
// person in the picture is rarely below a quarter of the first one's area, a mug, a lamp or a
// cat beside a person usually is.
constexpr float kDetachedShare = 0.25f;
// ... unless its mean probability reaches this: the model is sure it sees a person there.
constexpr float kSureMean = 0.85f;
// Probabilities of a faded region are scaled by this, which takes a region of 0.7 well under
// the blend's threshold and leaves little of a region that was certain only in a few cells.
constexpr float kFade = 0.3f;
// With memory, a region keeps its state until it is this factor beyond the size limit, or
// this much beyond the confidence limit, the other way: camera noise moves a region's size
// and mean by a few percent from frame to frame, and a region near a limit must not blink.
constexpr float kSizeHysteresis = 1.25f;
constexpr float kMeanHysteresis = 0.03f;
// Each frame a region's factor moves this share of the way to its target (1 or kFade), so a
// fade, or a return, takes a few frames rather than one.
constexpr float kFadeStep = 0.5f;

}  // namespace

void RegionScratch::Resize(int width, int height) {
  const size_t cells = static_cast<size_t>(width) * height;
  if (cells == cells_) return;
  cells_ = cells;
  // A row of width w holds at most (w + 1) / 2 runs.
  const size_t mostRuns = static_cast<size_t>((width + 1) / 2) * height;
  runs_.clear();
  runs_.reserve(mostRuns);
  regions_.clear();
  regions_.reserve(mostRuns);
  rowStarts_.assign(height + 1, 0);
}

namespace {

int32_t Root(std::vector<RegionScratch::Run>& runs, int32_t run) {
  while (runs[run].parent != run) {
    runs[run].parent = runs[runs[run].parent].parent;
    run = runs[run].parent;
  }
  return run;
}

}  // namespace

int FadeDetachedRegions(const float* src, int srcStride, float* dst, int dstStride, float* fade,
                        int fadeStride, int width, int height, RegionScratch* scratch) {
  if (!src || !dst || !scratch || width <= 0 || height <= 0) return -1;
  scratch->Resize(width, height);
  // Runs of person cells along each row, joined into regions with the runs they touch in the
  // row above (union-find over runs).
  std::vector<RegionScratch::Run>& runs = scratch->runs();
  std::vector<int32_t>& rowStarts = scratch->row_starts();
  runs.clear();
  for (int y = 0; y < height; ++y) {
    rowStarts[y] = static_cast<int32_t>(runs.size());
    const float* in = src + static_cast<ptrdiff_t>(y) * srcStride;
    const float* memory = fade ? fade + static_cast<ptrdiff_t>(y) * fadeStride : nullptr;
    for (int x = 0; x < width;) {
      if (!(in[x] > 0.5f)) {
        ++x;
        continue;
      }
      RegionScratch::Run run;
      run.row = y;
      run.begin = x;
      run.sum = 0.0f;
      run.faded = 0.0f;
      for (; x < width && in[x] > 0.5f; ++x) {
        run.sum += in[x];
        run.faded += memory ? memory[x] : 1.0f;
      }
      run.end = x;
      run.parent = static_cast<int32_t>(runs.size());
      runs.push_back(run);
    }
  }
  rowStarts[height] = static_cast<int32_t>(runs.size());
  for (int y = 1; y < height; ++y) {
    int32_t above = rowStarts[y - 1];
    const int32_t aboveEnd = rowStarts[y];
    for (int32_t r = rowStarts[y]; r < rowStarts[y + 1]; ++r) {
      // Runs above that end before this one begins cannot touch it or any later one.
      while (above < aboveEnd && runs[above].end <= runs[r].begin) ++above;
      for (int32_t a = above; a < aboveEnd && runs[a].begin < runs[r].end; ++a) {
        const int32_t ra = Root(runs, a);
        const int32_t rr = Root(runs, r);
        if (ra != rr) runs[std::max(ra, rr)].parent = std::min(ra, rr);
      }
    }
  }
  // Regions indexed by their root run.
  std::vector<RegionScratch::Region>& regions = scratch->regions();
  regions.assign(runs.size(), RegionScratch::Region{0, 0.0f, 0.0f, 1.0f});
  int largest = 0;
  for (int32_t r = 0; r < static_cast<int32_t>(runs.size()); ++r) {
    const int32_t root = Root(runs, r);
    RegionScratch::Region& region = regions[root];
    region.cells += runs[r].end - runs[r].begin;
    region.sum += runs[r].sum;
    region.faded += runs[r].faded;
    largest = std::max(largest, region.cells);
  }
  // Each region's factor for this frame.
  for (RegionScratch::Region& region : regions) {
    if (region.cells == 0) continue;
    const float mean = region.sum / region.cells;
    bool faded;
    if (!fade) {
      faded = region.cells < kDetachedShare * largest && mean < kSureMean;
    } else if (region.faded / region.cells < 0.5f * (1.0f + kFade)) {
      // Faded before: stays so unless clearly large or sure enough now.
      faded = region.cells < kDetachedShare * kSizeHysteresis * largest &&
              mean < kSureMean + kMeanHysteresis;
    } else {
      faded = region.cells < kDetachedShare / kSizeHysteresis * largest &&
              mean < kSureMean - kMeanHysteresis;
    }
    const float target = faded ? kFade : 1.0f;
    const float before = fade ? region.faded / region.cells : target;
    region.factor = before + (target - before) * (fade ? kFadeStep : 1.0f);
  }
  for (int y = 0; y < height; ++y) {
    const float* in = src + static_cast<ptrdiff_t>(y) * srcStride;
    float* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
    float* memory = fade ? fade + static_cast<ptrdiff_t>(y) * fadeStride : nullptr;
    if (out != in) std::copy(in, in + width, out);
    if (memory) std::fill(memory, memory + width, 1.0f);
    for (int32_t r = rowStarts[y]; r < rowStarts[y + 1]; ++r) {
      const float factor = regions[Root(runs, r)].factor;
      if (factor == 1.0f) continue;
      for (int x = runs[r].begin; x < runs[r].end; ++x) {
        out[x] = in[x] * factor;
        if (memory) memory[x] = factor;
      }
    }
  }
  return 0;
}

}  // namespace effects
