/*
 * Lays three plane pointers and their strides over one contiguous I420 buffer, either from a
 * caller's EffectImage after checking it or from a tightly packed block.
 */
#include "effects/i420.h"

namespace effects {

bool PlanesOfImage(const EffectImage& image, I420Planes* planes) {
  // Sides up to 8192 and strides up to 16384 keep the offset arithmetic below in range.
  if (image.format != kEffectImageFormatI420 || !image.pixels || image.width <= 0 ||
      image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.stride < image.width || image.stride > 2 * kMaxSide) {
    return false;
  }
  planes->width = image.width;
  planes->height = image.height;
  planes->strideY = image.stride;
  planes->strideUv = ChromaWidth(image.stride);
  planes->y = image.pixels;
  planes->u = planes->y + static_cast<size_t>(image.stride) * image.height;
  // With stride 7 and height 5, U starts at byte 35 and V at 35 + 4 * 3 = 47.
  planes->v = planes->u + static_cast<size_t>(planes->strideUv) * ChromaHeight(image.height);
  return true;
}

I420Planes PlanesOfBlock(uint8_t* pixels, int width, int height) {
  I420Planes planes;
  planes.width = width;
  planes.height = height;
  planes.strideY = width;
  planes.strideUv = ChromaWidth(width);
  planes.y = pixels;
  planes.u = planes.y + static_cast<size_t>(width) * height;
  planes.v = planes.u + static_cast<size_t>(planes.strideUv) * ChromaHeight(height);
  return planes;
}

}  // namespace effects
