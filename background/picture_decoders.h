// PNG and JPEG background pictures decoded to 4-byte R, G, B, A pixels.
#pragma once

#include <cstdint>
#include <cstdio>

namespace background {

struct DecodedPicture {
  int32_t width;
  int32_t height;
  int32_t stride;   // width * 4
  int32_t size;     // stride * height
  uint8_t* pixels;  // malloc'd; the caller frees it
};

// Largest picture a decoder accepts, checked from the header before anything is allocated.
// 2^25 pixels hold an 8K UHD picture (7680 x 4320), more than any frame a background is scaled
// to needs, and decode to 128 MiB in well under a second, while the frames wait.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 25;
// Largest picture file read at all, checked before its first byte is read: 2 bytes for each
// pixel of the largest picture, more than a JPEG of it at any quality or a photograph's PNG
// needs, and a bound on the time spent on a file of junk (64 MiB).
constexpr int64_t kMaxPictureFileBytes = kMaxPicturePixels * 2;
// Sides up to kMaxPictureSide with up to 2^28 pixels may be given as `maxPixels` (tests do).
static_assert(int64_t{kMaxPictureSide} * kMaxPictureSide * 4 <= INT32_MAX,
              "the largest size must fit DecodedPicture::size");

// `file` is open for reading at the start of the file; the decoder neither closes nor
// repositions it. 0 on success with all fields set; -1 on failure with nothing allocated and
// the record untouched. Pictures of more than `maxPixels` pixels, or with a side above
// kMaxPictureSide, are refused from their header with a line in the log that says so; what
// libpng and libjpeg say about a picture (warnings, the reason of a failure) goes to the log.
// The fourth byte of a pixel is the stored alpha of a PNG with transparency, 0 for other PNGs
// and 255 for JPEGs.
int DecodePng(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);
int DecodeJpeg(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);

}  // namespace background
