#include "effects/face_beauty.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "effects/i420.h"
#include "effects/library.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"
#include "effects/planes/skin_planes.h"
#include "effects/planes/valid_plane.h"

namespace effects {
namespace {

// Guided-filter regularisation (variance in 8-bit units at the filter's resolution): local
// variance well below it is texture to smooth, well above it an edge to keep.
constexpr float kEpsilon = 300.0f;
// The lift of SkinLumaPlane at full brightening: a lift adds lift * 128 * 127 / 2^22 levels at
// mid-grey, so this is kMaxSkinLumaLift * 2^22 / (128 * 127), rounded.
constexpr float kMaxLift = 5160.0f;
static_assert(kMaxLift * 128 * 127 / (1 << 22) > kMaxSkinLumaLift - 0.5f &&
                  kMaxLift * 128 * 127 / (1 << 22) < kMaxSkinLumaLift + 0.5f,
              "kMaxLift gives kMaxSkinLumaLift at mid-grey");
// The warmth's chroma shifts in 1/16 levels.
constexpr int kMaxWarmthCrSixteenths = kMaxWarmthCr * 16;
constexpr int kMaxWarmthCbSixteenths = kMaxWarmthCb * 16;
// The guided filter runs at a quarter of the frame's width and height on large frames, at
// half on small ones where a face covers too few pixels for a quarter.
int FilterScale(int width, int height) { return std::min(width, height) >= 600 ? 4 : 2; }

// The filter grid of a frame size: frame pixels per cell, and cells.
struct FilterGrid {
  int scale = 0;
  int width = 0;
  int height = 0;
  static FilterGrid Of(int frameWidth, int frameHeight) {
    const int scale = FilterScale(frameWidth, frameHeight);
    return {scale, (frameWidth + scale - 1) / scale, (frameHeight + scale - 1) / scale};
  }
  size_t cells() const { return static_cast<size_t>(width) * height; }
  size_t at(int x, int row) const { return static_cast<size_t>(row) * width + x; }
};

// The radius of the guided filter's box passes, in cells: about 15 frame pixels at 1080p.
int FilterRadius(int width, int height) {
  return std::clamp(
      static_cast<int>(std::lround(std::min(width, height) / (72.0 * FilterScale(width, height)))),
      1, 8);
}

// How far the guided filter reaches beyond the skin, in cells: its two box passes and a cell.
int FilterMargin(int width, int height) { return 2 * FilterRadius(width, height) + 2; }

int Clamp255(int value) { return std::clamp(value, 0, 255); }

// Soft skin test in (Cb, Cr): inside an ellipse around the cluster that skin of every tone
// forms in the chroma plane (its axes turned by 2.53 radians), fading out a little beyond it.
// SkinGatePlane adds the luma gate and the person mask.
struct SkinTable {
  uint8_t value[256][256];
  SkinTable() {
    const double theta = 2.53;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (int cb = 0; cb < 256; ++cb) {
      for (int cr = 0; cr < 256; ++cr) {
        double x = c * (cb - 109.38) + s * (cr - 152.02);
        double y = -s * (cb - 109.38) + c * (cr - 152.02);
        double dx = (x - 1.60) / 25.39;
        double dy = (y - 2.41) / 14.03;
        double distance = std::sqrt(dx * dx + dy * dy);
        // Full weight well inside, fading to zero a little outside the ellipse.
        double weight = std::clamp((1.25 - distance) / (1.25 - 0.8), 0.0, 1.0);
        value[cb][cr] = static_cast<uint8_t>(std::lround(255.0 * weight));
      }
    }
  }
};

const SkinTable& Skin() {
  static const SkinTable table;
  return table;
}

}  // namespace

uint8_t SkinLikelihood(int cb, int cr) { return Skin().value[Clamp255(cb)][Clamp255(cr)]; }

// --- The stages ----------------------------------------------------------------------------

namespace {

// Index of the first non-zero byte, or count; of the last, or -1. Eight bytes at a time, as
// most rows outside the person are zero throughout.
int FirstNonZero(const uint8_t* p, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word != 0) break;
  }
  while (i < count && p[i] == 0) ++i;
  return i;
}

int LastNonZero(const uint8_t* p, int count) {
  int i = count;
  for (; i >= 8; i -= 8) {
    uint64_t word;
    std::memcpy(&word, p + i - 8, 8);
    if (word != 0) break;
  }
  while (i > 0 && p[i - 1] == 0) --i;
  return i - 1;
}

// The levels as shares of the strongest, 0 to 1.
struct BeautyShares {
  float smoothing = 0.0f;
  float brightening = 0.0f;
  float warmth = 0.0f;
};

// Cells of the filter grid, bounds included; empty when right < left.
struct GridBox {
  int left = 0;
  int right = -1;
  int top = 0;
  int bottom = -1;
  bool empty() const { return right < left; }
};

// The frame and the person mask on the filter grid, and the skin weight there: skin colour x
// not too dark x inside the person.
class SkinGrid {
 public:
  void Configure(int width, int height) {
    const FilterGrid grid = FilterGrid::Of(width, height);
    for (auto* plane : {&luma_, &cb_, &cr_, &mask_, &skin_}) plane->assign(grid.cells(), 0);
    grid_ = grid;
    margin_ = FilterMargin(width, height);
  }

  // The box of the cells with any skin weight: all the rest of the work needs to cover.
  GridBox Apply(const I420Planes& frame, const uint8_t* personMask, int maskStride) {
    const int width = grid_.width;
    SampleBlockCentres(personMask, maskStride, frame.width, frame.height, grid_.scale, mask_.data(),
                       width);
    // Skin lies inside the person alone: the frame is brought to the grid over the person's
    // box (its luma as far beyond it as the filter reaches), the rest of the grid is not read.
    const GridBox person = NonZeroBox(mask_.data());
    if (person.empty()) return person;
    const GridBox reach{
        std::max(0, person.left - margin_), std::min(width - 1, person.right + margin_),
        std::max(0, person.top - margin_), std::min(grid_.height - 1, person.bottom + margin_)};
    DownscaleBox(frame.y, frame.strideY, frame.width, frame.height, grid_.scale, reach,
                 luma_.data());
    // Grid pixels per chroma pixel.
    const int ratio = grid_.scale / 2;
    DownscaleBox(frame.u, frame.strideUv, ChromaWidth(frame.width), ChromaHeight(frame.height),
                 ratio, person, cb_.data());
    DownscaleBox(frame.v, frame.strideUv, ChromaWidth(frame.width), ChromaHeight(frame.height),
                 ratio, person, cr_.data());
    const SkinTable& table = Skin();
    GridBox box{width, -1, grid_.height, -1};
    for (int row = 0; row < grid_.height; ++row) {
      uint8_t* skin = skin_.data() + grid_.at(0, row);
      const uint8_t* cb = cb_.data() + grid_.at(0, row);
      const uint8_t* cr = cr_.data() + grid_.at(0, row);
      // The gate first (vectorised), a row at a time while the row is at hand; then the colour
      // test where it is open (outside the person it is 0 already).
      SkinGatePlane(luma_.data() + grid_.at(0, row), width, mask_.data() + grid_.at(0, row), width,
                    skin, width, width, 1);
      const int gateLast = LastNonZero(skin, width);
      for (int x = FirstNonZero(skin, width); x <= gateLast; ++x) {
        skin[x] = static_cast<uint8_t>((table.value[cb[x]][cr[x]] * skin[x] + 255) >> 8);
      }
      const int first = FirstNonZero(skin, width);
      if (first == width) continue;
      box.left = std::min(box.left, first);
      box.right = std::max(box.right, LastNonZero(skin, width));
      box.top = std::min(box.top, row);
      box.bottom = row;
    }
    return box;
  }

  const uint8_t* luma() const { return luma_.data(); }
  const uint8_t* skin() const { return skin_.data(); }

 private:
  // The box of the non-zero cells of a grid plane.
  GridBox NonZeroBox(const uint8_t* plane) const {
    GridBox box{grid_.width, -1, grid_.height, -1};
    for (int row = 0; row < grid_.height; ++row) {
      const uint8_t* line = plane + grid_.at(0, row);
      const int first = FirstNonZero(line, grid_.width);
      if (first == grid_.width) continue;
      box.left = std::min(box.left, first);
      box.right = std::max(box.right, LastNonZero(line, grid_.width));
      box.top = std::min(box.top, row);
      box.bottom = row;
    }
    return box;
  }

  // The block means of a plane (width x height, `factor` pixels to a cell) over the cells of
  // `box`, into their places on the grid; the same means as the whole plane's.
  void DownscaleBox(const uint8_t* plane, int stride, int width, int height, int factor,
                    const GridBox& box, uint8_t* grid) const {
    const int x0 = box.left * factor;
    const int y0 = box.top * factor;
    DownscalePlaneBlocks(plane + static_cast<std::ptrdiff_t>(y0) * stride + x0, stride,
                         std::min(width, (box.right + 1) * factor) - x0,
                         std::min(height, (box.bottom + 1) * factor) - y0, factor,
                         grid + grid_.at(box.left, box.top), grid_.width);
  }

  FilterGrid grid_;
  int margin_ = 0;  // cells the guided filter reads beyond the skin's box
  std::vector<uint8_t> luma_, cb_, cr_, mask_, skin_;
};

// The guided filter of the grid's luma by itself (each window's luma fitted by a line in
// itself, a = variance / (variance + epsilon), the lines' box means applied), which gives
// the coefficients of the luma change on the grid.
class SkinSmoothing {
 public:
  void Configure(int width, int height) {
    const FilterGrid grid = FilterGrid::Of(width, height);
    for (auto* plane : {&moment1_, &moment2_, &sum1_, &sum2_, &lineA_, &lineB_, &sumA_, &sumB_}) {
      plane->assign(grid.cells(), 0);
    }
    for (auto* plane : {&gain_, &offset_, &weight_}) plane->assign(grid.cells(), 0.0f);
    grid_ = grid;
    radius_ = FilterRadius(width, height);
  }

  // The coefficients over the box grown by the reach of the filter's two box passes; at
  // smoothing 0, those that keep the luma, with the skin weight.
  void Apply(const SkinGrid& skinGrid, const GridBox& box, float smoothing) {
    const int margin = 2 * radius_ + 2;
    const int x0 = std::max(0, box.left - margin);
    const int x1 = std::min(grid_.width - 1, box.right + margin);
    const int y0 = std::max(0, box.top - margin);
    const int y1 = std::min(grid_.height - 1, box.bottom + margin);
    const int width = x1 - x0 + 1;
    const int height = y1 - y0 + 1;
    const int stride = grid_.width;
    const size_t origin = grid_.at(x0, y0);
    const SkinCoefficientPlanes out{gain_.data() + origin, offset_.data() + origin,
                                    weight_.data() + origin, stride};
    const uint8_t* skin = skinGrid.skin() + origin;
    if (smoothing == 0.0f) {
      SkinIdentityCoefficientsPlane(skin, stride, out, width, height);
      return;
    }
    auto at = [origin](std::vector<int32_t>& plane) { return plane.data() + origin; };
    LumaMomentsPlane(skinGrid.luma() + origin, stride, at(moment1_), stride, at(moment2_), stride,
                     width, height);
    BoxSumPlane(at(moment1_), stride, at(sum1_), stride, width, height, radius_);
    BoxSumPlane(at(moment2_), stride, at(sum2_), stride, width, height, radius_);
    const float inverseCount = 1.0f / static_cast<float>((2 * radius_ + 1) * (2 * radius_ + 1));
    GuidedLinePlane(at(sum1_), stride, at(sum2_), stride, inverseCount, kEpsilon, at(lineA_),
                    stride, at(lineB_), stride, width, height);
    BoxSumPlane(at(lineA_), stride, at(sumA_), stride, width, height, radius_);
    BoxSumPlane(at(lineB_), stride, at(sumB_), stride, width, height, radius_);
    SkinSmoothingCoefficientsPlane(at(sumA_), stride, at(sumB_), stride, skin, stride,
                                   inverseCount / 4096.0f, inverseCount / 16.0f,
                                   kMaxSkinTextureRemoved * smoothing, out, width, height);
  }

  // Gain, offset and weight planes of the whole grid.
  SkinCoefficientPlanes coefficients() {
    return {gain_.data(), offset_.data(), weight_.data(), grid_.width};
  }

 private:
  FilterGrid grid_;
  int radius_ = 1;  // of the box passes, in cells
  std::vector<int32_t> moment1_, moment2_, sum1_, sum2_, lineA_, lineB_, sumA_, sumB_;
  std::vector<float> gain_, offset_, weight_;
};

// The grid's coefficients brought to half resolution over the skin's box, bilinear from a
// quarter-resolution grid (met at a quarter or three quarters of the way), the grid itself at
// half resolution; applied a chroma row (and its two luma rows) at a time: smoothing and
// brightening to the luma, warmth to the chroma.
class SkinRetouch {
 public:
  void Configure(int width, int height) {
    const FilterGrid grid = FilterGrid::Of(width, height);
    const size_t chromaWidth = static_cast<size_t>(ChromaWidth(width));
    for (auto* row : {&gain_, &offset_, &lift_}) row->assign(2 * chromaWidth, 0);
    chromaWeight_.assign(chromaWidth, 0);
    for (auto& row : rows_) row.assign(grid.width + 2, 0.0f);
    for (auto& row : wide_) row.assign(2 * grid.width + 2, 0.0f);
    grid_ = grid;
  }

  void Apply(const I420Planes& frame, const SkinCoefficientPlanes& coefficients, const GridBox& box,
             const BeautyShares& shares) {
    const int ratio = grid_.scale / 2;
    const int chromaWidth = ChromaWidth(frame.width);
    Span span;
    span.x0 = std::max(0, ratio * box.left - 2);
    span.x1 = std::min(chromaWidth - 1, ratio * box.right + 3);
    // Grid columns first - 1 .. last + 1 (all inside the filtered box, or replicated from the
    // grid's edge) go to row index column - first + 1.
    span.first = span.x0 / ratio;
    span.last = span.x1 / ratio;
    span.innerFirst = std::max(0, span.first - 1);
    span.innerLast = std::min(grid_.width - 1, span.last + 1);
    const int y0 = std::max(0, ratio * box.top - 2);
    const int y1 = std::min(ChromaHeight(frame.height) - 1, ratio * box.bottom + 3);
    Changes changes;
    changes.luma = shares.smoothing > 0.0f || shares.brightening > 0.0f;
    changes.chroma = shares.warmth > 0.0f;
    changes.liftScale = kMaxLift * shares.brightening;
    changes.du = static_cast<int>(std::lround(kMaxWarmthCbSixteenths * shares.warmth));
    changes.dv = static_cast<int>(std::lround(kMaxWarmthCrSixteenths * shares.warmth));
    for (int chromaRow = y0; chromaRow <= y1; ++chromaRow) {
      RetouchRow(frame, coefficients, span, chromaRow, changes);
    }
  }

 private:
  // What the levels ask of each row: whether luma and chroma change, the lift's scale and the
  // chroma shifts.
  struct Changes {
    bool luma, chroma;
    float liftScale;
    int du, dv;
  };

  // The chroma columns x0..x1 over the box and the grid columns first..last they lie in.
  struct Span {
    int x0, x1;
    int first, last;
    int innerFirst, innerLast;
  };

  // The coefficient plane p (gain, offset, weight) between two grid rows, into rows_[p]: grid
  // columns from .. to (-1 and grid_.width stand for the edge's own), inside those of the span.
  void BlendCoefficientRows(const float* plane, int top, int bottom, float topWeight,
                            const Span& span, int from, int to, int p) {
    float* row = rows_[p].data();
    const int first = std::max(from, span.innerFirst);
    const int last = std::min(to, span.innerLast);
    BlendFloatRows(plane + grid_.at(first, top), plane + grid_.at(first, bottom), topWeight,
                   row + (first - span.first + 1), last - first + 1);
    if (from < 0) row[0] = row[1];
    if (to >= grid_.width) row[grid_.width - span.first + 1] = row[grid_.width - span.first];
  }

  void RetouchRow(const I420Planes& frame, const SkinCoefficientPlanes& coefficients,
                  const Span& span, int chromaRow, const Changes& changes) {
    const int ratio = grid_.scale / 2;
    int top = chromaRow, bottom = chromaRow;
    float topWeight = 1.0f;
    if (ratio == 2) {
      const int k = chromaRow >> 1;
      const bool odd = (chromaRow & 1) != 0;
      top = std::clamp(odd ? k : k - 1, 0, grid_.height - 1);
      bottom = std::clamp(odd ? k + 1 : k, 0, grid_.height - 1);
      topWeight = odd ? 0.75f : 0.25f;
    }
    // The weight first: a row without any is left as it is (what its coefficients would do),
    // and the work narrows to the columns that have some.
    BlendCoefficientRows(coefficients.weight, top, bottom, topWeight, span, span.first - 1,
                         span.last + 1, 2);
    const std::vector<float>& weight = rows_[2];  // grid column c at c - span.first + 1
    const int origin = 1 - span.first;
    int first = span.innerFirst;
    while (first <= span.innerLast && weight[first + origin] == 0.0f) ++first;
    if (first > span.innerLast) return;
    int last = span.innerLast;
    while (weight[last + origin] == 0.0f) --last;
    const int x0 = std::max(span.x0, ratio * (first - 1));
    const int x1 = std::min(span.x1, ratio * (last + 1) + ratio - 1);
    const int count = x1 - x0 + 1;
    // Only the grid columns the chroma columns x0..x1 are made from: their own, and at a
    // quarter the neighbours the spread reads.
    const int reach = ratio == 2 ? 1 : 0;
    const int from = x0 / ratio - reach;
    const int to = x1 / ratio + reach;
    BlendCoefficientRows(coefficients.gain, top, bottom, topWeight, span, from, to, 0);
    BlendCoefficientRows(coefficients.offset, top, bottom, topWeight, span, from, to, 1);
    const float* spread[3];
    for (int p = 0; p < 3; ++p) {
      if (ratio == 2) {
        const int pair = x0 / 2 - span.first;
        SpreadFloatRow(rows_[p].data() + 1 + pair, wide_[p].data() + 2 * pair, x1 / 2 - x0 / 2 + 1);
        spread[p] = wide_[p].data() + (x0 - ratio * span.first);
      } else {
        spread[p] = rows_[p].data() + 1 + (x0 - span.first);
      }
    }
    QuantiseSkinCoefficientsRow(spread[0], spread[1], spread[2], changes.liftScale, gain_.data(),
                                offset_.data(), lift_.data(), chromaWeight_.data(), count);
    const int chromaWidth = ChromaWidth(frame.width);
    if (changes.luma) {
      const int lumaX = 2 * x0;
      const int lumaRow = 2 * chromaRow;
      SkinLumaPlane(frame.y + static_cast<std::ptrdiff_t>(lumaRow) * frame.strideY + lumaX,
                    frame.strideY, gain_.data(), offset_.data(), lift_.data(), 2 * chromaWidth,
                    std::min(frame.width, 2 * (x1 + 1)) - lumaX,
                    std::min(2, frame.height - lumaRow));
    }
    if (changes.chroma) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(chromaRow) * frame.strideUv + x0;
      SkinChromaPlane(frame.u + at, frame.strideUv, frame.v + at, frame.strideUv,
                      chromaWeight_.data(), chromaWidth, count, 1, changes.du, changes.dv);
    }
  }

  FilterGrid grid_;
  // One row of luma coefficients (per column, for a pair of rows) and chroma weights.
  std::vector<uint16_t> gain_, offset_, lift_;
  std::vector<uint8_t> chromaWeight_;
  // One grid row (and an edge each side) each of gain, offset and weight, blended
  // vertically, and the same spread to half resolution.
  std::vector<float> rows_[3], wide_[3];
};

}  // namespace

struct FaceBeauty::Stages {
  int width = 0;
  int height = 0;
  SkinGrid grid;
  SkinSmoothing smoothing;
  SkinRetouch retouch;

  void Configure(int frameWidth, int frameHeight) {
    if (frameWidth == width && frameHeight == height) return;
    width = frameWidth;
    height = frameHeight;
    grid.Configure(width, height);
    smoothing.Configure(width, height);
    retouch.Configure(width, height);
  }
};

FaceBeauty::FaceBeauty() : stages_(std::make_unique<Stages>()) {}
FaceBeauty::~FaceBeauty() = default;

bool FaceBeauty::Reserve(int width, int height) {
  try {
    if (width <= 0 || height <= 0) {
      *stages_ = Stages();
    } else {
      stages_->Configure(width, height);
    }
    return true;
  } catch (const std::bad_alloc&) {
    *stages_ = Stages();
    return false;
  }
}

int FaceBeauty::Apply(uint8_t* y, int yStride, uint8_t* u, int uStride, uint8_t* v, int vStride,
                      int width, int height, const uint8_t* personMask, int maskStride,
                      const FaceBeautyLevels& levels) {
  const int chromaWidth = ChromaWidth(width);
  const int chromaHeight = ChromaHeight(height);
  if (width > kMaxSide || height > kMaxSide || !ValidPlane(y, yStride, width, height) ||
      !ValidPlane(u, uStride, chromaWidth, chromaHeight) ||
      !ValidPlane(v, vStride, chromaWidth, chromaHeight) || uStride != vStride ||
      !ValidPlane(personMask, maskStride, width, height)) {
    return -1;
  }
  auto share = [](int level) {
    return std::clamp(level, 0, kMaxFaceBeautyLevel) / static_cast<float>(kMaxFaceBeautyLevel);
  };
  const BeautyShares shares{share(levels.smoothing), share(levels.brightening),
                            share(levels.warmth)};
  if (shares.smoothing == 0.0f && shares.brightening == 0.0f && shares.warmth == 0.0f) return 0;

  Stages& stages = *stages_;
  try {
    stages.Configure(width, height);
  } catch (const std::bad_alloc&) {
    stages = Stages();  // sized again by the next frame
    return -1;
  }
  const I420Planes frame{y, u, v, yStride, uStride, width, height};
  const GridBox box = stages.grid.Apply(frame, personMask, maskStride);
  if (box.empty()) return 0;
  stages.smoothing.Apply(stages.grid, box, shares.smoothing);
  stages.retouch.Apply(frame, stages.smoothing.coefficients(), box, shares);
  return 0;
}

}  // namespace effects
