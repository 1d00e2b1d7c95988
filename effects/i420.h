// An I420 picture as plane pointers, and the product's one-block layout of EffectImage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/img_bg_blur.h"

namespace effects {

struct I420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int stride_y = 0;
  int stride_uv = 0;
  int width = 0;
  int height = 0;
};

// The chroma planes of I420 are ceil(width / 2) x ceil(height / 2).
inline int ChromaWidth(int width) { return (width + 1) / 2; }
inline int ChromaHeight(int height) { return (height + 1) / 2; }

// Bytes of an I420 block of that size in the product's layout.
inline size_t I420Size(int width, int height) {
  const size_t chroma = static_cast<size_t>(ChromaWidth(width)) * ChromaHeight(height);
  return static_cast<size_t>(width) * height + 2 * chroma;
}

// The planes of an EffectImage: Y with `stride`, then U and V with stride ceil(stride / 2)
// and ceil(height / 2) rows each. False when the record cannot describe such a picture.
bool PlanesOfImage(const EffectImage& image, I420Planes* planes);

}  // namespace effects
