// Test pictures made by the real encoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace background::testing {

using Bytes = std::vector<uint8_t>;

// A PNG as libpng writes it. `samples` are rows in the PNG's own sample format (palette
// indices, grey, grey+alpha, RGB or RGBA; 16-bit samples big-endian; bit depths below 8
// packed as libpng expects), `width` pixels a row.
struct PngPicture {
  int width = 0;
  int height = 0;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<uint8_t> palette;       // R, G, B per entry
  std::vector<uint8_t> paletteAlpha;  // tRNS of a palette picture
  int transparentGrey = -1;           // tRNS of a grey picture
  int transparentRgb[3] = {-1, -1, -1};
  Bytes samples;
};
Bytes EncodePng(const PngPicture& picture);

// The plain high-level libpng decode (png_read_png, expand only) of `png`: rows of
// `*channels` samples; empty on failure.
Bytes DecodePngPlain(const Bytes& png, int* width, int* height, int* channels);

// A JPEG of 1 (grey), 3 (RGB) or 4 (CMYK) components from 8-bit interleaved samples; chroma at half
// resolution unless `fullChroma`.
Bytes EncodeJpeg(int width, int height, int components, const uint8_t* samples, int quality,
                 bool progressive, bool fullChroma = false);
// The plain libjpeg decode of `jpeg` to RGB (components 3) or grey (1); empty on failure.
Bytes DecodeJpegPlain(const Bytes& jpeg, int components, int* width, int* height);

// A picture of 4 x 2 blocks of solid colours, as RGB samples: block (column, row) spans
// columns [column * width / 4, (column + 1) * width / 4) and rows likewise of height / 2.
Bytes ColourBlocksRgb(int width, int height);
// The colour of block (column, row), R, G, B.
const uint8_t* ColourOfBlock(int column, int row);
// A JPEG of ColourBlocksRgb at quality 90 with full-resolution chroma, so that every block
// keeps its colour away from its edges.
Bytes ColourBlocksJpeg(int width, int height);

// Seeded pseudo-random bytes.
Bytes RandomBytes(size_t count, uint32_t seed);

// A smooth photo-like RGB picture: gradients with some texture.
Bytes PhotoLikeRgb(int width, int height, uint32_t seed);

// A stream over `bytes` (a real file in the temporary folder, removed on close).
FILE* StreamOf(const Bytes& bytes);

}  // namespace background::testing
