#include "effects/face_beauty.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "effects/library.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"
#include "effects/planes/skin_planes.h"
#include "effects/planes/target_clones.h"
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

int Clamp255(int value) { return std::clamp(value, 0, 255); }

// Soft skin test in (Cb, Cr): inside an ellipse around the cluster that skin of every tone
// forms in the chroma plane (its axes turned by 2.53 radians), fading out a little beyond it;
// and a luma gate (GateRow), as very dark pixels carry unreliable chroma (pupils, nostrils,
// shadows).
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

// --- The stage -----------------------------------------------------------------------------

namespace {

// Row kernels of the stage's own preparation work, vectorised by the compiler.

// Skin weight 0..255 of grid pixels: skin colour x not too dark x inside the person. The
// products are rounded up by (a*b + 255) >> 8, which keeps 0 and 255 and stays monotonic.
// Luma gate: 0 up to luma 35, rising to 255 at 60. Worked out rather than looked up, so it
// vectorises in 16-bit lanes: (gate * mask + 255) stays below 2^16.
BLUR_CLONES void GateRow(const uint8_t* __restrict luma, const uint8_t* __restrict mask,
                         uint8_t* __restrict gate, int count) {
  for (int x = 0; x < count; ++x) {
    const uint16_t above = static_cast<uint16_t>(std::min(25, std::max(0, luma[x] - 35)));
    const uint16_t open = static_cast<uint16_t>(static_cast<uint16_t>(above * 255) / 25);
    gate[x] = static_cast<uint8_t>(static_cast<uint16_t>(open * mask[x] + 255) >> 8);
  }
}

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

void SkinWeightRow(const uint8_t* cb, const uint8_t* cr, const uint8_t* luma, const uint8_t* mask,
                   uint8_t* weight, int count) {
  const SkinTable& table = Skin();
  // The gate, luma and mask, first (vectorised), into the output row; then the colour test
  // where the gate is open (outside the person it is 0 already).
  GateRow(luma, mask, weight, count);
  const int first = FirstNonZero(weight, count);
  const int last = LastNonZero(weight, count);
  for (int x = first; x <= last; ++x) {
    weight[x] = static_cast<uint8_t>((table.value[cb[x]][cr[x]] * weight[x] + 255) >> 8);
  }
}

BLUR_CLONES void MomentsRow(const uint8_t* __restrict luma, int32_t* __restrict first,
                            int32_t* __restrict second, int count) {
  for (int x = 0; x < count; ++x) {
    first[x] = luma[x];
    second[x] = luma[x] * luma[x];
  }
}

// The guided filter's per-window linear model q = a*I + b, a in 1/4096, b in 1/16.
BLUR_CLONES void LinearModelRow(const int32_t* __restrict sum1, const int32_t* __restrict sum2,
                                float inverse_count, int32_t* __restrict a_out,
                                int32_t* __restrict b_out, int count) {
  for (int x = 0; x < count; ++x) {
    const float mean = static_cast<float>(sum1[x]) * inverse_count;
    const float variance =
        std::max(0.0f, static_cast<float>(sum2[x]) * inverse_count - mean * mean);
    const float a = variance / (variance + kEpsilon);
    a_out[x] = static_cast<int32_t>(a * 4096.0f + 0.5f);
    b_out[x] = static_cast<int32_t>((1.0f - a) * mean * 16.0f + 0.5f);
  }
}

// Grid coefficients of y' = gain*y + offset from the box means of a and b. Smoothed
// q = A*y + B; part of the detail is kept: y + removed*(q - y); where A is high the pixel is
// on an edge, which is kept sharper still by taking less of q.
BLUR_CLONES void GridCoefficientsRow(const int32_t* __restrict sum_a,
                                     const int32_t* __restrict sum_b,
                                     const uint8_t* __restrict skin, float scale_a, float scale_b,
                                     float detail, float* __restrict gain, float* __restrict offset,
                                     float* __restrict weight, int count) {
  for (int x = 0; x < count; ++x) {
    const float w = static_cast<float>(skin[x]) * (1.0f / 255.0f);
    const float a = static_cast<float>(sum_a[x]) * scale_a;
    const float b = static_cast<float>(sum_b[x]) * scale_b;
    const float removed = w * detail * std::min(1.0f, std::max(0.0f, (0.9f - a) * 2.5f));
    gain[x] = 1.0f - removed * (1.0f - a);
    offset[x] = removed * b;
    weight[x] = w;
  }
}

BLUR_CLONES void IdentityCoefficientsRow(const uint8_t* __restrict skin, float* __restrict gain,
                                         float* __restrict offset, float* __restrict weight,
                                         int count) {
  for (int x = 0; x < count; ++x) {
    gain[x] = 1.0f;
    offset[x] = 0.0f;
    weight[x] = static_cast<float>(skin[x]) * (1.0f / 255.0f);
  }
}

BLUR_CLONES void BlendRows(const float* __restrict upper, const float* __restrict lower,
                           float upper_weight, float* __restrict out, int count) {
  const float lower_weight = 1.0f - upper_weight;
  for (int x = 0; x < count; ++x) out[x] = upper_weight * upper[x] + lower_weight * lower[x];
}

// Doubles a row: out[2k] and out[2k+1] lie a quarter of the way from in[k] towards in[k-1]
// and in[k+1]; in[-1] and in[pairs] must be readable.
BLUR_CLONES void SpreadRow(const float* __restrict in, float* __restrict out, int pairs) {
  for (int k = 0; k < pairs; ++k) {
    out[2 * k] = 0.25f * in[k - 1] + 0.75f * in[k];
    out[2 * k + 1] = 0.75f * in[k] + 0.25f * in[k + 1];
  }
}

// Coefficients for SkinLumaPlane, each written for both columns of its 2x2 block, and the
// chroma weight. The offset is held below what would carry past 16 bits at white.
BLUR_CLONES void QuantiseRow(const float* __restrict gain_in, const float* __restrict offset_in,
                             const float* __restrict weight_in, float lift_scale,
                             uint16_t* __restrict gain, uint16_t* __restrict offset,
                             uint16_t* __restrict lift, uint8_t* __restrict chroma_weight,
                             int count) {
  for (int x = 0; x < count; ++x) {
    const int g = std::min(65535, std::max(0, static_cast<int>(gain_in[x] * 65536.0f + 0.5f)));
    const int o = std::min(65535 - ((255 * g) >> 8),
                           std::max(0, static_cast<int>(offset_in[x] * 256.0f + 0.5f)));
    const int l = static_cast<int>(weight_in[x] * lift_scale + 0.5f);
    // Both halves of a 32-bit word hold the value, so it is stored as one word (whatever the
    // byte order) and the loop needs no interleaving.
    const uint32_t g2 = static_cast<uint32_t>(g) * 0x10001u;
    const uint32_t o2 = static_cast<uint32_t>(o) * 0x10001u;
    const uint32_t l2 = static_cast<uint32_t>(l & 0xffff) * 0x10001u;
    std::memcpy(gain + 2 * x, &g2, sizeof(g2));
    std::memcpy(offset + 2 * x, &o2, sizeof(o2));
    std::memcpy(lift + 2 * x, &l2, sizeof(l2));
    chroma_weight[x] = static_cast<uint8_t>(static_cast<int>(weight_in[x] * 255.0f + 0.5f));
  }
}

// Byte 2 of each 4-byte block, taken from 32-bit words so the loop vectorises.
BLUR_CLONES void SampleRow4(const uint8_t* __restrict line, uint8_t* __restrict out, int count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  constexpr int kShift = 8;
#else
  constexpr int kShift = 16;
#endif
  for (int x = 0; x < count; ++x) {
    uint32_t block;
    std::memcpy(&block, line + 4 * x, 4);
    out[x] = static_cast<uint8_t>(block >> kShift);
  }
}

// The mask at the centre of each factor x factor block.
void SampleBlocks(const uint8_t* src, int src_stride, int width, int height, int factor,
                  uint8_t* dst, int dst_stride) {
  const int dst_width = (width + factor - 1) / factor;
  const int dst_height = (height + factor - 1) / factor;
  for (int row = 0; row < dst_height; ++row) {
    const uint8_t* line =
        src +
        static_cast<std::ptrdiff_t>(std::min(height - 1, row * factor + factor / 2)) * src_stride;
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(row) * dst_stride;
    // Columns whose centre lies inside the row, then the clamped last one.
    const int last_centre = width - 1 - factor / 2;
    const int inside = last_centre < 0 ? 0 : std::min(dst_width, last_centre / factor + 1);
    if (factor == 4) {
      SampleRow4(line, out, inside);
    } else {
      for (int x = 0; x < inside; ++x) out[x] = line[x * factor + factor / 2];
    }
    for (int x = inside; x < dst_width; ++x) out[x] = line[width - 1];
  }
}

}  // namespace

struct FaceBeauty::Scratch {
  int width = 0;
  int height = 0;
  int scale = 0;  // frame pixels per grid pixel: 4 or 2
  int grid_width = 0;
  int grid_height = 0;
  int half_width = 0;
  int half_height = 0;
  // The filter grid: luma, chroma, mask, skin weight, and the guided filter's planes.
  std::vector<uint8_t> luma, cb, cr, mask, skin;
  std::vector<int32_t> moment1, moment2, sum1, sum2, coefficient_a, coefficient_b, sum_a, sum_b;
  std::vector<float> grid_gain, grid_offset, grid_weight;
  // One row of luma coefficients (per column, for a pair of rows) and chroma weights.
  std::vector<uint16_t> gain, offset, lift;
  std::vector<uint8_t> chroma_weight;
  // One grid row (and an edge each side) each of gain, offset and weight, blended
  // vertically, and the same spread to half resolution.
  std::vector<float> row[3], wide[3];

  void Resize(int frame_width, int frame_height) {
    if (frame_width == width && frame_height == height) return;
    width = frame_width;
    height = frame_height;
    scale = FilterScale(width, height);
    grid_width = (width + scale - 1) / scale;
    grid_height = (height + scale - 1) / scale;
    half_width = (width + 1) / 2;
    half_height = (height + 1) / 2;
    const size_t grid = static_cast<size_t>(grid_width) * grid_height;
    for (auto* plane : {&luma, &cb, &cr, &mask, &skin}) plane->assign(grid, 0);
    for (auto* plane :
         {&moment1, &moment2, &sum1, &sum2, &coefficient_a, &coefficient_b, &sum_a, &sum_b}) {
      plane->assign(grid, 0);
    }
    for (auto* plane : {&grid_gain, &grid_offset, &grid_weight}) plane->assign(grid, 0.0f);
    for (auto* r : {&gain, &offset, &lift}) r->assign(2 * static_cast<size_t>(half_width), 0);
    chroma_weight.assign(half_width, 0);
    for (auto& r : row) r.assign(grid_width + 2, 0.0f);
    for (auto& r : wide) r.assign(2 * grid_width + 2, 0.0f);
  }
};

FaceBeauty::FaceBeauty() : scratch_(std::make_unique<Scratch>()) {}
FaceBeauty::~FaceBeauty() = default;

bool FaceBeauty::Reserve(int width, int height) {
  try {
    if (width <= 0 || height <= 0) {
      *scratch_ = Scratch();
    } else {
      scratch_->Resize(width, height);
    }
    return true;
  } catch (const std::bad_alloc&) {
    *scratch_ = Scratch();
    return false;
  }
}

int FaceBeauty::Apply(uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride,
                      int width, int height, const uint8_t* person_mask, int mask_stride,
                      const FaceBeautyLevels& levels) {
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  if (width > kMaxSide || height > kMaxSide || !ValidPlane(y, y_stride, width, height) ||
      !ValidPlane(u, u_stride, half_width, half_height) ||
      !ValidPlane(v, v_stride, half_width, half_height) ||
      !ValidPlane(person_mask, mask_stride, width, height)) {
    return -1;
  }
  auto unit = [](int level) {
    return std::clamp(level, 0, kMaxFaceBeautyLevel) / static_cast<float>(kMaxFaceBeautyLevel);
  };
  const float smoothing = unit(levels.smoothing);
  const float brightening = unit(levels.brightening);
  const float warmth = unit(levels.warmth);
  if (smoothing == 0.0f && brightening == 0.0f && warmth == 0.0f) return 0;

  Scratch& s = *scratch_;
  try {
    s.Resize(width, height);
  } catch (const std::bad_alloc&) {
    s = Scratch();  // sized again by the next frame
    return -1;
  }
  const int gw_all = s.grid_width;
  const int gh_all = s.grid_height;
  auto at = [gw_all](auto& plane, int x, int row) {
    return plane.data() + static_cast<size_t>(row) * gw_all + x;
  };

  // The frame and the mask on the filter grid; ratio = grid pixels per half-resolution pixel.
  const int ratio = s.scale / 2;
  DownscalePlaneBlocks(y, y_stride, width, height, s.scale, s.luma.data(), gw_all);
  DownscalePlaneBlocks(u, u_stride, half_width, half_height, ratio, s.cb.data(), gw_all);
  DownscalePlaneBlocks(v, v_stride, half_width, half_height, ratio, s.cr.data(), gw_all);
  SampleBlocks(person_mask, mask_stride, width, height, s.scale, s.mask.data(), gw_all);

  // The skin weight, and its bounding box: all the rest of the work needs to cover.
  int box_left = gw_all, box_right = -1, box_top = gh_all, box_bottom = -1;
  for (int row = 0; row < gh_all; ++row) {
    uint8_t* skin = at(s.skin, 0, row);
    SkinWeightRow(at(s.cb, 0, row), at(s.cr, 0, row), at(s.luma, 0, row), at(s.mask, 0, row), skin,
                  gw_all);
    const int first = FirstNonZero(skin, gw_all);
    if (first == gw_all) continue;
    const int last = LastNonZero(skin, gw_all);
    box_left = std::min(box_left, first);
    box_right = std::max(box_right, last);
    box_top = std::min(box_top, row);
    box_bottom = row;
  }
  if (box_right < 0) return 0;

  // The guided filter of the grid's luma by itself (each window's luma fitted by a line in
  // itself, a = variance / (variance + epsilon), the lines' box means applied) over the box
  // grown by the reach of its two box passes; radius about 15 frame pixels at 1080p.
  const int radius =
      std::clamp(static_cast<int>(std::lround(std::min(width, height) / (72.0 * s.scale))), 1, 8);
  const int margin = 2 * radius + 2;
  const int gx0 = std::max(0, box_left - margin);
  const int gx1 = std::min(gw_all - 1, box_right + margin);
  const int gy0 = std::max(0, box_top - margin);
  const int gy1 = std::min(gh_all - 1, box_bottom + margin);
  const int gw = gx1 - gx0 + 1;
  const int gh = gy1 - gy0 + 1;
  const float detail = kMaxSkinTextureRemoved * smoothing;
  if (smoothing > 0.0f) {
    for (int row = gy0; row <= gy1; ++row) {
      MomentsRow(at(s.luma, gx0, row), at(s.moment1, gx0, row), at(s.moment2, gx0, row), gw);
    }
    BoxSumPlane(at(s.moment1, gx0, gy0), gw_all, at(s.sum1, gx0, gy0), gw_all, gw, gh, radius);
    BoxSumPlane(at(s.moment2, gx0, gy0), gw_all, at(s.sum2, gx0, gy0), gw_all, gw, gh, radius);
    const float inverse_count = 1.0f / static_cast<float>((2 * radius + 1) * (2 * radius + 1));
    for (int row = gy0; row <= gy1; ++row) {
      LinearModelRow(at(s.sum1, gx0, row), at(s.sum2, gx0, row), inverse_count,
                     at(s.coefficient_a, gx0, row), at(s.coefficient_b, gx0, row), gw);
    }
    BoxSumPlane(at(s.coefficient_a, gx0, gy0), gw_all, at(s.sum_a, gx0, gy0), gw_all, gw, gh,
                radius);
    BoxSumPlane(at(s.coefficient_b, gx0, gy0), gw_all, at(s.sum_b, gx0, gy0), gw_all, gw, gh,
                radius);
    for (int row = gy0; row <= gy1; ++row) {
      GridCoefficientsRow(at(s.sum_a, gx0, row), at(s.sum_b, gx0, row), at(s.skin, gx0, row),
                          inverse_count / 4096.0f, inverse_count / 16.0f, detail,
                          at(s.grid_gain, gx0, row), at(s.grid_offset, gx0, row),
                          at(s.grid_weight, gx0, row), gw);
    }
  } else {
    for (int row = gy0; row <= gy1; ++row) {
      IdentityCoefficientsRow(at(s.skin, gx0, row), at(s.grid_gain, gx0, row),
                              at(s.grid_offset, gx0, row), at(s.grid_weight, gx0, row), gw);
    }
  }

  // Half-resolution coefficients over the box: bilinear from a quarter-resolution grid (met
  // at a quarter or three quarters of the way), the grid itself at half resolution.
  const int hx0 = std::max(0, ratio * box_left - 2);
  const int hx1 = std::min(half_width - 1, ratio * box_right + 3);
  const int hy0 = std::max(0, ratio * box_top - 2);
  const int hy1 = std::min(half_height - 1, ratio * box_bottom + 3);
  // Grid columns qx_first - 1 .. qx_last + 1 (all inside the filtered box, or replicated
  // from the grid's edge) go to row index qx - qx_first + 1.
  const int qx_first = hx0 / ratio;
  const int qx_last = hx1 / ratio;
  const int inner_first = std::max(0, qx_first - 1);
  const int inner_last = std::min(gw_all - 1, qx_last + 1);
  const int columns = qx_last - qx_first + 1;
  const float lift_scale = kMaxLift * brightening;
  const int du = static_cast<int>(std::lround(kMaxWarmthCbSixteenths * warmth));
  const int dv = static_cast<int>(std::lround(kMaxWarmthCrSixteenths * warmth));
  const std::vector<float>* planes[3] = {&s.grid_gain, &s.grid_offset, &s.grid_weight};
  for (int hy = hy0; hy <= hy1; ++hy) {
    int top = hy, bottom = hy;
    float top_weight = 1.0f;
    if (ratio == 2) {
      const int k = hy >> 1;
      top = std::clamp((hy & 1) ? k : k - 1, 0, gh_all - 1);
      bottom = std::clamp((hy & 1) ? k + 1 : k, 0, gh_all - 1);
      top_weight = (hy & 1) ? 0.75f : 0.25f;
    }
    // The weight first: a row without any is left as it is (what its coefficients would do),
    // and the work narrows to the columns that have some.
    float* rows[3];
    auto blend = [&](int p) {
      const float* plane = planes[p]->data();
      float* row = s.row[p].data() + 1 - qx_first;  // row[qx]
      rows[p] = row;
      BlendRows(plane + static_cast<size_t>(top) * gw_all + inner_first,
                plane + static_cast<size_t>(bottom) * gw_all + inner_first, top_weight,
                row + inner_first, inner_last - inner_first + 1);
      if (qx_first == 0) row[-1] = row[0];
      if (qx_last == gw_all - 1) row[gw_all] = row[gw_all - 1];
    };
    blend(2);
    int first = inner_first;
    while (first <= inner_last && rows[2][first] == 0.0f) ++first;
    if (first > inner_last) continue;
    int last = inner_last;
    while (rows[2][last] == 0.0f) --last;
    blend(0);
    blend(1);
    const int row_hx0 = std::max(hx0, ratio * (first - 1));
    const int row_hx1 = std::min(hx1, ratio * (last + 1) + ratio - 1);
    const int row_count = row_hx1 - row_hx0 + 1;
    const float* spread[3];
    for (int p = 0; p < 3; ++p) {
      if (ratio == 2) {
        SpreadRow(s.row[p].data() + 1, s.wide[p].data(), columns);
        spread[p] = s.wide[p].data() + (row_hx0 - ratio * qx_first);
      } else {
        spread[p] = s.row[p].data() + 1 + (row_hx0 - qx_first);
      }
    }
    QuantiseRow(spread[0], spread[1], spread[2], lift_scale, s.gain.data(), s.offset.data(),
                s.lift.data(), s.chroma_weight.data(), row_count);
    if (smoothing > 0.0f || brightening > 0.0f) {
      const int fx0 = 2 * row_hx0;
      const int fy = 2 * hy;
      SkinLumaPlane(y + static_cast<std::ptrdiff_t>(fy) * y_stride + fx0, y_stride, s.gain.data(),
                    s.offset.data(), s.lift.data(), 2 * half_width,
                    std::min(width, 2 * (row_hx1 + 1)) - fx0, std::min(2, height - fy));
    }
    if (warmth > 0.0f) {
      SkinChromaPlane(u + static_cast<std::ptrdiff_t>(hy) * u_stride + row_hx0, u_stride,
                      v + static_cast<std::ptrdiff_t>(hy) * v_stride + row_hx0, v_stride,
                      s.chroma_weight.data(), half_width, row_count, 1, du, dv);
    }
  }
  return 0;
}

}  // namespace effects
