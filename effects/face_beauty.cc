#include "effects/face_beauty.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

// Hot loops are built twice, for AVX2 and for the baseline, and picked once at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(BLUR_NO_CLONES)
#define BLUR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BLUR_CLONES
#endif

namespace effects {
namespace {

constexpr int kCoefficientShift = 14;
constexpr int kCoefficientOne = 1 << kCoefficientShift;
// Smoothing 100 removes this share of the texture the filter sees as flat.
constexpr float kMaxDetailRemoved = 0.85f;
// Guided-filter regularisation (variance in 8-bit units at the filter's resolution): local
// variance well below it is texture to smooth, well above it an edge to keep.
constexpr float kEpsilon = 300.0f;
// Lift giving +20 levels at mid-grey: 20 * 2^22 / (128 * 127).
constexpr float kMaxLift = 5160.0f;
// Warmth 100 in 1/16 levels: Cr up by 8, Cb down by 3.
constexpr int kMaxWarmthCr = 8 * 16;
constexpr int kMaxWarmthCb = 3 * 16;
// The guided filter runs at a quarter of the frame's width and height on large frames, at
// half on small ones where a face covers too few pixels for a quarter.
int FilterScale(int width, int height) { return std::min(width, height) >= 600 ? 4 : 2; }

int Clamp255(int value) { return std::clamp(value, 0, 255); }

// Soft skin test in (Cb, Cr): the elliptical skin cluster of Hsu, Abdel-Mottaleb and Jain.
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

// Very dark pixels carry unreliable chroma (pupils, nostrils, shadows): no skin there.
int LumaGate(int luma) { return std::clamp((luma - 35) * 255 / 25, 0, 255); }

template <typename T>
bool ValidPlane(const T* p, int stride, int width, int height) {
  return p != nullptr && width > 0 && height > 0 && stride >= width;
}

BLUR_CLONES void SkinLumaRow(uint8_t* y, const uint16_t* gain, const int32_t* offset,
                             const uint16_t* lift, int count) {
  for (int i = 0; i < count; ++i) {
    int t = (y[i] * gain[i] + offset[i] + (kCoefficientOne >> 1)) >> kCoefficientShift;
    t = Clamp255(t);
    t += (lift[i] * (t * (255 - t)) + (1 << 21)) >> 22;
    y[i] = static_cast<uint8_t>(Clamp255(t));
  }
}

BLUR_CLONES void SkinChromaRow(uint8_t* u, uint8_t* v, const uint8_t* weight, int count, int du,
                               int dv) {
  for (int i = 0; i < count; ++i) {
    u[i] = static_cast<uint8_t>(Clamp255(u[i] - ((weight[i] * du + 2048) >> 12)));
    v[i] = static_cast<uint8_t>(Clamp255(v[i] + ((weight[i] * dv + 2048) >> 12)));
  }
}

BLUR_CLONES void AddRow(int32_t* dst, const int32_t* src, int count) {
  for (int i = 0; i < count; ++i) dst[i] += src[i];
}

BLUR_CLONES void SlideRow(int32_t* dst, const int32_t* previous, const int32_t* entering,
                          const int32_t* leaving, int count) {
  for (int i = 0; i < count; ++i) dst[i] = previous[i] + entering[i] - leaving[i];
}

// Averages factor x factor blocks (partial ones at the right and bottom edges over the pixels
// they have) into a ceil(width/factor) x ceil(height/factor) plane. libyuv does the exact
// multiples with SIMD and without allocating; the rest takes the plain loop.
void DownscaleBlocks(const uint8_t* src, int src_stride, int width, int height, int factor,
                     uint8_t* dst, int dst_stride) {
  const int dst_width = (width + factor - 1) / factor;
  const int dst_height = (height + factor - 1) / factor;
  if (width % factor == 0 && height % factor == 0) {
    libyuv::ScalePlane(src, src_stride, width, height, dst, dst_stride, dst_width, dst_height,
                       libyuv::kFilterBox);
    return;
  }
  for (int row = 0; row < dst_height; ++row) {
    const int y0 = row * factor;
    const int y1 = std::min(height, y0 + factor);
    for (int x = 0; x < dst_width; ++x) {
      const int x0 = x * factor;
      const int x1 = std::min(width, x0 + factor);
      int sum = 0;
      for (int yy = y0; yy < y1; ++yy) {
        const uint8_t* line = src + static_cast<std::ptrdiff_t>(yy) * src_stride;
        for (int xx = x0; xx < x1; ++xx) sum += line[xx];
      }
      const int count = (y1 - y0) * (x1 - x0);
      dst[static_cast<std::ptrdiff_t>(row) * dst_stride + x] =
          static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
}

}  // namespace

uint8_t SkinLikelihood(int cb, int cr) { return Skin().value[Clamp255(cb)][Clamp255(cr)]; }

// --- Plane functions -----------------------------------------------------------------------

int BoxSumPlane_C(const int32_t* src, int src_stride, int32_t* dst, int dst_stride, int width,
                  int height, int radius) {
  if (!ValidPlane(src, src_stride, width, height) || !ValidPlane(dst, dst_stride, width, height) ||
      radius < 0 || radius > 127) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      int32_t sum = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        const int32_t* line =
            src + static_cast<std::ptrdiff_t>(std::clamp(row + dy, 0, height - 1)) * src_stride;
        for (int dx = -radius; dx <= radius; ++dx) sum += line[std::clamp(x + dx, 0, width - 1)];
      }
      dst[static_cast<std::ptrdiff_t>(row) * dst_stride + x] = sum;
    }
  }
  return 0;
}

int BoxSumPlane(const int32_t* src, int src_stride, int32_t* dst, int dst_stride, int width,
                int height, int radius) {
  if (!ValidPlane(src, src_stride, width, height) || !ValidPlane(dst, dst_stride, width, height) ||
      radius < 0 || radius > 127) {
    return -1;
  }
  auto src_row = [&](int row) {
    return src + static_cast<std::ptrdiff_t>(std::clamp(row, 0, height - 1)) * src_stride;
  };
  auto dst_row = [&](int row) { return dst + static_cast<std::ptrdiff_t>(row) * dst_stride; };
  // Vertical sums, each row from the one above: add the row entering, drop the row leaving.
  std::copy(src_row(-radius), src_row(-radius) + width, dst_row(0));
  for (int dy = -radius + 1; dy <= radius; ++dy) AddRow(dst_row(0), src_row(dy), width);
  for (int row = 1; row < height; ++row) {
    SlideRow(dst_row(row), dst_row(row - 1), src_row(row + radius), src_row(row - radius - 1),
             width);
  }
  // Horizontal running sums in place; a ring keeps the values the window still has to drop.
  constexpr int kRing = 256;
  int32_t ring[kRing];
  for (int row = 0; row < height; ++row) {
    int32_t* line = dst_row(row);
    const int32_t first = line[0];
    const int32_t last = line[width - 1];
    auto ahead = [&](int x) { return x < width ? line[x] : last; };
    int32_t sum = 0;
    for (int dx = -radius; dx <= radius; ++dx) sum += dx < 0 ? first : ahead(dx);
    for (int x = 0; x < width; ++x) {
      if (x > 0) {
        int32_t leaving = x - radius - 1 < 0 ? first : ring[(x - radius - 1) & (kRing - 1)];
        sum += ahead(x + radius) - leaving;
      }
      ring[x & (kRing - 1)] = line[x];
      line[x] = sum;
    }
  }
  return 0;
}

namespace {

bool ValidSkinLumaArguments(const uint8_t* y, int y_stride, const uint16_t* gain,
                            const int32_t* offset, const uint16_t* lift, int coefficient_stride,
                            int width, int height) {
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  return ValidPlane(y, y_stride, width, height) &&
         ValidPlane(gain, coefficient_stride, half_width, half_height) &&
         ValidPlane(offset, coefficient_stride, half_width, half_height) &&
         ValidPlane(lift, coefficient_stride, half_width, half_height);
}

}  // namespace

int SkinLumaPlane_C(uint8_t* y, int y_stride, const uint16_t* gain, const int32_t* offset,
                    const uint16_t* lift, int coefficient_stride, int width, int height) {
  if (!ValidSkinLumaArguments(y, y_stride, gain, offset, lift, coefficient_stride, width, height)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficient_stride;
    for (int x = 0; x < width; ++x) {
      const std::ptrdiff_t k = base + x / 2;
      int t = (line[x] * gain[k] + offset[k] + 8192) >> 14;
      t = Clamp255(t);
      t += (lift[k] * (t * (255 - t)) + (1 << 21)) >> 22;
      line[x] = static_cast<uint8_t>(Clamp255(t));
    }
  }
  return 0;
}

int SkinLumaPlane(uint8_t* y, int y_stride, const uint16_t* gain, const int32_t* offset,
                  const uint16_t* lift, int coefficient_stride, int width, int height) {
  if (!ValidSkinLumaArguments(y, y_stride, gain, offset, lift, coefficient_stride, width, height)) {
    return -1;
  }
  // Coefficients are spread to one per pixel in chunks, so that the arithmetic runs on
  // plain arrays the compiler vectorises; each spread chunk serves two rows.
  constexpr int kChunk = 512;
  uint16_t wide_gain[kChunk];
  int32_t wide_offset[kChunk];
  uint16_t wide_lift[kChunk];
  for (int row = 0; row < height; row += 2) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficient_stride;
    for (int x0 = 0; x0 < width; x0 += kChunk) {
      const int count = std::min(kChunk, width - x0);
      const uint16_t* g = gain + base + x0 / 2;
      const int32_t* o = offset + base + x0 / 2;
      const uint16_t* l = lift + base + x0 / 2;
      for (int i = 0; i < count; ++i) {
        wide_gain[i] = g[i >> 1];
        wide_offset[i] = o[i >> 1];
        wide_lift[i] = l[i >> 1];
      }
      SkinLumaRow(y + static_cast<std::ptrdiff_t>(row) * y_stride + x0, wide_gain, wide_offset,
                  wide_lift, count);
      if (row + 1 < height) {
        SkinLumaRow(y + static_cast<std::ptrdiff_t>(row + 1) * y_stride + x0, wide_gain,
                    wide_offset, wide_lift, count);
      }
    }
  }
  return 0;
}

int SkinChromaPlane_C(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                      int weight_stride, int width, int height, int du, int dv) {
  if (!ValidPlane(u, u_stride, width, height) || !ValidPlane(v, v_stride, width, height) ||
      !ValidPlane(weight, weight_stride, width, height) || std::abs(du) > 4096 ||
      std::abs(dv) > 4096) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(row) * u_stride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(row) * v_stride;
    const uint8_t* w = weight + static_cast<std::ptrdiff_t>(row) * weight_stride;
    for (int x = 0; x < width; ++x) {
      pu[x] = static_cast<uint8_t>(Clamp255(pu[x] - ((w[x] * du + 2048) >> 12)));
      pv[x] = static_cast<uint8_t>(Clamp255(pv[x] + ((w[x] * dv + 2048) >> 12)));
    }
  }
  return 0;
}

int SkinChromaPlane(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                    int weight_stride, int width, int height, int du, int dv) {
  if (!ValidPlane(u, u_stride, width, height) || !ValidPlane(v, v_stride, width, height) ||
      !ValidPlane(weight, weight_stride, width, height) || std::abs(du) > 4096 ||
      std::abs(dv) > 4096) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    SkinChromaRow(u + static_cast<std::ptrdiff_t>(row) * u_stride,
                  v + static_cast<std::ptrdiff_t>(row) * v_stride,
                  weight + static_cast<std::ptrdiff_t>(row) * weight_stride, width, du, dv);
  }
  return 0;
}

// --- The stage -----------------------------------------------------------------------------

struct FaceBeauty::Scratch {
  int width = 0;
  int height = 0;
  int scale = 0;
  int quarter_width = 0;
  int quarter_height = 0;
  int half_width = 0;
  int half_height = 0;
  // The filter grid (a quarter or half of the frame): luma, chroma, mask, skin weight, and the
  // guided filter's planes.
  std::vector<uint8_t> luma, cb, cr, mask, skin;
  std::vector<int32_t> moment1, moment2, sum1, sum2, coefficient_a, coefficient_b, sum_a, sum_b;
  std::vector<float> mean_a, mean_b, weight;
  // Half resolution: per-2x2-block luma coefficients and the chroma weight.
  std::vector<uint16_t> gain, lift;
  std::vector<int32_t> offset;
  std::vector<uint8_t> chroma_weight;
  // One grid row each of A, B and the weight, blended vertically.
  std::vector<float> row_a, row_b, row_w;

  void Resize(int frame_width, int frame_height) {
    if (frame_width == width && frame_height == height) return;
    width = frame_width;
    height = frame_height;
    scale = FilterScale(width, height);
    quarter_width = (width + scale - 1) / scale;
    quarter_height = (height + scale - 1) / scale;
    half_width = (width + 1) / 2;
    half_height = (height + 1) / 2;
    const size_t quarter = static_cast<size_t>(quarter_width) * quarter_height;
    const size_t half = static_cast<size_t>(half_width) * half_height;
    for (auto* plane : {&luma, &cb, &cr, &mask, &skin}) plane->assign(quarter, 0);
    for (auto* plane :
         {&moment1, &moment2, &sum1, &sum2, &coefficient_a, &coefficient_b, &sum_a, &sum_b}) {
      plane->assign(quarter, 0);
    }
    for (auto* plane : {&mean_a, &mean_b, &weight}) plane->assign(quarter, 0.0f);
    gain.assign(half, kCoefficientOne);
    lift.assign(half, 0);
    offset.assign(half, 0);
    chroma_weight.assign(half, 0);
    for (auto* row : {&row_a, &row_b, &row_w}) row->assign(quarter_width, 0.0f);
  }
};

FaceBeauty::FaceBeauty() : scratch_(new Scratch) {}
FaceBeauty::~FaceBeauty() { delete scratch_; }

int FaceBeauty::Apply(uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride,
                      int width, int height, const uint8_t* person_mask, int mask_stride,
                      const FaceBeautySettings& settings) {
  const int half_width = (width + 1) / 2;
  const int half_height = (height + 1) / 2;
  if (!ValidPlane(y, y_stride, width, height) ||
      !ValidPlane(u, u_stride, half_width, half_height) ||
      !ValidPlane(v, v_stride, half_width, half_height) ||
      !ValidPlane(person_mask, mask_stride, width, height)) {
    return -1;
  }
  const float smoothing = std::clamp(settings.smoothing, 0, 100) / 100.0f;
  const float brightening = std::clamp(settings.brightening, 0, 100) / 100.0f;
  const float warmth = std::clamp(settings.warmth, 0, 100) / 100.0f;
  if (smoothing == 0.0f && brightening == 0.0f && warmth == 0.0f) return 0;

  Scratch& s = *scratch_;
  s.Resize(width, height);
  const int qw = s.quarter_width;
  const int qh = s.quarter_height;

  // The frame and the mask on the filter grid.
  // Grid pixels per half-resolution pixel: 2 or 1.
  const int ratio = s.scale / 2;
  DownscaleBlocks(y, y_stride, width, height, s.scale, s.luma.data(), qw);
  DownscaleBlocks(u, u_stride, half_width, half_height, ratio, s.cb.data(), qw);
  DownscaleBlocks(v, v_stride, half_width, half_height, ratio, s.cr.data(), qw);
  DownscaleBlocks(person_mask, mask_stride, width, height, s.scale, s.mask.data(), qw);

  // Skin weight: skin colour, not too dark, inside the person. Its bounding box is all the
  // rest of the work needs to cover.
  const SkinTable& table = Skin();
  int box_left = qw, box_right = -1, box_top = qh, box_bottom = -1;
  for (int row = 0; row < qh; ++row) {
    const size_t base = static_cast<size_t>(row) * qw;
    for (int x = 0; x < qw; ++x) {
      const size_t i = base + x;
      int weight = table.value[s.cb[i]][s.cr[i]] * LumaGate(s.luma[i]) / 255 * s.mask[i] / 255;
      s.skin[i] = static_cast<uint8_t>(weight);
      if (weight != 0) {
        box_left = std::min(box_left, x);
        box_right = std::max(box_right, x);
        box_top = std::min(box_top, row);
        box_bottom = std::max(box_bottom, row);
      }
    }
  }
  if (box_right < 0) return 0;

  // The guided filter of the grid's luma by itself (He, Sun and Tang), on the
  // box grown by the reach of its two box passes.
  // About 15 pixels at 1080p, in grid pixels.
  const int radius =
      std::clamp(static_cast<int>(std::lround(std::min(width, height) / (72.0 * s.scale))), 1, 8);
  const int margin = 2 * radius + 2;
  const int gx0 = std::max(0, box_left - margin);
  const int gx1 = std::min(qw - 1, box_right + margin);
  const int gy0 = std::max(0, box_top - margin);
  const int gy1 = std::min(qh - 1, box_bottom + margin);
  const int gw = gx1 - gx0 + 1;
  const int gh = gy1 - gy0 + 1;
  const size_t origin = static_cast<size_t>(gy0) * qw + gx0;
  if (smoothing > 0.0f) {
    for (int row = 0; row < gh; ++row) {
      const size_t base = origin + static_cast<size_t>(row) * qw;
      for (int x = 0; x < gw; ++x) {
        const int32_t luma = s.luma[base + x];
        s.moment1[base + x] = luma;
        s.moment2[base + x] = luma * luma;
      }
    }
    BoxSumPlane(s.moment1.data() + origin, qw, s.sum1.data() + origin, qw, gw, gh, radius);
    BoxSumPlane(s.moment2.data() + origin, qw, s.sum2.data() + origin, qw, gw, gh, radius);
    const float inverse_count = 1.0f / ((2 * radius + 1) * (2 * radius + 1));
    for (int row = 0; row < gh; ++row) {
      const size_t base = origin + static_cast<size_t>(row) * qw;
      for (int x = 0; x < gw; ++x) {
        const float mean = s.sum1[base + x] * inverse_count;
        const float variance = std::max(0.0f, s.sum2[base + x] * inverse_count - mean * mean);
        const float a = variance / (variance + kEpsilon);
        s.coefficient_a[base + x] = static_cast<int32_t>(a * 4096.0f + 0.5f);
        s.coefficient_b[base + x] = static_cast<int32_t>((1.0f - a) * mean * 16.0f + 0.5f);
      }
    }
    BoxSumPlane(s.coefficient_a.data() + origin, qw, s.sum_a.data() + origin, qw, gw, gh, radius);
    BoxSumPlane(s.coefficient_b.data() + origin, qw, s.sum_b.data() + origin, qw, gw, gh, radius);
    for (int row = 0; row < gh; ++row) {
      const size_t base = origin + static_cast<size_t>(row) * qw;
      for (int x = 0; x < gw; ++x) {
        s.mean_a[base + x] = s.sum_a[base + x] * (inverse_count / 4096.0f);
        s.mean_b[base + x] = s.sum_b[base + x] * (inverse_count / 16.0f);
      }
    }
  } else {
    for (int row = 0; row < gh; ++row) {
      const size_t base = origin + static_cast<size_t>(row) * qw;
      std::fill(s.mean_a.begin() + base, s.mean_a.begin() + base + gw, 1.0f);
      std::fill(s.mean_b.begin() + base, s.mean_b.begin() + base + gw, 0.0f);
    }
  }
  for (int row = 0; row < gh; ++row) {
    const size_t base = origin + static_cast<size_t>(row) * qw;
    for (int x = 0; x < gw; ++x) s.weight[base + x] = s.skin[base + x] * (1.0f / 255.0f);
  }

  // Half-resolution coefficients over the box: bilinear from a quarter-resolution grid (met
  // at a quarter or three quarters of the way), the grid itself at half resolution.
  const int hx0 = std::max(0, ratio * box_left - 2);
  const int hx1 = std::min(half_width - 1, ratio * box_right + 3);
  const int hy0 = std::max(0, ratio * box_top - 2);
  const int hy1 = std::min(half_height - 1, ratio * box_bottom + 3);
  const int qx_first = std::max(0, hx0 / ratio - 1);
  const int qx_last = std::min(qw - 1, hx1 / ratio + 1);
  const float detail = kMaxDetailRemoved * smoothing;
  const float lift_scale = kMaxLift * brightening;
  for (int hy = hy0; hy <= hy1; ++hy) {
    int top = hy, bottom = hy;
    float top_weight = 1.0f;
    if (ratio == 2) {
      const int k = hy >> 1;
      top = std::clamp((hy & 1) ? k : k - 1, 0, qh - 1);
      bottom = std::clamp((hy & 1) ? k + 1 : k, 0, qh - 1);
      top_weight = (hy & 1) ? 0.75f : 0.25f;
    }
    const size_t top_base = static_cast<size_t>(top) * qw;
    const size_t bottom_base = static_cast<size_t>(bottom) * qw;
    for (int qx = qx_first; qx <= qx_last; ++qx) {
      s.row_a[qx] =
          top_weight * s.mean_a[top_base + qx] + (1.0f - top_weight) * s.mean_a[bottom_base + qx];
      s.row_b[qx] =
          top_weight * s.mean_b[top_base + qx] + (1.0f - top_weight) * s.mean_b[bottom_base + qx];
      s.row_w[qx] =
          top_weight * s.weight[top_base + qx] + (1.0f - top_weight) * s.weight[bottom_base + qx];
    }
    const size_t half_base = static_cast<size_t>(hy) * half_width;
    for (int hx = hx0; hx <= hx1; ++hx) {
      int left = hx, right = hx;
      float left_weight = 1.0f;
      if (ratio == 2) {
        const int kx = hx >> 1;
        left = std::clamp((hx & 1) ? kx : kx - 1, qx_first, qx_last);
        right = std::clamp((hx & 1) ? kx + 1 : kx, qx_first, qx_last);
        left_weight = (hx & 1) ? 0.75f : 0.25f;
      }
      const float a = left_weight * s.row_a[left] + (1.0f - left_weight) * s.row_a[right];
      const float b = left_weight * s.row_b[left] + (1.0f - left_weight) * s.row_b[right];
      const float w = left_weight * s.row_w[left] + (1.0f - left_weight) * s.row_w[right];
      // Smoothed q = a*y + b; keeping part of the detail: y + removed*(q - y). Where a is
      // high the pixel sits on an edge, which is kept sharper still by taking less of q.
      const float removed = w * detail * std::clamp((0.9f - a) * 2.5f, 0.0f, 1.0f);
      s.gain[half_base + hx] =
          static_cast<uint16_t>((1.0f - removed * (1.0f - a)) * kCoefficientOne + 0.5f);
      s.offset[half_base + hx] = static_cast<int32_t>(removed * b * kCoefficientOne + 0.5f);
      s.lift[half_base + hx] = static_cast<uint16_t>(w * lift_scale + 0.5f);
      s.chroma_weight[half_base + hx] = static_cast<uint8_t>(w * 255.0f + 0.5f);
    }
  }

  const size_t half_origin = static_cast<size_t>(hy0) * half_width + hx0;
  const int fx0 = 2 * hx0;
  const int fy0 = 2 * hy0;
  const int fw = std::min(width, 2 * (hx1 + 1)) - fx0;
  const int fh = std::min(height, 2 * (hy1 + 1)) - fy0;
  if (smoothing > 0.0f || brightening > 0.0f) {
    SkinLumaPlane(y + static_cast<std::ptrdiff_t>(fy0) * y_stride + fx0, y_stride,
                  s.gain.data() + half_origin, s.offset.data() + half_origin,
                  s.lift.data() + half_origin, half_width, fw, fh);
  }
  if (warmth > 0.0f) {
    const int du = static_cast<int>(std::lround(kMaxWarmthCb * warmth));
    const int dv = static_cast<int>(std::lround(kMaxWarmthCr * warmth));
    SkinChromaPlane(u + static_cast<std::ptrdiff_t>(hy0) * u_stride + hx0, u_stride,
                    v + static_cast<std::ptrdiff_t>(hy0) * v_stride + hx0, v_stride,
                    s.chroma_weight.data() + half_origin, half_width, hx1 - hx0 + 1, hy1 - hy0 + 1,
                    du, dv);
  }
  return 0;
}

}  // namespace effects
