// PNG and JPEG background pictures decoded to 4-byte R, G, B, A pixels.
#pragma once

#include <cstdint>
#include <cstdio>

struct DecodedPicture {
  int32_t width;
  int32_t height;
  int32_t stride;  // width * 4
  int32_t size;    // stride * height
  uint8_t* pixels;  // malloc'd; the caller frees it
};

// Largest picture a decoder accepts, checked from the header before anything is allocated.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 28;

// `file` is open for reading at the start of the file; the decoder neither closes nor
// repositions it. 0 on success with all fields set; -1 on failure with nothing allocated.
int DecodePng(DecodedPicture* picture, FILE* file);
int DecodeJpeg(DecodedPicture* picture, FILE* file);
