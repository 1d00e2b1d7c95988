#include "background/picture_decoders.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
// after windows.h, whose types it uses
#include <psapi.h>
#else
#include <sys/resource.h>
#endif
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "background/testing/picture_fixtures.h"
#include "log/testing/log_capture.h"
#include "testing/address_space.h"
#include "testing/files.h"

namespace background::testing {
namespace {

using logging::testing::LogCapture;
using test_support::ReadWholeFileBytes;
using test_support::ScarceAddressSpace;

using Decoder = int (*)(DecodedPicture*, FILE*, int64_t);

struct Decoded {
  int result = -2;
  DecodedPicture picture{};
  Bytes pixels;
};

// Decodes `bytes` from a real stream into a record filled with a marker pattern, so that a
// failure can be seen to leave the record as it was.
Decoded Decode(Decoder decoder, const Bytes& bytes, int64_t maxPixels = kMaxPicturePixels) {
  Decoded decoded;
  std::memset(&decoded.picture, 0x5A, sizeof decoded.picture);
  FILE* stream = StreamOf(bytes);
  if (stream == nullptr) {
    ADD_FAILURE() << "no temporary file for the picture";
    return decoded;
  }
  decoded.result = decoder(&decoded.picture, stream, maxPixels);
  fclose(stream);
  if (decoded.result == 0) {
    decoded.pixels.assign(decoded.picture.pixels, decoded.picture.pixels + decoded.picture.size);
    free(decoded.picture.pixels);
  }
  return decoded;
}

bool Untouched(const DecodedPicture& picture) {
  DecodedPicture marker;
  std::memset(&marker, 0x5A, sizeof marker);
  return std::memcmp(&picture, &marker, sizeof marker) == 0;
}

const std::string kPictures = BLUR_TEST_PICTURES_DIR;

// ---------------------------------------------------------------------------------------------
// PNG kinds, each with the R, G, B, A bytes it must decode to.

constexpr int kWidth = 13;
constexpr int kHeight = 11;

struct PngKind {
  const char* name;
  int channels;  // as the log line reports it
  std::function<void(PngPicture*, Bytes*)> make;
};

// Packs one sample a byte into rows of `depth`-bit samples, first sample in the high bits.
Bytes Pack(const Bytes& samples, int width, int height, int depth) {
  const size_t rowBytes = (size_t{static_cast<size_t>(width)} * depth + 7) / 8;
  Bytes out(rowBytes * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int bit = x * depth;
      out[y * rowBytes + bit / 8] |=
          static_cast<uint8_t>(samples[y * width + x] << (8 - depth - bit % 8));
    }
  }
  return out;
}

// Greys of `depth` bits, widened as the expansion does.
void MakeGrey(int depth, PngPicture* png, Bytes* expected) {
  const int levels = 1 << depth;
  Bytes grey = RandomBytes(kWidth * kHeight, 7 + depth);
  for (uint8_t& g : grey) g = static_cast<uint8_t>(g % levels);
  png->colorType = PNG_COLOR_TYPE_GRAY;
  png->bitDepth = depth;
  png->samples = depth == 8 ? grey : Pack(grey, kWidth, kHeight, depth);
  for (uint8_t g : grey) {
    const uint8_t wide = static_cast<uint8_t>(g * 255 / (levels - 1));
    expected->insert(expected->end(), {wide, wide, wide, 0});
  }
}

void MakePalette(bool interlaced, int alphaEntries, int depth, PngPicture* png, Bytes* expected) {
  const int entries = 1 << depth;
  png->colorType = PNG_COLOR_TYPE_PALETTE;
  png->bitDepth = depth;
  png->interlaced = interlaced;
  png->palette = RandomBytes(entries * 3, 21);
  png->paletteAlpha = RandomBytes(alphaEntries, 22);
  Bytes indices = RandomBytes(kWidth * kHeight, 23);
  for (uint8_t& index : indices) index = static_cast<uint8_t>(index % entries);
  png->samples = depth == 8 ? indices : Pack(indices, kWidth, kHeight, depth);
  for (uint8_t index : indices) {
    const uint8_t* colour = &png->palette[index * 3];
    const uint8_t alpha = alphaEntries == 0      ? 0
                          : index < alphaEntries ? png->paletteAlpha[index]
                                                 : 255;
    expected->insert(expected->end(), {colour[0], colour[1], colour[2], alpha});
  }
}

// 8- or 16-bit samples of `channels` per pixel; `toRgba` maps a pixel's 8-bit samples (the
// high bytes of 16-bit ones) to the expected R, G, B, A.
void MakeDirect(int colorType, int channels, int depth, bool interlaced,
                const std::function<void(const uint8_t*, uint8_t*)>& toRgba, PngPicture* png,
                Bytes* expected) {
  png->colorType = colorType;
  png->bitDepth = depth;
  png->interlaced = interlaced;
  const int sampleBytes = depth / 8;
  png->samples = RandomBytes(size_t{kWidth} * kHeight * channels * sampleBytes, 31 + channels);
  for (size_t pixel = 0; pixel < size_t{kWidth} * kHeight; ++pixel) {
    uint8_t high[4];
    for (int c = 0; c < channels; ++c) {
      high[c] = png->samples[(pixel * channels + c) * sampleBytes];
    }
    uint8_t rgba[4];
    toRgba(high, rgba);
    expected->insert(expected->end(), rgba, rgba + 4);
  }
}

const auto kRgb = [](const uint8_t* s, uint8_t* out) {
  out[0] = s[0], out[1] = s[1], out[2] = s[2], out[3] = 0;
};
const auto kRgba = [](const uint8_t* s, uint8_t* out) { std::memcpy(out, s, 4); };
const auto kGrey = [](const uint8_t* s, uint8_t* out) {
  out[0] = out[1] = out[2] = s[0], out[3] = 0;
};
const auto kGreyAlpha = [](const uint8_t* s, uint8_t* out) {
  out[0] = out[1] = out[2] = s[0], out[3] = s[1];
};

const PngKind kPngKinds[] = {
    {"rgb", 3,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_RGB, 3, 8, false, kRgb, p, e); }},
    {"rgba", 4,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_RGBA, 4, 8, false, kRgba, p, e); }},
    {"rgb_16bit", 3,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_RGB, 3, 16, false, kRgb, p, e); }},
    {"rgba_16bit", 4,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_RGBA, 4, 16, false, kRgba, p, e); }},
    {"rgb_interlaced", 3,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_RGB, 3, 8, true, kRgb, p, e); }},
    {"rgb_with_transparent_colour", 4,
     [](PngPicture* p, Bytes* e) {
       MakeDirect(PNG_COLOR_TYPE_RGB, 3, 8, false, kRgb, p, e);
       // The first pixel's colour becomes transparent wherever it appears (here: once).
       for (int c = 0; c < 3; ++c) p->transparentRgb[c] = p->samples[c];
       for (size_t at = 3; at < e->size(); at += 4) (*e)[at] = at == 3 ? 0 : 255;
     }},
    {"grey", 1,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_GRAY, 1, 8, false, kGrey, p, e); }},
    {"grey_16bit", 1,
     [](PngPicture* p, Bytes* e) { MakeDirect(PNG_COLOR_TYPE_GRAY, 1, 16, false, kGrey, p, e); }},
    {"grey_1bit", 1, [](PngPicture* p, Bytes* e) { MakeGrey(1, p, e); }},
    {"grey_4bit", 1, [](PngPicture* p, Bytes* e) { MakeGrey(4, p, e); }},
    {"grey_with_transparent_level", 2,
     [](PngPicture* p, Bytes* e) {
       MakeDirect(PNG_COLOR_TYPE_GRAY, 1, 8, false, kGrey, p, e);
       p->transparentGrey = p->samples[0];
       for (size_t pixel = 0; pixel < p->samples.size(); ++pixel) {
         (*e)[pixel * 4 + 3] = p->samples[pixel] == p->samples[0] ? 0 : 255;
       }
     }},
    {"grey_alpha", 2,
     [](PngPicture* p, Bytes* e) {
       MakeDirect(PNG_COLOR_TYPE_GRAY_ALPHA, 2, 8, false, kGreyAlpha, p, e);
     }},
    {"grey_alpha_16bit_interlaced", 2,
     [](PngPicture* p, Bytes* e) {
       MakeDirect(PNG_COLOR_TYPE_GRAY_ALPHA, 2, 16, true, kGreyAlpha, p, e);
     }},
    {"palette", 3, [](PngPicture* p, Bytes* e) { MakePalette(false, 0, 8, p, e); }},
    {"palette_4bit", 3, [](PngPicture* p, Bytes* e) { MakePalette(false, 0, 4, p, e); }},
    {"palette_with_transparency", 4,
     [](PngPicture* p, Bytes* e) { MakePalette(false, 100, 8, p, e); }},
    {"palette_with_transparency_interlaced", 4,
     [](PngPicture* p, Bytes* e) { MakePalette(true, 5, 4, p, e); }},
};

void PrintTo(const PngKind& value, std::ostream* out) { *out << value.name; }

class PngKindTest : public ::testing::TestWithParam<PngKind> {};

TEST_P(PngKindTest, DecodesToRgbaWithOneLogLine) {
  PngPicture png;
  png.width = kWidth;
  png.height = kHeight;
  Bytes expected;
  GetParam().make(&png, &expected);
  LogCapture log;

  const Decoded decoded = Decode(DecodePng, EncodePng(png));

  ASSERT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, kWidth);
  EXPECT_EQ(decoded.picture.height, kHeight);
  EXPECT_EQ(decoded.picture.stride, kWidth * 4);
  EXPECT_EQ(decoded.picture.size, kWidth * 4 * kHeight);
  EXPECT_EQ(decoded.pixels, expected);
  EXPECT_EQ(log.NewMessages(),
            std::vector<std::string>{"png image width = 13 height = 11 channels = " +
                                     std::to_string(GetParam().channels)});
  EXPECT_EQ(log.CountedMinusWritten(), 0) << "a formatted line is passed with its exact length";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PngKindTest, ::testing::ValuesIn(kPngKinds),
                         [](const ::testing::TestParamInfo<PngKind>& info) {
                           return std::string(info.param.name);
                         });

TEST(DecodePng, SmallRgbPictureLeavesTheFourthByteZero) {
  PngPicture png;
  png.width = 3;
  png.height = 2;
  png.colorType = PNG_COLOR_TYPE_RGB;
  png.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const Decoded decoded = Decode(DecodePng, EncodePng(png));
  ASSERT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.stride, 12);
  EXPECT_EQ(decoded.picture.size, 24);
  EXPECT_EQ(decoded.pixels, (Bytes{1,  2,  3,  0, 4,  5,  6,  0, 7,  8,  9,  0,
                                   10, 11, 12, 0, 13, 14, 15, 0, 16, 17, 18, 0}));
}

// ---------------------------------------------------------------------------------------------
// Real photographs, against libpng's and libjpeg's own plain decodes of the same files.

struct RealPicture {
  const char* file;
  int width;
  int height;
  int channels;
};

void PrintTo(const RealPicture& value, std::ostream* out) { *out << value.file; }

class RealPngTest : public ::testing::TestWithParam<RealPicture> {};

TEST_P(RealPngTest, MatchesThePlainDecode) {
  const Bytes bytes = ReadWholeFileBytes(kPictures + "/" + GetParam().file);
  ASSERT_FALSE(bytes.empty()) << "missing test picture " << GetParam().file;
  int width = 0, height = 0, channels = 0;
  const Bytes plain = DecodePngPlain(bytes, &width, &height, &channels);
  ASSERT_EQ(channels, GetParam().channels);
  LogCapture log;

  const Decoded decoded = Decode(DecodePng, bytes);

  ASSERT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, GetParam().width);
  EXPECT_EQ(decoded.picture.height, GetParam().height);
  size_t mismatches = 0;
  for (size_t pixel = 0; pixel < size_t{static_cast<size_t>(width)} * height; ++pixel) {
    const uint8_t* in = &plain[pixel * channels];
    const uint8_t* out = &decoded.pixels[pixel * 4];
    const bool grey = channels <= 2;
    const uint8_t want[4] = {in[0], grey ? in[0] : in[1], grey ? in[0] : in[2],
                             channels == 2   ? in[1]
                             : channels == 4 ? in[3]
                                             : uint8_t{0}};
    mismatches += std::memcmp(out, want, 4) != 0;
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(log.NewMessages(),
            std::vector<std::string>{"png image width = " + std::to_string(GetParam().width) +
                                     " height = " + std::to_string(GetParam().height) +
                                     " channels = " + std::to_string(GetParam().channels)});
}

INSTANTIATE_TEST_SUITE_P(Photographs, RealPngTest,
                         ::testing::Values(RealPicture{"astronaut.png", 512, 512, 3},
                                           RealPicture{"chelsea.png", 451, 300, 3},
                                           RealPicture{"coffee.png", 600, 400, 3},
                                           RealPicture{"camera.png", 512, 512, 1},
                                           RealPicture{"logo.png", 500, 500, 4},
                                           RealPicture{"palette_color.png", 10, 10, 3},
                                           RealPicture{"palette_gray.png", 10, 10, 3},
                                           RealPicture{"green_palette.png", 320, 240, 3}),
                         [](const ::testing::TestParamInfo<RealPicture>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

// ---------------------------------------------------------------------------------------------
// JPEG.

struct JpegKind {
  const char* name;
  int components;
  bool progressive;
};

void PrintTo(const JpegKind& value, std::ostream* out) { *out << value.name; }

class JpegKindTest : public ::testing::TestWithParam<JpegKind> {};

TEST_P(JpegKindTest, DecodesToRgbWithOpaqueFourthByte) {
  const int components = GetParam().components;
  Bytes samples = PhotoLikeRgb(kWidth, kHeight, 5);
  if (components == 1) {
    for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) samples[i] = samples[i * 3];
  }
  const Bytes jpeg =
      EncodeJpeg(kWidth, kHeight, components, samples.data(), 85, GetParam().progressive);
  int width = 0, height = 0;
  const Bytes plain = DecodeJpegPlain(jpeg, components, &width, &height);
  LogCapture log;

  const Decoded decoded = Decode(DecodeJpeg, jpeg);

  ASSERT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, kWidth);
  EXPECT_EQ(decoded.picture.height, kHeight);
  EXPECT_EQ(decoded.picture.stride, kWidth * 4);
  EXPECT_EQ(decoded.picture.size, kWidth * 4 * kHeight);
  Bytes expected;
  for (size_t pixel = 0; pixel < size_t{kWidth} * kHeight; ++pixel) {
    const uint8_t* in = &plain[pixel * components];
    const bool grey = components == 1;
    expected.insert(expected.end(), {in[0], grey ? in[0] : in[1], grey ? in[0] : in[2], 255});
  }
  EXPECT_EQ(decoded.pixels, expected);
  EXPECT_EQ(log.NewMessages(),
            std::vector<std::string>{" image width = 13 height = 11 row_width = 52"});
  EXPECT_EQ(log.CountedMinusWritten(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, JpegKindTest,
    ::testing::Values(JpegKind{"baseline", 3, false}, JpegKind{"progressive", 3, true},
                      JpegKind{"grey", 1, false}, JpegKind{"grey_progressive", 1, true}),
    [](const ::testing::TestParamInfo<JpegKind>& info) { return std::string(info.param.name); });

TEST(DecodeJpeg, RealPhotographMatchesThePlainDecode) {
  for (const char* file : {"rocket.jpg"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = ReadWholeFileBytes(kPictures + "/" + file);
    ASSERT_FALSE(bytes.empty());
    int width = 0, height = 0;
    const Bytes plain = DecodeJpegPlain(bytes, 3, &width, &height);
    const Decoded decoded = Decode(DecodeJpeg, bytes);
    ASSERT_EQ(decoded.result, 0);
    ASSERT_EQ(decoded.picture.width, width);
    ASSERT_EQ(decoded.picture.height, height);
    size_t mismatches = 0;
    for (size_t pixel = 0; pixel < size_t{static_cast<size_t>(width)} * height; ++pixel) {
      mismatches += std::memcmp(&decoded.pixels[pixel * 4], &plain[pixel * 3], 3) != 0 ||
                    decoded.pixels[pixel * 4 + 3] != 255;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged and hostile files: -1, the record untouched, no crash.

// A PNG signature and IHDR claiming `width` x `height` 8-bit RGB, then an IDAT of junk.
Bytes PngHeaderOnly(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&out](const char* type, const Bytes& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(length >> shift));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), uInt(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(crc >> shift));
  };
  Bytes header;
  for (uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(uint8_t(value >> shift));
  }
  header.insert(header.end(), {8, PNG_COLOR_TYPE_RGB, 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", RandomBytes(64, 3));
  return out;
}

Bytes SmallPng() {
  PngPicture png;
  png.width = 40;
  png.height = 30;
  png.colorType = PNG_COLOR_TYPE_RGB;
  png.samples = PhotoLikeRgb(40, 30, 9);
  return EncodePng(png);
}

Bytes SmallJpeg(bool progressive = false) {
  const Bytes samples = PhotoLikeRgb(40, 30, 9);
  return EncodeJpeg(40, 30, 3, samples.data(), 90, progressive);
}

// The offset of the first marker segment `marker` (FF xx), or 0.
size_t FindMarker(const Bytes& jpeg, uint8_t marker) {
  for (size_t at = 2; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == marker) return at;
  }
  return 0;
}

size_t SegmentEnd(const Bytes& jpeg, size_t at) {
  return at + 2 + (size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
}

Bytes WithoutQuantisationTables(Bytes jpeg) {
  for (size_t at; (at = FindMarker(jpeg, 0xDB)) != 0;) {
    jpeg.erase(jpeg.begin() + at, jpeg.begin() + SegmentEnd(jpeg, at));
  }
  return jpeg;
}

Bytes WithFrameHeader(Bytes jpeg, int precision, uint32_t width, uint32_t height) {
  const size_t at = FindMarker(jpeg, 0xC0) != 0 ? FindMarker(jpeg, 0xC0) : FindMarker(jpeg, 0xC2);
  jpeg[at + 4] = static_cast<uint8_t>(precision);
  jpeg[at + 5] = static_cast<uint8_t>(height >> 8);
  jpeg[at + 6] = static_cast<uint8_t>(height);
  jpeg[at + 7] = static_cast<uint8_t>(width >> 8);
  jpeg[at + 8] = static_cast<uint8_t>(width);
  return jpeg;
}

// A second frame header just before the end: the library finds it only after every row has
// been decoded, so the failure comes from the last stage of the decode.
Bytes WithSecondFrameHeaderAtTheEnd(Bytes jpeg) {
  const size_t frame = FindMarker(jpeg, 0xC0);
  const Bytes header(jpeg.begin() + frame, jpeg.begin() + SegmentEnd(jpeg, frame));
  jpeg.insert(jpeg.end() - 2, header.begin(), header.end());
  return jpeg;
}

// A progressive picture whose last scan is repeated until it has `scans` scans.
Bytes WithScans(Bytes jpeg, int scans) {
  std::vector<size_t> starts;
  for (size_t at = 2; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA) starts.push_back(at);
  }
  const Bytes last(jpeg.begin() + starts.back(), jpeg.end() - 2);
  for (int count = static_cast<int>(starts.size()); count < scans; ++count) {
    jpeg.insert(jpeg.end() - 2, last.begin(), last.end());
  }
  return jpeg;
}

Bytes Cut(Bytes bytes, size_t keep) {
  bytes.resize(keep);
  return bytes;
}

Bytes Flipped(Bytes bytes, size_t at) {
  bytes[at] ^= 0x55;
  return bytes;
}

struct Damage {
  const char* name;
  Decoder decoder;
  std::function<Bytes()> make;
  // Every refusal says why in the log; the JPEG dimension line comes before the rows are read.
  std::vector<std::string> messages;
};

const std::string kPngReadError = " libpng: Read Error";

const Damage kDamages[] = {
    {"png_empty", DecodePng, [] { return Bytes(); }, {kPngReadError}},
    {"png_signature_only", DecodePng, [] { return Cut(SmallPng(), 8); }, {kPngReadError}},
    {"png_truncated_in_header", DecodePng, [] { return Cut(SmallPng(), 20); }, {kPngReadError}},
    {"png_truncated_in_data",
     DecodePng,
     [] { return Cut(SmallPng(), SmallPng().size() / 2); },
     {kPngReadError}},
    {"png_without_end_chunk",
     DecodePng,
     [] { return Cut(SmallPng(), SmallPng().size() - 12); },
     {kPngReadError}},
    {"png_damaged_header_crc",
     DecodePng,
     [] { return Flipped(SmallPng(), 29); },
     {" libpng: IHDR: CRC error"}},
    {"png_damaged_data",
     DecodePng,
     [] { return Flipped(SmallPng(), SmallPng().size() / 2); },
     {" libpng: IDAT: incorrect data check"}},
    {"png_claiming_100000_squared",
     DecodePng,
     [] { return PngHeaderOnly(100000, 100000); },
     {" picture refused: 100000x100000 pixels, a side above 16384."}},
    {"png_side_above_limit",
     DecodePng,
     [] { return PngHeaderOnly(kMaxPictureSide + 1, 1); },
     {" picture refused: 16385x1 pixels, a side above 16384."}},
    // 261 KB of file for a gigabyte of pixels: refused before any row is read.
    {"png_16384_squared",
     DecodePng,
     [] { return PngHeaderOnly(kMaxPictureSide, kMaxPictureSide); },
     {" picture refused: 16384x16384 pixels, more than 33554432."}},
    {"png_one_pixel_above_the_limit",
     DecodePng,
     [] { return PngHeaderOnly(8193, 4096); },
     {" picture refused: 8193x4096 pixels, more than 33554432."}},
    {"png_given_a_jpeg", DecodePng, [] { return SmallJpeg(); }, {" libpng: Not a PNG file"}},
    {"jpeg_empty", DecodeJpeg, [] { return Bytes(); }, {" libjpeg: Empty input file"}},
    {"jpeg_start_marker_only",
     DecodeJpeg,
     [] {
       return Bytes{0xFF, 0xD8};
     },
     {" libjpeg: Premature end of JPEG file", " libjpeg: JPEG datastream contains no image"}},
    {"jpeg_without_quantisation_tables",
     DecodeJpeg,
     [] { return WithoutQuantisationTables(SmallJpeg()); },
     {" libjpeg: Quantization table 0x00 was not defined"}},
    {"jpeg_12bit_precision",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(), 12, 40, 30); },
     {" libjpeg: Unsupported JPEG data precision 12"}},
    {"jpeg_zero_width",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(), 8, 0, 30); },
     {" libjpeg: Empty JPEG image (DNL not supported)"}},
    {"jpeg_claiming_40000_squared",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(), 8, 40000, 40000); },
     {" picture refused: 40000x40000 pixels, more than 1073741824 at any scale."}},
    {"jpeg_progressive_claiming_40000_squared",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(true), 8, 40000, 40000); },
     {" picture refused: 40000x40000 pixels, more than 1073741824 at any scale."}},
    {"jpeg_one_pixel_above_the_largest_source",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(), 8, 32768, 32769); },
     {" picture refused: 32768x32769 pixels, more than 1073741824 at any scale."}},
    // A progressive picture keeps the coefficients of its full size at any scale; those of a
    // 400 MP one do not fit libjpeg's working memory, and nothing is allocated for rows.
    {"jpeg_progressive_claiming_20000_squared",
     DecodeJpeg,
     [] { return WithFrameHeader(SmallJpeg(true), 8, 20000, 20000); },
     {" libjpeg: Backing store not supported"}},
    // Each scan is a pass over the whole picture: thousands of them in a small file would hold
    // the loop for minutes.
    {"jpeg_progressive_with_65_scans",
     DecodeJpeg,
     [] { return WithScans(SmallJpeg(true), 65); },
     {" libjpeg: Inconsistent progression sequence for component 0 coefficient 1",
      " picture refused: more than 64 scans."}},
    {"jpeg_second_frame_header_at_the_end",
     DecodeJpeg,
     [] { return WithSecondFrameHeaderAtTheEnd(SmallJpeg()); },
     {" image width = 40 height = 30 row_width = 160",
      " libjpeg: Invalid JPEG file structure: two SOF markers"}},
    // Ends inside a Huffman table: a fatal error, which libjpeg's standard handler would turn
    // into the end of the process.
    {"jpeg_truncated_photograph",
     DecodeJpeg,
     [] { return ReadWholeFileBytes(kPictures + "/truncated.jpg"); },
     {" libjpeg: Premature end of JPEG file", " libjpeg: Bogus Huffman table definition"}},
    // libjpeg has no conversion from CMYK to RGBA.
    {"jpeg_cmyk",
     DecodeJpeg,
     [] {
       const Bytes samples = RandomBytes(16 * 8 * 4, 12);
       return EncodeJpeg(16, 8, 4, samples.data(), 90, false);
     },
     {" libjpeg: Unsupported color conversion request"}},
    {"jpeg_given_a_png",
     DecodeJpeg,
     [] { return SmallPng(); },
     {" libjpeg: Not a JPEG file: starts with 0x89 0x50"}},
};

long PeakResidentKilobytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
#endif
}

void PrintTo(const Damage& value, std::ostream* out) { *out << value.name; }

class DamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamageTest, FailsWithoutTouchingTheRecordOrTheMemory) {
  const Bytes bytes = GetParam().make();
  LogCapture log;
  const long peakBefore = PeakResidentKilobytes();

  const Decoded decoded = Decode(GetParam().decoder, bytes);

  EXPECT_EQ(decoded.result, -1);
  EXPECT_TRUE(Untouched(decoded.picture));
  EXPECT_LT(PeakResidentKilobytes() - peakBefore, 64 * 1024) << "a huge buffer was filled";
  EXPECT_EQ(log.NewMessages(), GetParam().messages);
  EXPECT_EQ(log.CountedMinusWritten(), 0) << "formatted lines are passed with their exact length";
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return std::string(info.param.name);
                         });

// `png` with `count` text chunks after its header, each with a damaged CRC: libpng warns about
// every one of them and goes on.
Bytes WithDamagedTextChunks(Bytes png, int count) {
  const Bytes chunk = {0, 0, 0, 7, 't', 'E', 'X', 't', 'T', 'i', 't', 'l', 'e', 0, 'x', 1, 2, 3, 4};
  for (int i = 0; i < count; ++i) png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// Everything written to the process's standard error while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : file_(test_support::TemporaryFile()) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    Restore();
    fclose(file_);
  }
  std::string Text() {
    Restore();
    std::string text;
    rewind(file_);
    for (int c; (c = fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

// What the libraries say goes to the log, not to the terminal, and a warning does not stop the
// decode: libjpeg warns about data that stops early, libpng about a damaged ancillary chunk.
TEST(DecodePictures, LibraryWarningsGoToTheLogAndTheDecodeGoesOn) {
  const Bytes jpeg = SmallJpeg();
  const struct {
    const char* name;
    Decoder decoder;
    Bytes bytes;
    std::vector<std::string> messages;
  } cases[] = {
      {"jpeg",
       DecodeJpeg,
       Cut(jpeg, jpeg.size() * 2 / 3),
       {" image width = 40 height = 30 row_width = 160", " libjpeg: Premature end of JPEG file"}},
      {"png",
       DecodePng,
       WithDamagedTextChunks(SmallPng(), 1),
       {" libpng: tEXt: CRC error", "png image width = 40 height = 30 channels = 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    StandardErrorCapture terminal;
    const Decoded decoded = Decode(c.decoder, c.bytes);
    EXPECT_EQ(terminal.Text(), "");
    ASSERT_EQ(decoded.result, 0);
    EXPECT_EQ(decoded.picture.width, 40);
    EXPECT_EQ(decoded.picture.height, 30);
    EXPECT_EQ(log.NewMessages(), c.messages);
  }
}

// A picture that makes libpng warn on and on gets a few lines and a count of the rest.
TEST(DecodePng, ManyWarningsAreCounted) {
  LogCapture log;
  const Decoded decoded = Decode(DecodePng, WithDamagedTextChunks(SmallPng(), 100));
  ASSERT_EQ(decoded.result, 0);
  const std::string warning = " libpng: tEXt: CRC error";
  EXPECT_EQ(log.NewMessages(),
            (std::vector<std::string>{warning, warning, warning, warning,
                                      "png image width = 40 height = 30 channels = 3",
                                      " libpng: 96 more messages not logged."}));
  EXPECT_EQ(log.CountedMinusWritten(), 0);
}

// The same picture with the pixel limit just below and at its size: PNG has no reduced decode.
TEST(DecodePng, RefusesMorePixelsThanTheLimitFromTheHeader) {
  LogCapture log;
  const Decoded below = Decode(DecodePng, SmallPng(), 40 * 30 - 1);
  EXPECT_EQ(below.result, -1);
  EXPECT_TRUE(Untouched(below.picture));
  EXPECT_EQ(log.NewMessages(),
            std::vector<std::string>{" picture refused: 40x30 pixels, more than 1199."});
  EXPECT_EQ(Decode(DecodePng, SmallPng(), 40 * 30).result, 0);
}

// ---------------------------------------------------------------------------------------------
// JPEGs above the pixel limit, decoded at the first of 1/2, 1/4 and 1/8 that fits it.

struct ScaleCase {
  const char* name;
  int width, height;
  int64_t maxPixels;
  int denominator;  // expected; 0 for a refusal
  std::string refusal = {};
};

void PrintTo(const ScaleCase& value, std::ostream* out) { *out << value.name; }

class JpegScaleTest : public ::testing::TestWithParam<ScaleCase> {};

// The decoded picture is the photograph's blocks where they were, at the chosen size, and the
// log says which scale was used before the dimension line.
TEST_P(JpegScaleTest, DecodesAtTheFirstScaleThatFits) {
  const ScaleCase& c = GetParam();
  const Bytes jpeg = ColourBlocksJpeg(c.width, c.height);
  LogCapture log;
  const Decoded decoded = Decode(DecodeJpeg, jpeg, c.maxPixels);
  const std::vector<std::string> messages = log.NewMessages();
  if (c.denominator == 0) {
    EXPECT_EQ(decoded.result, -1);
    EXPECT_TRUE(Untouched(decoded.picture));
    EXPECT_EQ(messages, std::vector<std::string>{c.refusal});
    return;
  }
  ASSERT_EQ(decoded.result, 0);
  const int width = (c.width + c.denominator - 1) / c.denominator;
  const int height = (c.height + c.denominator - 1) / c.denominator;
  EXPECT_EQ(decoded.picture.width, width);
  EXPECT_EQ(decoded.picture.height, height);
  EXPECT_EQ(decoded.picture.stride, width * 4);
  EXPECT_EQ(decoded.picture.size, width * 4 * height);
  EXPECT_LE(int64_t{width} * height, c.maxPixels);
  ASSERT_EQ(decoded.pixels.size(), size_t{static_cast<size_t>(width)} * height * 4);
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      const size_t x = size_t{static_cast<size_t>(2 * column + 1)} * width / 8;
      const size_t y = size_t{static_cast<size_t>(2 * row + 1)} * height / 4;
      const uint8_t* pixel = &decoded.pixels[(y * width + x) * 4];
      const uint8_t* colour = ColourOfBlock(column, row);
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(pixel[channel], colour[channel], 6)
            << "block " << column << "," << row << " channel " << channel;
      }
      EXPECT_EQ(pixel[3], 255);
    }
  }
  std::vector<std::string> expected;
  if (c.denominator > 1) {
    expected.push_back(" bg jpeg scale 1/" + std::to_string(c.denominator) + " for " +
                       std::to_string(c.width) + "x" + std::to_string(c.height));
  }
  expected.push_back(" image width = " + std::to_string(width) + " height = " +
                     std::to_string(height) + " row_width = " + std::to_string(width * 4));
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(log.CountedMinusWritten(), 0);
}

constexpr int64_t kCap = kMaxPicturePixels;

INSTANTIATE_TEST_SUITE_P(
    Sizes, JpegScaleTest,
    ::testing::Values(
        // Each scale, with limits of the picture's own sizes.
        ScaleCase{"under_the_limit", 256, 128, 256 * 128 + 1, 1},
        ScaleCase{"at_the_limit", 256, 128, 256 * 128, 1},
        ScaleCase{"one_pixel_above_is_a_half", 256, 128, 256 * 128 - 1, 2},
        ScaleCase{"a_half_at_the_limit", 256, 128, 128 * 64, 2},
        ScaleCase{"a_quarter", 256, 128, 128 * 64 - 1, 4},
        ScaleCase{"an_eighth", 256, 128, 64 * 32 - 1, 8},
        ScaleCase{"odd_sizes_round_up", 261, 131, 261 * 131 - 1, 2},
        // Within the largest source, only rounding up can leave an eighth above the limit.
        ScaleCase{"above_even_an_eighth", 9, 9, 3, 0,
                  " picture refused: 9x9 pixels (2x2 at 1/8), more than 3."},
        ScaleCase{"above_the_largest_source", 256, 128, 256 * 128 / 32 - 1, 0,
                  " picture refused: 256x128 pixels, more than 32736 at any scale."},
        // A side above the limit is a reduced decode too.
        ScaleCase{"a_side_above_the_limit", kMaxPictureSide + 1, 32, kCap, 2},
        // The real limit: just under, at and above it, and a phone's 48 MP photograph.
        ScaleCase{"just_under_the_cap", 8191, 4096, kCap, 1},
        ScaleCase{"at_the_cap", 8192, 4096, kCap, 1},
        ScaleCase{"just_above_the_cap", 8193, 4096, kCap, 2},
        ScaleCase{"phone_photograph", 8000, 6000, kCap, 2}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

// libjpeg's own working memory is held to the pixel limit too, with room for the largest
// picture the limit lets through: a progressive picture keeps all its coefficients, 6 bytes a
// pixel with full-resolution chroma. A small progressive picture at a limit of its own size is
// refused, as libjpeg's tables alone pass the cap; a baseline one keeps no coefficients.
TEST(DecodeJpeg, WorkingMemoryIsHeldToTheLimitAndFitsTheLargestPicture) {
  const Bytes samples = PhotoLikeRgb(512, 512, 4);
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const Bytes fullChroma = EncodeJpeg(512, 512, 3, samples.data(), 90, progressive, true);
    EXPECT_EQ(Decode(DecodeJpeg, fullChroma, 512 * 512).result, 0);
    const Bytes small = EncodeJpeg(16, 48, 3, samples.data(), 90, progressive, true);
    EXPECT_EQ(Decode(DecodeJpeg, small, 16 * 48).result, progressive ? -1 : 0);
    EXPECT_EQ(Decode(DecodeJpeg, small).result, 0);
  }
}

// Found by the fuzz target: a text chunk that claims 2 GiB in a file of 128 bytes. libpng took
// the memory it claims before finding the file's end; the chunk is now skipped unread. The
// address space is capped, so that such a request would fail and say so in the log.
TEST(DecodePng, ChunksThatDoNotMakeThePixelsAreSkippedUnread) {
  Bytes png = Cut(SmallPng(), 33);  // signature and header
  const Bytes text = {0x7F, 0, 0, 0x19, 't', 'E', 'X', 't', 'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  png.insert(png.end(), text.begin(), text.end());
  LogCapture log;
  if (!ScarceAddressSpace::kSupported) GTEST_SKIP() << "no address-space cap here";
  ScarceAddressSpace scarce;
  ASSERT_TRUE(scarce.capped());
  const Decoded decoded = Decode(DecodePng, png);
  scarce.Release();
  EXPECT_EQ(decoded.result, -1);
  EXPECT_EQ(log.NewMessages(),
            (std::vector<std::string>{" libpng: tEXt: chunk data is too large", kPngReadError}));
}

// Up to 64 scans a picture decodes, however odd its progression.
TEST(DecodeJpeg, PictureOf64ScansDecodes) {
  const Decoded decoded = Decode(DecodeJpeg, WithScans(SmallJpeg(true), 64));
  EXPECT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, 40);
}

// The largest picture the limit lets through, progressive with full-resolution chroma (the
// most working memory libjpeg needs for it), decodes with the limits as they are.
TEST(DecodeJpeg, LargestPictureDecodesWhenProgressive) {
  constexpr int kWide = 8192, kHigh = 4096;
  static_assert(int64_t{kWide} * kHigh == kMaxPicturePixels);
  Bytes samples(size_t{kWide} * kHigh * 3);
  for (size_t at = 0; at < samples.size(); ++at) samples[at] = static_cast<uint8_t>(at / 3 / 4093);
  const Bytes jpeg = EncodeJpeg(kWide, kHigh, 3, samples.data(), 50, true, true);
  samples = Bytes();
  const Decoded decoded = Decode(DecodeJpeg, jpeg);
  EXPECT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, kWide);
  EXPECT_EQ(decoded.picture.height, kHigh);
}

// A progressive phone photograph keeps the coefficients of its full size at 1/2 too; with
// half-size chroma they fit libjpeg's working memory.
TEST(DecodeJpeg, ProgressivePhonePhotographDecodesAtAHalf) {
  constexpr int kWide = 8000, kHigh = 6000;
  const Bytes samples = ColourBlocksRgb(kWide, kHigh);
  const Bytes jpeg = EncodeJpeg(kWide, kHigh, 3, samples.data(), 75, true);
  const Decoded decoded = Decode(DecodeJpeg, jpeg);
  EXPECT_EQ(decoded.result, 0);
  EXPECT_EQ(decoded.picture.width, kWide / 2);
  EXPECT_EQ(decoded.picture.height, kHigh / 2);
}

// Pictures inside the limits given here (the largest sides, more pixels than the default
// limit) whose buffer cannot be had: the address space is capped just above what the process
// uses, so the gigabyte the header asks for is refused.
TEST(DecodePictures, FailedAllocationIsAFailure) {
  const Bytes png = PngHeaderOnly(kMaxPictureSide, kMaxPictureSide);
  const Bytes jpeg = WithFrameHeader(SmallJpeg(), 8, kMaxPictureSide, kMaxPictureSide);
  constexpr int64_t kLargestSize = int64_t{kMaxPictureSide} * kMaxPictureSide;
  if (!ScarceAddressSpace::kSupported) GTEST_SKIP() << "no address-space cap here";
  ScarceAddressSpace scarce;
  ASSERT_TRUE(scarce.capped());
  const Decoded fromPng = Decode(DecodePng, png, kLargestSize);
  const Decoded fromJpeg = Decode(DecodeJpeg, jpeg, kLargestSize);
  scarce.Release();
  EXPECT_EQ(fromPng.result, -1);
  EXPECT_EQ(fromJpeg.result, -1);
}

}  // namespace
}  // namespace background::testing
