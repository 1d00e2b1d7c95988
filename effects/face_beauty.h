// Face beauty on I420 frames in place: edge-preserving skin smoothing, skin brightening and a
// rosy warmth, limited to skin-coloured pixels inside the person.
#pragma once

#include <cstdint>
#include <memory>

namespace effects {

// Strengths, each 0 (off) to 100 (strongest); values outside are clamped.
struct FaceBeautySettings {
  // Share of the fine skin texture removed by an edge-preserving (guided) filter: 100 removes
  // up to 85% of it where the skin is flat, less on stronger detail; edges (eyes, brows, lips,
  // outline) are kept.
  int smoothing;
  // Lift of skin mid-tones: 100 raises a mid-grey skin luma by about 20 levels; black and
  // white stay where they are.
  int brightening;
  // Rosy shift of the skin's chroma: 100 adds about 8 to Cr and takes about 3 from Cb.
  int warmth;
};

// Frame-sized face beauty stage. Scratch buffers follow the frame size and are kept between
// frames, so steady-state frames allocate nothing.
class FaceBeauty {
 public:
  FaceBeauty();
  ~FaceBeauty();
  FaceBeauty(const FaceBeauty&) = delete;
  FaceBeauty& operator=(const FaceBeauty&) = delete;

  // Applies the stage to a width x height I420 frame (chroma ceil(width/2) x ceil(height/2)).
  // `person_mask` is width x height, 0..255 (255 = person). All strengths 0 leaves the frame
  // untouched. Returns 0, or -1 for bad arguments, sides above 16384 or no memory for the
  // scratch buffers (frame untouched).
  int Apply(uint8_t* y, int y_stride, uint8_t* u, int u_stride, uint8_t* v, int v_stride, int width,
            int height, const uint8_t* person_mask, int mask_stride,
            const FaceBeautySettings& settings);

 private:
  struct Scratch;
  std::unique_ptr<Scratch> scratch_;
};

// ---------------------------------------------------------------------------------------------
// Plane functions of the stage, exposed for tests and benchmarks. `_C` is the portable
// reference; the name without suffix is the fast path picked for this processor, and gives the
// same bytes. Strides count elements of the plane's type.

// dst = sum of src over the (2*radius+1)^2 window around each pixel, borders replicated;
// radius 0..127, and the caller keeps the sums inside int32. dst must not overlap src.
// Returns 0, or -1 for bad arguments.
int BoxSumPlane_C(const int32_t* src, int src_stride, int32_t* dst, int dst_stride, int width,
                  int height, int radius);
int BoxSumPlane(const int32_t* src, int src_stride, int32_t* dst, int dst_stride, int width,
                int height, int radius);

// Per-pixel luma change with coefficients for each column, shared by each pair of rows
// (coefficient planes width x ceil(height/2)), in 16-bit steps:
//   q = ((y << 8) * gain) >> 16, then q = (q + offset) mod 2^16: y * gain / 2^16 + offset / 256
//   t = min(255, (q + 128) >> 8), rounding q
//   y' = min(255, t + ((((t * (255 - t)) * lift) >> 16) + 32) >> 6): t + lift * t(255-t) / 2^22
// gain 65535 with offset and lift 0 keeps y. Returns 0, or -1 for bad arguments.
int SkinLumaPlane_C(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                    const uint16_t* lift, int coefficient_stride, int width, int height);
int SkinLumaPlane(uint8_t* y, int y_stride, const uint16_t* gain, const uint16_t* offset,
                  const uint16_t* lift, int coefficient_stride, int width, int height);

// Rosy shift of chroma by a per-pixel weight (0..255), du and dv 0..128 in 1/16 levels:
// u' = u - (weight*du + 2048) >> 12 and v' = v + (weight*dv + 2048) >> 12, clamped.
// width x height is the chroma size.
int SkinChromaPlane_C(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                      int weight_stride, int width, int height, int du, int dv);
int SkinChromaPlane(uint8_t* u, int u_stride, uint8_t* v, int v_stride, const uint8_t* weight,
                    int weight_stride, int width, int height, int du, int dv);

// Skin likelihood 0..255 of a (Cb, Cr) pair: 255 well inside the usual skin cluster, falling
// softly to 0 outside it.
uint8_t SkinLikelihood(int cb, int cr);

}  // namespace effects
