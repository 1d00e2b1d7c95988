// An I420 picture as plane pointers, and the product's one-block layout of EffectImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/library.h"

namespace effects {

struct I420Planes {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int strideY = 0;
  int strideUv = 0;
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

// The planes of an I420 block of that size in the product's layout: Y with stride `width`,
// then U and V with stride ChromaWidth(width).
I420Planes PlanesOfBlock(uint8_t* pixels, int width, int height);

// An I420 picture in a block of its own, in the product's layout.
class I420Block {
 public:
  I420Block() = default;
  I420Block(int width, int height) { Resize(width, height); }
  // Zeroed at the new size; throws std::bad_alloc without memory for it.
  void Resize(int width, int height) {
    pixels_.assign(I420Size(width, height), 0);
    width_ = width;
    height_ = height;
  }
  I420Planes planes() { return PlanesOfBlock(pixels_.data(), width_, height_); }
  // The whole block: Y, U and V.
  uint8_t* data() { return pixels_.data(); }
  const std::vector<uint8_t>& bytes() const { return pixels_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pixels_;
};

// The planes of an EffectImage: Y with `stride`, then U and V with stride ceil(stride / 2)
// and ceil(height / 2) rows each. False when the record cannot describe such a picture.
bool PlanesOfImage(const EffectImage& image, I420Planes* planes);

}  // namespace effects
