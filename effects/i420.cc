/*
 * Turns a one-block I420 record into plane pointers, checking format, size and stride before
 * computing any address.
 */
#include "effects/i420.h"

namespace effects {

bool PlanesOfImage(const EffectImage& image, I420Planes* planes) {
  if (image.format != kEffectImageFormatI420 || !image.pixels || image.width <= 0 ||
      image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.stride < image.width || image.stride > 2 * kMaxSide) {
    return false;
  }
  planes->width = image.width;
  planes->height = image.height;
  planes->stride_y = image.stride;
  // Rounded up: stride 641 gives chroma stride 321, and height 361 gives 181 chroma rows.
  planes->stride_uv = (image.stride + 1) / 2;
  planes->y = image.pixels;
  planes->u = planes->y + static_cast<size_t>(image.stride) * image.height;
  planes->v = planes->u + static_cast<size_t>(planes->stride_uv) * ((image.height + 1) / 2);
  return true;
}

}  // namespace effects
