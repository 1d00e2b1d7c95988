/*
 * Makes PNG and JPEG bytes in memory, decodes such bytes by the libraries' simplest route, and
 * generates the samples to encode. The encoders and decoders hand over whole pictures as Bytes,
 * with rows packed without padding between them. The libpng callbacks reach their Bytes through
 * libpng's io pointer, so those objects must outlive the read or write. The sample makers depend
 * only on their arguments, so a test can repeat a picture from its size and seed.
 */
#include "background/testing/picture_fixtures.h"

// clang-format off
#include <cstdlib>
#include <png.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

#include "log/testing/log_capture.h"
#include "testing/files.h"

namespace background::testing {
namespace {

// libpng hands over the file in pieces, in order, so appending them gives the complete file.
void AppendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Without a flush function libpng would fall back on its own, which takes the io pointer for a
// FILE; here it points to Bytes.
void IgnoreFlush(png_structp) {}

// A palette picture stores one index per pixel, whatever the number of colours; the default branch
// serves RGBA.
int SamplesPerPixel(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

Bytes EncodePng(const PngPicture& picture) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // An error inside libpng jumps back here. `png` and `info` are set before setjmp and not changed
  // until they are destroyed, so both can still be read for the clean-up. The exception starts
  // here, in C++ code, and does not have to pass through libpng's C frames.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not write the fixture");
  }
  png_set_write_fn(png, &out, AppendToBytes, IgnoreFlush);
  png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType,
               picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  // Stops at the last complete triple: 7 bytes give 2 entries and the odd byte is dropped.
  for (size_t i = 0; i + 2 < picture.palette.size(); i += 3) {
    palette.push_back({picture.palette[i], picture.palette[i + 1], picture.palette[i + 2]});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // At most one kind of tRNS is written: palette alpha comes before grey, and grey before RGB. The
  // unset value is negative because 0 is a valid key, black. For RGB the red value alone decides
  // whether there is a key.
  png_color_16 transparent{};
  if (!picture.paletteAlpha.empty()) {
    png_set_tRNS(png, info, picture.paletteAlpha.data(),
                 static_cast<int>(picture.paletteAlpha.size()), nullptr);
  } else if (picture.transparentGrey >= 0) {
    transparent.gray = static_cast<png_uint_16>(picture.transparentGrey);
    png_set_tRNS(png, info, nullptr, 0, &transparent);
  } else if (picture.transparentRgb[0] >= 0) {
    transparent.red = static_cast<png_uint_16>(picture.transparentRgb[0]);
    transparent.green = static_cast<png_uint_16>(picture.transparentRgb[1]);
    transparent.blue = static_cast<png_uint_16>(picture.transparentRgb[2]);
    png_set_tRNS(png, info, nullptr, 0, &transparent);
  }
  // Writes the chunks that precede the image data, so palette and transparency must be set by now.
  png_write_info(png, info);
  // Rounds a row up to whole bytes: 9 grey pixels of 1 bit give (9 + 7) / 8 = 2 bytes, 3 RGB
  // pixels of 16 bits give (144 + 7) / 8 = 18. `samples` must hold `height` such rows; its size is
  // not checked.
  const size_t rowBytes = (size_t{static_cast<size_t>(picture.width)} *
                               SamplesPerPixel(picture.colorType) * picture.bitDepth +
                           7) /
                          8;
  std::vector<png_bytep> rows(picture.height);
  for (int row = 0; row < picture.height; ++row) {
    rows[row] = const_cast<png_bytep>(picture.samples.data()) + row * rowBytes;
  }
  // Takes full rows for interlaced pictures too, and goes through the Adam7 passes itself.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// A read position over bytes it does not own.
struct ByteReader {
  const Bytes* bytes;
  size_t at;
};

void ReadFromBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* reader = static_cast<ByteReader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp in DecodePngPlain, so a file cut short ends
  // there as an empty result and the copy below is not reached.
  if (reader->at + length > reader->bytes->size()) png_error(png, "read past the end");
  std::copy_n(reader->bytes->data() + reader->at, length, data);
  reader->at += length;
}

}  // namespace

// On failure the three outputs keep the values the caller gave them; only the empty result tells.
Bytes DecodePngPlain(const Bytes& bytes, int* width, int* height, int* channels) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ByteReader reader{&bytes, 0};
  Bytes out;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Bytes();
  }
  png_set_read_fn(png, &reader, ReadFromBytes);
  // Expansion turns palette indices into RGB, small grey samples into 8 bits and tRNS into alpha,
  // and 16-bit samples are cut to 8. Every sample is then one byte, which `rowBytes` below relies
  // on. The channel count is read afterwards, so a palette picture with transparency reports 4.
  png_read_png(png, info, PNG_TRANSFORM_EXPAND | PNG_TRANSFORM_STRIP_16, nullptr);
  *width = static_cast<int>(png_get_image_width(png, info));
  *height = static_cast<int>(png_get_image_height(png, info));
  *channels = png_get_channels(png, info);
  const size_t rowBytes = size_t{static_cast<size_t>(*width)} * *channels;
  // The rows belong to libpng and go when the structures are destroyed, so they are copied first.
  png_bytepp rows = png_get_rows(png, info);
  for (int row = 0; row < *height; ++row) out.insert(out.end(), rows[row], rows[row] + rowBytes);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

Bytes EncodeJpeg(int width, int height, int components, const uint8_t* samples, int quality,
                 bool progressive, bool fullChroma) {
  jpeg_compress_struct compressor;
  jpeg_error_mgr errors;
  // The error manager has to be in place before the compressor is created, since creation can
  // already report an error.
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A null buffer of size 0 makes libjpeg allocate and grow its own. The final pointer and size
  // are there after jpeg_finish_compress, and the buffer is released with free().
  jpeg_mem_dest(&compressor, &buffer, &size);
  compressor.image_width = width;
  compressor.image_height = height;
  compressor.input_components = components;
  compressor.in_color_space = components == 1   ? JCS_GRAYSCALE
                              : components == 4 ? JCS_CMYK
                                                : JCS_RGB;
  // The defaults follow from in_color_space, so that is set first; quality, sampling and
  // progression come after, or the defaults would overwrite them.
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, quality, TRUE);
  // By default luma is sampled 2 x 2 against 1 x 1 for chroma. Lowering luma to 1 x 1 makes them
  // equal, so chroma is no longer reduced.
  if (fullChroma) compressor.comp_info[0].h_samp_factor = compressor.comp_info[0].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&compressor);
  jpeg_start_compress(&compressor, TRUE);
  while (compressor.next_scanline < compressor.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(samples) + size_t{compressor.next_scanline} * width * components;
    jpeg_write_scanlines(&compressor, &row, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

// The pointer is into a static table and stays valid. `column` must be 0 to 3 and `row` 0 or 1;
// neither is checked.
const uint8_t* ColourOfBlock(int column, int row) {
  static const uint8_t kColours[2][4][3] = {
      {{220, 30, 30}, {30, 200, 40}, {40, 50, 220}, {230, 220, 40}},
      {{30, 210, 220}, {210, 40, 200}, {250, 250, 250}, {20, 20, 20}},
  };
  return kColours[row][column];
}

Bytes ColourBlocksRgb(int width, int height) {
  Bytes samples(size_t{static_cast<size_t>(width)} * height * 3);
  uint8_t* out = samples.data();
  for (int y = 0; y < height; ++y) {
    const int row = y * 2 / height;
    for (int x = 0; x < width; ++x, out += 3) {
      // Integer division spreads a width that 4 does not divide: 10 pixels give blocks 3, 2, 3 and
      // 2 wide.
      const uint8_t* colour = ColourOfBlock(x * 4 / width, row);
      out[0] = colour[0], out[1] = colour[1], out[2] = colour[2];
    }
  }
  return samples;
}

Bytes ColourBlocksJpeg(int width, int height) {
  const Bytes samples = ColourBlocksRgb(width, height);
  return EncodeJpeg(width, height, 3, samples.data(), 90, false, true);
}

Bytes DecodeJpegPlain(const Bytes& jpeg, int components, int* width, int* height) {
  jpeg_decompress_struct decompressor;
  jpeg_error_mgr errors;
  decompressor.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&decompressor);
  jpeg_mem_src(&decompressor, jpeg.data(), jpeg.size());
  jpeg_read_header(&decompressor, TRUE);
  // Reading the header sets a default output colour space, and starting the decoder fixes it, so
  // the choice belongs between the two.
  decompressor.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&decompressor);
  *width = static_cast<int>(decompressor.output_width);
  *height = static_cast<int>(decompressor.output_height);
  const size_t rowBytes = size_t{decompressor.output_width} * components;
  Bytes out(rowBytes * decompressor.output_height);
  while (decompressor.output_scanline < decompressor.output_height) {
    JSAMPROW row = out.data() + decompressor.output_scanline * rowBytes;
    jpeg_read_scanlines(&decompressor, &row, 1);
  }
  jpeg_finish_decompress(&decompressor);
  jpeg_destroy_decompress(&decompressor);
  return out;
}

Bytes RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(count);
  // Takes the top 8 of the generator's 32 bits. The standard fixes the output of mt19937, so a
  // seed gives the same bytes with any library.
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(generator() >> 24);
  return out;
}

Bytes PhotoLikeRgb(int width, int height, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  Bytes out(size_t{static_cast<size_t>(width)} * height * 3);
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      // The bases stay within 30 to 210, so with noise of up to 6 the samples stay within 24 to
      // 216. The clamp below matters once these constants are changed.
      const int base[3] = {
          static_cast<int>(120 + 90 * std::sin(6.0 * u + 2.0 * v)),
          static_cast<int>(110 + 80 * std::cos(4.0 * v - 3.0 * u)),
          static_cast<int>(100 + 70 * std::sin(9.0 * u * v + 1.0)),
      };
      for (int c = 0; c < 3; ++c) {
        const int value = base[c] + noise(generator);
        out[at++] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
  }
  return out;
}

FILE* StreamOf(const Bytes& bytes) {
  FILE* stream = test_support::TemporaryFile();
  if (stream == nullptr) return nullptr;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), stream);
  // Goes back to the first byte for the reader, which is also needed between writing and reading
  // the same stream. The caller closes it.
  rewind(stream);
  return stream;
}

// Before any test runs, the log goes to the test log's folder and is open, so that no line
// goes anywhere else and a test's first line does not add a descriptor of its own.
namespace {
const bool kLogOpened = [] {
  logging::testing::TestLog::Instance().Open();
  return true;
}();
}  // namespace

}  // namespace background::testing
