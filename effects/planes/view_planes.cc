#include "effects/planes/view_planes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "effects/planes/target_clones.h"

namespace effects {

namespace {

// A view's weight in the mean by its stillness: how little the luma changed since it was taken.
inline float Stillness(uint8_t now, uint8_t then, float still, float spanInverse) {
  const float change = static_cast<float>(now) - static_cast<float>(then);
  return 1.0f - std::min(1.0f, std::max(0.0f, (std::fabs(change) - still) * spanInverse));
}

// Adds a view to the mean by its stillness.
BLUR_CLONES void AddView(const float* __restrict view, const uint8_t* __restrict then,
                         const uint8_t* __restrict luma, float still, float spanInverse,
                         float* __restrict sum, float* __restrict weight, int count) {
  for (int c = 0; c < count; ++c) {
    const float w = Stillness(luma[c], then[c], still, spanInverse);
    sum[c] += w * view[c];
    weight[c] += w;
  }
}

// The usual frame, this view and three others, in one pass: the same sums in the same order
// as AddView over each in turn, without a plane of weights going through memory four times.
BLUR_CLONES void FuseThreeViews(const float* __restrict mine, const float* __restrict v0,
                                const uint8_t* __restrict t0, const float* __restrict v1,
                                const uint8_t* __restrict t1, const float* __restrict v2,
                                const uint8_t* __restrict t2, const uint8_t* __restrict luma,
                                float still, float spanInverse, float* __restrict fused,
                                int count) {
  for (int c = 0; c < count; ++c) {
    float sum = mine[c];
    float weight = 1.0f;
    const float w0 = Stillness(luma[c], t0[c], still, spanInverse);
    sum += w0 * v0[c];
    weight += w0;
    const float w1 = Stillness(luma[c], t1[c], still, spanInverse);
    sum += w1 * v1[c];
    weight += w1;
    const float w2 = Stillness(luma[c], t2[c], still, spanInverse);
    sum += w2 * v2[c];
    weight += w2;
    fused[c] = sum / weight;
  }
}

BLUR_CLONES void Divide(float* __restrict sum, const float* __restrict weight, int count) {
  for (int c = 0; c < count; ++c) sum[c] /= weight[c];
}

}  // namespace

namespace {

// dst(x, y) = src(x', y - dy), x' = x - dx or, mirrored, width - 1 - (x - dx); the nearest
// edge cell beyond the plane.
int MoveCells(const float* src, float* dst, int width, int height, int channels, int dx, int dy,
              bool mirrored) {
  if (!src || !dst || src == dst || width <= 0 || height <= 0 || channels <= 0) return -1;
  auto cell = [channels](const float* row, int x) {
    return row + static_cast<ptrdiff_t>(x) * channels;
  };
  for (int y = 0; y < height; ++y) {
    const int fromY = std::min(std::max(y - dy, 0), height - 1);
    const float* row = src + static_cast<ptrdiff_t>(fromY) * width * channels;
    float* out = dst + static_cast<ptrdiff_t>(y) * width * channels;
    // Cells left of `begin` and from `end` on repeat the edge cells.
    const int begin = std::min(width, std::max(0, dx));
    const int end = std::max(begin, std::min(width, width + dx));
    const float* before = cell(row, mirrored ? width - 1 : 0);
    const float* after = cell(row, mirrored ? 0 : width - 1);
    for (int x = 0; x < begin; ++x) std::copy_n(before, channels, out + x * channels);
    if (end == begin) {
      // Moved out of the plane: edge cells only.
    } else if (!mirrored) {
      std::copy(cell(row, begin - dx), cell(row, end - dx), out + begin * channels);
    } else if (channels == 1) {
      std::reverse_copy(row + (width - end + dx), row + (width - begin + dx), out + begin);
    } else {
      for (int x = begin; x < end; ++x) {
        std::copy_n(cell(row, width - 1 - (x - dx)), channels, out + x * channels);
      }
    }
    for (int x = end; x < width; ++x) std::copy_n(after, channels, out + x * channels);
  }
  return 0;
}

}  // namespace

int ShiftCells(const float* src, float* dst, int width, int height, int channels, int dx, int dy) {
  return MoveCells(src, dst, width, height, channels, dx, dy, false);
}

int MirrorCells(const float* src, float* dst, int width, int height, int channels, int dx, int dy) {
  return MoveCells(src, dst, width, height, channels, dx, dy, true);
}

int FuseViews(float* const* views, uint8_t* const* viewLuma, bool* valid, int count, int current,
              const uint8_t* luma, bool first, int width, int height, float stillLevels,
              float movingLevels, float* weight, float* fused) {
  if (!views || !viewLuma || !valid || count <= 0 || current < 0 || current >= count || !luma ||
      width <= 0 || height <= 0 || !weight || !fused || !(movingLevels > stillLevels)) {
    return -1;
  }
  const int cells = width * height;
  const float* mine = views[current];
  const float spanInverse = 1.0f / (movingLevels - stillLevels);
  int others[3];
  int otherCount = 0;
  for (int v = 0; v < count && !first; ++v) {
    if (v == current || !valid[v]) continue;
    if (otherCount == 3) {
      otherCount = -1;
      break;
    }
    others[otherCount++] = v;
  }
  std::copy(luma, luma + cells, viewLuma[current]);
  valid[current] = true;
  if (otherCount == 3) {
    FuseThreeViews(mine, views[others[0]], viewLuma[others[0]], views[others[1]],
                   viewLuma[others[1]], views[others[2]], viewLuma[others[2]], luma, stillLevels,
                   spanInverse, fused, cells);
    return 0;
  }
  std::copy(mine, mine + cells, fused);
  if (first) {
    // This view stands in for all the others, so that each new one changes the mean by its
    // share alone.
    for (int v = 0; v < count; ++v) {
      if (v == current) continue;
      std::copy(mine, mine + cells, views[v]);
      std::copy(luma, luma + cells, viewLuma[v]);
      valid[v] = true;
    }
    return 0;
  }
  std::fill(weight, weight + cells, 1.0f);
  for (int v = 0; v < count; ++v) {
    if (v == current || !valid[v]) continue;
    AddView(views[v], viewLuma[v], luma, stillLevels, spanInverse, fused, weight, cells);
  }
  Divide(fused, weight, cells);
  return 0;
}

}  // namespace effects
