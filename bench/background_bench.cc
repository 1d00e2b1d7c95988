// Preparing a 4000 x 3000 background for a 1280 x 720 frame, beside plain libjpeg-turbo and
// libpng decodes of the same files in the same run: crop, scale and conversion should add at
// most a quarter to the decode.
// clang-format off
#include <cstdio>
#include <csetjmp>
#include <png.h>
#include <jpeglib.h>
// clang-format on

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "background/picture_decoders.h"
#include "background/testing/picture_fixtures.h"
#include "effects/testing/recording_effects.h"
#include "processing/process_module.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace {

namespace pictures = background::testing;
using pictures::Bytes;
using test_support::ReadWholeFileBytes;
using test_support::TemporaryFolder;
using test_support::WriteWholeFile;

constexpr int kPictureWidth = 4000;
constexpr int kPictureHeight = 3000;
// Twice the size above in each direction, so a decode at 1/2 gives 4000 x 3000 again.
constexpr int kPhoneWidth = 8000;
constexpr int kPhoneHeight = 6000;

// The paths point into `folder`, so they are good only as long as this object lives.
struct Files {
  TemporaryFolder folder;
  std::string jpeg;
  std::string png;
  std::string phoneJpeg;
  std::string claimingJpeg;
};

// The astronaut photograph enlarged to `width` x `height` (bilinear, so it stays photo-like),
// as RGB samples.
Bytes EnlargedAstronaut(int wide, int high) {
  int width = 0, height = 0, channels = 0;
  const Bytes small = pictures::DecodePngPlain(
      ReadWholeFileBytes(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png"), &width, &height,
      &channels);
  // The loop below steps three bytes at a time, so a picture with alpha or in grey would be read
  // out of step. Without the photograph there is nothing to measure, and the program ends.
  if (small.empty() || channels != 3) {
    fprintf(stderr, "astronaut.png is missing or not RGB\n");
    exit(1);
  }
  Bytes smallRgba;
  // ARGBScale works on four bytes per pixel, so an opaque alpha is added here and dropped again
  // after scaling. The four channels are scaled alike, so RGBA order does as well as the order in
  // the function's name.
  for (size_t at = 0; at < small.size(); at += 3) {
    smallRgba.insert(smallRgba.end(), {small[at], small[at + 1], small[at + 2], 255});
  }
  // At 8000 x 6000 this takes 192,000,000 bytes, and the RGB copy below another 144,000,000.
  Bytes bigRgba(size_t{static_cast<size_t>(wide)} * high * 4);
  libyuv::ARGBScale(smallRgba.data(), width * 4, width, height, bigRgba.data(), wide * 4, wide,
                    high, libyuv::kFilterBilinear);
  Bytes bigRgb;
  bigRgb.reserve(size_t{static_cast<size_t>(wide)} * high * 3);
  for (size_t at = 0; at < bigRgba.size(); at += 4) {
    bigRgb.insert(bigRgb.end(), {bigRgba[at], bigRgba[at + 1], bigRgba[at + 2]});
  }
  return bigRgb;
}

// A small JPEG whose frame header claims `width` x `height`: libjpeg makes up the missing data.
Bytes ClaimingJpeg(uint32_t width, uint32_t height) {
  const Bytes samples = EnlargedAstronaut(64, 48);
  // Must not be progressive: the search below looks for the marker of a baseline frame header, FF
  // C0.
  Bytes jpeg = pictures::EncodeJpeg(64, 48, 3, samples.data(), 90, false);
  // Starts after the two bytes of the start marker. From FF C0 on come two bytes of length and one
  // of precision, then the height at 5 and 6 and the width at 7 and 8, high byte first: 32768 is
  // written as 80 00. The bound keeps the last of these inside the file. Values above 65535 do not
  // fit and would lose their upper bits.
  for (size_t at = 2; at + 8 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      jpeg[at + 5] = static_cast<uint8_t>(height >> 8), jpeg[at + 6] = static_cast<uint8_t>(height);
      jpeg[at + 7] = static_cast<uint8_t>(width >> 8), jpeg[at + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// Ends the set-up at once, so that no benchmark runs on a file that was not written.
void WriteOrThrow(const std::string& path, const Bytes& bytes) {
  if (!WriteWholeFile(path, bytes)) throw std::runtime_error("cannot write " + path);
}

// The astronaut at 4000 x 3000, written once as a JPEG of quality 90 and as a PNG; at
// 8000 x 6000, a phone's 48 MP photograph, as a JPEG of quality 90; and a JPEG that claims
// the largest source a JPEG may have.
const Files& PictureFiles() {
  // Made at the first call and kept until the process ends, so the paths serve every benchmark as
  // well as the report in main.
  static Files* files = [] {
    auto* made = new Files;
    Bytes bigRgb = EnlargedAstronaut(kPictureWidth, kPictureHeight);
    made->jpeg = made->folder.File("big.jpg");
    WriteOrThrow(made->jpeg,
                 pictures::EncodeJpeg(kPictureWidth, kPictureHeight, 3, bigRgb.data(), 90, false));
    pictures::PngPicture png;
    png.width = kPictureWidth;
    png.height = kPictureHeight;
    png.colorType = PNG_COLOR_TYPE_RGB;
    // Moves 36,000,000 bytes instead of copying them. `bigRgb` is spent from here on, which is why
    // the JPEG is encoded first.
    png.samples = std::move(bigRgb);
    made->png = made->folder.File("big.png");
    WriteOrThrow(made->png, pictures::EncodePng(png));
    const Bytes phoneRgb = EnlargedAstronaut(kPhoneWidth, kPhoneHeight);
    made->phoneJpeg = made->folder.File("phone.jpg");
    WriteOrThrow(made->phoneJpeg,
                 pictures::EncodeJpeg(kPhoneWidth, kPhoneHeight, 3, phoneRgb.data(), 90, false));
    made->claimingJpeg = made->folder.File("claiming.jpg");
    WriteOrThrow(made->claimingJpeg, ClaimingJpeg(32768, 32768));
    return made;
  }();
  return *files;
}

// libjpeg-turbo straight to RGBA, rows into one buffer: the least a JPEG background costs.
void PlainJpegDecode(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  jpeg_decompress_struct decompressor;
  jpeg_error_mgr errors;
  decompressor.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&decompressor);
  jpeg_stdio_src(&decompressor, file);
  jpeg_read_header(&decompressor, TRUE);
  // An extension of libjpeg-turbo that writes four bytes per pixel directly, so no conversion of
  // its own adds to the baseline. It has to follow the header, which sets a default.
  decompressor.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&decompressor);
  const size_t stride = size_t{decompressor.output_width} * 4;
  // malloc rather than a vector, which would first clear the 48,000,000 bytes of a 4000 x 3000
  // picture and add that to the time.
  auto* pixels = static_cast<uint8_t*>(malloc(stride * decompressor.output_height));
  while (decompressor.output_scanline < decompressor.output_height) {
    JSAMPROW row = pixels + decompressor.output_scanline * stride;
    jpeg_read_scanlines(&decompressor, &row, 1);
  }
  jpeg_finish_decompress(&decompressor);
  jpeg_destroy_decompress(&decompressor);
  // Uses one byte of the second row, so that the compiler has to keep the result.
  benchmark::DoNotOptimize(pixels[stride]);
  free(pixels);
  fclose(file);
}

// libpng's high-level read with expansion, into its own rows.
void PlainPngDecode(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in libpng comes back here with a value other than 0, skips the block and reaches the
  // same clean-up as a good decode.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_EXPAND, nullptr);
    benchmark::DoNotOptimize(png_get_rows(png, info)[0][0]);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
}

// Times UpdateBackground from the path to the finished background. The module is set up once,
// outside the timed loop.
void Prepare(benchmark::State& state, const std::string& path) {
  processing::ProcessModule module;
  module.effectsHandle = effects::testing::RecordingEffects::kDefaultHandle;
  module.frameWidth = 1280;
  module.frameHeight = 720;
  for (auto _ : state) {
    if (module.UpdateBackground(path) != 0) state.SkipWithError("preparation failed");
    // Resetting the recording effects belongs to the bench and not to the preparation, so the
    // clock stands still meanwhile.
    state.PauseTiming();
    effects::testing::RecordingEffects::Instance().Reset();
    state.ResumeTiming();
  }
}

// The worker's decoder alone, to tell decoding from the preparation after it.
void Decode(benchmark::State& state, const std::string& path, bool png,
            int64_t maxPixels = background::kMaxPicturePixels) {
  for (auto _ : state) {
    FILE* file = fopen(path.c_str(), "rb");
    // Starts out zeroed, so the free() below gets a null pointer, which it accepts, if the decoder
    // fails without setting `pixels`. After a good decode the buffer belongs to this loop. Opening
    // and closing the file are timed here as they are in the plain decoders, which keeps the
    // figures comparable.
    background::DecodedPicture picture{};
    if ((png ? background::DecodePng(&picture, file, maxPixels)
             : background::DecodeJpeg(&picture, file, maxPixels)) != 0) {
      state.SkipWithError("decode failed");
    }
    free(picture.pixels);
    fclose(file);
  }
}

void BM_DecodeJpeg(benchmark::State& state) { Decode(state, PictureFiles().jpeg, false); }
void BM_DecodePng(benchmark::State& state) { Decode(state, PictureFiles().png, true); }

void BM_PlainJpegDecode(benchmark::State& state) {
  // The call inside the timed loop only returns a reference, as main has already made the files.
  for (auto _ : state) PlainJpegDecode(PictureFiles().jpeg);
}
void BM_PrepareJpegBackground(benchmark::State& state) { Prepare(state, PictureFiles().jpeg); }
void BM_PlainPngDecode(benchmark::State& state) {
  for (auto _ : state) PlainPngDecode(PictureFiles().png);
}
void BM_PreparePngBackground(benchmark::State& state) { Prepare(state, PictureFiles().png); }

// The phone photograph at the scale the limit chooses (1/2), and whole, with a limit raised
// to its size.
void BM_DecodePhoneJpegReduced(benchmark::State& state) {
  Decode(state, PictureFiles().phoneJpeg, false);
}
void BM_DecodePhoneJpegWhole(benchmark::State& state) {
  // The limit is exactly the picture's 48,000,000 pixels, multiplied in 64 bits.
  Decode(state, PictureFiles().phoneJpeg, false, int64_t{kPhoneWidth} * kPhoneHeight);
}
void BM_PreparePhoneJpegBackground(benchmark::State& state) {
  Prepare(state, PictureFiles().phoneJpeg);
}
// The most a small file can cost: a header that claims the largest source, at 1/8.
void BM_DecodeJpegClaimingTheLargestSource(benchmark::State& state) {
  // The claimed 32768 x 32768 is 2^30 pixels; 1/8 in each direction leaves 4096 x 4096, or
  // 16,777,216.
  Decode(state, PictureFiles().claimingJpeg, false);
}

// Each benchmark runs for at least a second, to steady the figures. MinTime also adds a suffix to
// the reported name, which RatioReporter cuts off. The unit is the same throughout because the
// stored times are printed as milliseconds.
BENCHMARK(BM_PlainJpegDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PrepareJpegBackground)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainPngDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PreparePngBackground)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePhoneJpegWhole)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodePhoneJpegReduced)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PreparePhoneJpegBackground)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DecodeJpegClaimingTheLargestSource)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual table first, then stores the time per iteration under the name up to the
  // first slash: "BM_DecodeJpeg/min_time:1.000" becomes "BM_DecodeJpeg". A name without a slash is
  // kept whole, and a later run under the same name replaces the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      times[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Makes the files before any clock runs; otherwise the first benchmark would pay for enlarging
  // and encoding them.
  PictureFiles();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Builds the names from the kind, such as BM_PlainJpegDecode, so renaming a benchmark means
  // changing these strings too. A filter on the command line can leave benchmarks out: without
  // either half of the ratio the line is skipped, and without the decoder's own time it shows 0.0.
  // A preparation of 48 ms beside a plain decode of 40 ms prints 1.200, within the goal.
  for (const char* kind : {"Jpeg", "Png"}) {
    const auto plain = reporter.times.find(std::string("BM_Plain") + kind + "Decode");
    const auto prepare = reporter.times.find(std::string("BM_Prepare") + kind + "Background");
    if (plain == reporter.times.end() || prepare == reporter.times.end()) continue;
    const auto decode = reporter.times.find(std::string("BM_Decode") + kind);
    printf(
        "%s 4000x3000 for 1280x720: prepare %.1f ms, plain decode %.1f ms, ratio %.3f "
        "(goal at most 1.25); the worker's decoder alone %.1f ms\n",
        kind, prepare->second, plain->second, prepare->second / plain->second,
        decode != reporter.times.end() ? decode->second : 0.0);
  }
  const auto whole = reporter.times.find("BM_DecodePhoneJpegWhole");
  const auto reduced = reporter.times.find("BM_DecodePhoneJpegReduced");
  // The ratio needs both decodes; the preparation time is extra and shows 0.0 if it was not run.
  if (whole != reporter.times.end() && reduced != reporter.times.end()) {
    const auto prepare = reporter.times.find("BM_PreparePhoneJpegBackground");
    printf(
        "Jpeg 8000x6000: decode at 1/2 %.1f ms, whole %.1f ms, ratio %.3f (goal at most 0.5); "
        "prepared for 1280x720 in %.1f ms\n",
        reduced->second, whole->second, reduced->second / whole->second,
        prepare != reporter.times.end() ? prepare->second : 0.0);
  }
  const auto claiming = reporter.times.find("BM_DecodeJpegClaimingTheLargestSource");
  // Set against the whole phone decode, so the cost of a small file reads as a share of that of a
  // real large picture.
  if (claiming != reporter.times.end() && whole != reporter.times.end()) {
    printf("Jpeg claiming 32768x32768 in %zu bytes: %.1f ms, %.3f of the whole phone decode\n",
           static_cast<size_t>(ReadWholeFileBytes(PictureFiles().claimingJpeg).size()),
           claiming->second, claiming->second / whole->second);
  }
  benchmark::Shutdown();
  return 0;
}
