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

// Largest decoded picture, checked from the header before anything is allocated. 2^25 pixels
// hold an 8K UHD picture (7680 x 4320), more than any frame a background is scaled to needs,
// and decode to 128 MiB in well under a second, while the frames wait.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t{1} << 25;
// A larger JPEG (a phone's 48 MP photograph) is decoded at the first of libjpeg's reduced
// scales that brings it within the limit; the smallest is this one.
constexpr int kMaxJpegScaleDenominator = 8;
// A JPEG's own size is held to this many times the limit (a gigapixel, 32768 x 32768): the
// entropy decoding still goes over every block of the full picture, also for a small file
// whose header claims a huge picture and whose missing data libjpeg makes up.
constexpr int64_t kMaxJpegSourceFactor = 32;
// Largest picture file read at all, checked before its first byte is read. PNG has no reduced
// decode, so the limit is what a PNG of the largest picture takes at most: 4 bytes a pixel
// stored without compression, and 1 MiB for the rows' filter bytes and the chunk and block
// headers (130 MiB). Any JPEG that decodes within the limits is far smaller.
constexpr int64_t kMaxPictureFileBytes = kMaxPicturePixels * 4 + (int64_t{1} << 20);
// Sides up to kMaxPictureSide with up to 2^28 pixels may be given as `maxPixels` (tests do).
static_assert(int64_t{kMaxPictureSide} * kMaxPictureSide * 4 <= INT32_MAX,
              "the largest size must fit DecodedPicture::size");

// `file` is open for reading at the start of the file; the decoder neither closes nor
// repositions it. 0 on success with all fields set; -1 on failure with nothing allocated and
// the record untouched. The decoded picture has at most `maxPixels` pixels and
// kMaxPictureSide a side: a PNG beyond that is refused from its header, a JPEG is decoded at
// 1/2, 1/4 or 1/8 of its size, the first that fits (the record and the dimension line then
// hold the decoded size, and a line of its own says which scale), and refused when none does.
// Refusals say so in the log; so does what libpng and libjpeg say about a picture (warnings,
// the reason of a failure). The fourth byte of a pixel is the stored alpha of a PNG with
// transparency, 0 for other PNGs and 255 for JPEGs.
int DecodePng(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);
int DecodeJpeg(DecodedPicture* picture, FILE* file, int64_t maxPixels = kMaxPicturePixels);

}  // namespace background
