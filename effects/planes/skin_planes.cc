/*
 * Changes I420 planes in place: luma through a gain, an offset and a lift that is strongest in the
 * mid-tones, chroma by moving u down and v up in proportion to a weight. The reference and the
 * fast entry point of a pair check the same arguments and end in the same per-pixel function,
 * SkinLumaPixel or ShiftChroma, so a change to the arithmetic belongs there and reaches both. The
 * fast ones differ in handing whole rows to a BLUR_CLONES loop. Arguments are checked before the
 * first write, so a call that returns -1 leaves the planes as they were.
 */
#include "effects/planes/skin_planes.h"

#include <algorithm>
#include <cstddef>

#include "effects/planes/target_clones.h"
#include "effects/planes/valid_plane.h"

namespace effects {
namespace {

// Gain 65535 turns y 128 into q 32767, one short of 32768, and the rounding below brings back 128.
// The product reaches 65280 * 65535, which fits 32 unsigned bits but not a signed int, hence the
// cast.
inline uint8_t SkinLumaPixel(uint8_t y, uint16_t gain, uint16_t offset, uint16_t lift) {
  uint16_t q = static_cast<uint16_t>((static_cast<uint32_t>(y << 8) * gain) >> 16);
  // The sum wraps modulo 2^16, so an offset of 65536 - k takes k / 256 levels away as long as q is
  // at least k.
  q = static_cast<uint16_t>(q + offset);
  // Adding bit 7 rounds without forming q + 128, which would wrap in 16 bits from q 65408 up. The
  // result can be 256, so the clamp must come before 255 - t.
  uint16_t t = static_cast<uint16_t>((q >> 8) + ((q >> 7) & 1));
  t = t > 255 ? 255 : t;
  // Zero at t 0 and 255, so black and white get no lift, and at most 127 * 128 = 16256. With lift
  // 5160, t 128 gives raised 1279, then (1279 + 32) >> 6 = 20 and an output of 148.
  const uint16_t texture = static_cast<uint16_t>(t * (255 - t));
  const uint16_t raised = static_cast<uint16_t>((static_cast<uint32_t>(texture) * lift) >> 16);
  const uint16_t out = static_cast<uint16_t>(t + ((raised + 32) >> 6));
  return static_cast<uint8_t>(out > 255 ? 255 : out);
}

// __restrict promises that y overlaps none of the coefficient rows, which frees the compiler to
// vectorise the loop; callers have to keep that promise.
BLUR_CLONES void SkinLumaRow(uint8_t* __restrict y, const uint16_t* __restrict gain,
                             const uint16_t* __restrict offset, const uint16_t* __restrict lift,
                             int count) {
  for (int x = 0; x < count; ++x) y[x] = SkinLumaPixel(y[x], gain[x], offset[x], lift[x]);
}

// 16-bit steps: weight * 128 + 2048 stays below 2^16.
inline void ShiftChroma(uint8_t& u, uint8_t& v, uint8_t weight, uint16_t du, uint16_t dv) {
  // Adding 2048, half of 4096, rounds to the nearest level: weight 255 with du 48 gives 12240 +
  // 2048 = 14288, and the shift leaves 3.
  const uint16_t down = static_cast<uint16_t>(static_cast<uint16_t>(weight * du + 2048) >> 12);
  const uint16_t up = static_cast<uint16_t>(static_cast<uint16_t>(weight * dv + 2048) >> 12);
  // Clamped in bytes: u - min(u, down) and v + min(up, 255 - v) (down and up are at most 8).
  const uint8_t down8 = static_cast<uint8_t>(down);
  const uint8_t up8 = static_cast<uint8_t>(up);
  // Taking away no more than u itself stops at 0 instead of wrapping: u 2 with down8 3 gives 0.
  u = static_cast<uint8_t>(u - std::min(u, down8));
  v = static_cast<uint8_t>(v + std::min(up8, static_cast<uint8_t>(255 - v)));
}

BLUR_CLONES void SkinChromaRow(uint8_t* __restrict u, uint8_t* __restrict v,
                               const uint8_t* __restrict weight, int count, uint16_t du,
                               uint16_t dv) {
  for (int i = 0; i < count; ++i) ShiftChroma(u[i], v[i], weight[i], du, dv);
}

bool ValidSkinLumaArguments(const uint8_t* y, int y_stride, const uint16_t* gain,
                            const uint16_t* offset, const uint16_t* lift, int coefficient_stride,
                            int width, int height) {
  // Rounded up, since an odd last row still needs its coefficients: height 5 takes 3 rows.
  const int pair_rows = (height + 1) / 2;
  return ValidPlane(y, y_stride, width, height) &&
         ValidPlane(gain, coefficient_stride, width, pair_rows) &&
         ValidPlane(offset, coefficient_stride, width, pair_rows) &&
         ValidPlane(lift, coefficient_stride, width, pair_rows);
}

// The range of du and dv is tested while they are still int. After the cast to uint16_t a -1 would
// be 65535 and break the 16-bit bound ShiftChroma relies on.
bool ValidSkinChromaArguments(const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
                              const uint8_t* weight, int weight_stride, int width, int height,
                              int du, int dv) {
  return ValidPlane(u, u_stride, width, height) && ValidPlane(v, v_stride, width, height) &&
         ValidPlane(weight, weight_stride, width, height) && du >= 0 && du <= 128 && dv >= 0 &&
         dv <= 128;
}

}  // namespace

int SkinLumaPlane_C(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                    const uint16_t* lift, int coefficient_stride, int width, int height) {
  if (!ValidSkinLumaArguments(y, y_stride, gain, offset, lift, coefficient_stride, width, height)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* line = y + static_cast<std::ptrdiff_t>(row) * y_stride;
    // Luma rows 2 and 3 both use coefficient row 1. Widening before the multiplication keeps the
    // offset of a large plane from overflowing int.
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficient_stride;
    for (int x = 0; x < width; ++x) {
      line[x] = SkinLumaPixel(line[x], gain[base + x], offset[base + x], lift[base + x]);
    }
  }
  return 0;
}

int SkinLumaPlane(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                  const uint16_t* lift, int coefficient_stride, int width, int height) {
  if (!ValidSkinLumaArguments(y, y_stride, gain, offset, lift, coefficient_stride, width, height)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(row / 2) * coefficient_stride;
    SkinLumaRow(y + static_cast<std::ptrdiff_t>(row) * y_stride, gain + base, offset + base,
                lift + base, width);
  }
  return 0;
}

int SkinChromaPlane_C(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                      int weight_stride, int width, int height, int du, int dv) {
  if (!ValidSkinChromaArguments(u, u_stride, v, v_stride, weight, weight_stride, width, height, du,
                                dv)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    uint8_t* pu = u + static_cast<std::ptrdiff_t>(row) * u_stride;
    uint8_t* pv = v + static_cast<std::ptrdiff_t>(row) * v_stride;
    const uint8_t* w = weight + static_cast<std::ptrdiff_t>(row) * weight_stride;
    for (int x = 0; x < width; ++x) {
      ShiftChroma(pu[x], pv[x], w[x], static_cast<uint16_t>(du), static_cast<uint16_t>(dv));
    }
  }
  return 0;
}

int SkinChromaPlane(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                    int weight_stride, int width, int height, int du, int dv) {
  if (!ValidSkinChromaArguments(u, u_stride, v, v_stride, weight, weight_stride, width, height, du,
                                dv)) {
    return -1;
  }
  for (int row = 0; row < height; ++row) {
    SkinChromaRow(u + static_cast<std::ptrdiff_t>(row) * u_stride,
                  v + static_cast<std::ptrdiff_t>(row) * v_stride,
                  weight + static_cast<std::ptrdiff_t>(row) * weight_stride, width,
                  static_cast<uint16_t>(du), static_cast<uint16_t>(dv));
  }
  return 0;
}

}  // namespace effects
