// PNG and JPEG background pictures decoded to 4-byte R, G, B, A pixels.
#pragma once

#include <cstdint>
#include <cstdio>

struct DecodedPicture {
  int32_t width;
  int32_t height;
  int32_t stride;   // width * 4
  int32_t size;     // stride * height
  uint8_t* pixels;  // malloc'd; the caller frees it
};

// Largest picture a decoder accepts, checked from the header before anything is allocated.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;
static_assert(kMaxPicturePixels * 4 <= INT32_MAX, "the largest size must fit DecodedPicture::size");

// `file` is open for reading at the start of the file; the decoder neither closes nor
// repositions it. 0 on success with all fields set; -1 on failure with nothing allocated and
// the record untouched. Pictures of more than `maxPixels` pixels, or with a side above
// kMaxPictureSide, are refused from their header. The fourth byte of a pixel is the stored
// alpha of a PNG with transparency, 0 for other PNGs and 255 for JPEGs.
int DecodePng(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);
int DecodeJpeg(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);
