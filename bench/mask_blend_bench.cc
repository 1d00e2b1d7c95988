// The frame-size mask and its blends on one thread, in turn in the same process: the mask
// expanded, halved to chroma resolution and blended, the blends reading the mask throughout
// (untold), against the expansion telling them the chunks that are 0 or 255 throughout
// (told). The blur and the replacement, at 1280x720 and 1920x1080, on the astronaut portrait
// and the engine's own mask of it; medians of alternating runs and their ratio, so that the
// machine's load falls on both alike.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "effects/blur_stage.h"
#include "effects/engine.h"
#include "effects/i420.h"
#include "effects/library.h"
#include "effects/planes/blend.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/resample.h"
#include "effects/replacement_stage.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::testing::Frame;

// Both frame sizes are whole-picture multiples of this one, 5 times for 1280x720 and 7.5 times for
// 1920x1080, so the mask is scaled alike on both axes.
constexpr int kModelWidth = 256;
constexpr int kModelHeight = 144;

Frame MakeFrame(int width, int height) {
  return effects::testing::PictureOrScene(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                          width, height);
}

// The planes point into the frame's own pixels, so they last only as long as that storage stays in
// place.
effects::I420Planes PlanesOf(Frame& frame) {
  return effects::PlanesOfBlock(frame.pixels.data(), frame.width, frame.height);
}

// Needs at least one value. For an even count it takes the upper of the two middle values: of 300,
// the one at index 150 after sorting.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Case {
  int width;
  int height;
  bool replace;
};

// Everything up to the lambda is prepared once and untimed, so that the untold and told runs start
// from the same coefficients, tables and picture and differ only in the chunk kinds.
void Measure(const Case& c) {
  // The engine's mask of the portrait, brought to the model's size as its probabilities, and
  // the guided filter's lines from them: what the expansion starts from on every frame.
  Frame frame = MakeFrame(c.width, c.height);
  // The blur strength from these settings is used again for the blur below; the thread count is
  // overridden so that the engine works on one thread as well.
  effects::EngineSettings settings = effects::EngineSettings::FromEnvironment();
  settings.threads = 1;
  std::string error;
  auto engine = effects::Engine::Create(c.width, c.height, settings, &error);
  if (!engine) {
    std::printf("%dx%d: %s\n", c.width, c.height, error.c_str());
    return;
  }
  engine->SetBlur(true);
  Frame work = frame;
  EffectImage image = work.image();
  for (int i = 0; i < 3; ++i) {
    // The engine draws into the image it is given, so each run needs the sharp picture back, or
    // the next mask would be made from a blurred one.
    work = frame;
    engine->Run(&image);
  }
  std::vector<uint8_t> smallMask(kModelWidth * kModelHeight);
  // The box filter averages the pixels under each model cell, 5x5 of them at 1280x720, so cells on
  // the outline get values between 0 and 255 that become fractions below.
  libyuv::ScalePlane(engine->mask(), c.width, c.width, c.height, smallMask.data(), kModelWidth,
                     kModelWidth, kModelHeight, libyuv::kFilterBox);
  std::vector<float> probability(smallMask.size());
  for (size_t i = 0; i < smallMask.size(); ++i) probability[i] = smallMask[i] / 255.0f;
  std::vector<uint8_t> modelLuma(kModelWidth * kModelHeight);
  libyuv::ScalePlane(frame.y(), c.width, c.width, c.height, modelLuma.data(), kModelWidth,
                     kModelWidth, kModelHeight, libyuv::kFilterBox);
  std::vector<float> a(probability.size()), b(probability.size());
  effects::GuidedFilterScratch guided;
  guided.Resize(kModelWidth, kModelHeight);
  effects::GuidedMaskCoefficients(modelLuma.data(), kModelWidth, probability.data(), kModelWidth,
                                  a.data(), kModelWidth, b.data(), kModelWidth, kModelWidth,
                                  kModelHeight, effects::GuidedFilterSettings(), &guided);
  effects::ResampleTable columns, rows;
  columns.Build(kModelWidth, c.width);
  rows.Build(kModelHeight, c.height);
  effects::ExpandScratch expand;
  const int chromaWidth = effects::ChromaWidth(c.width);
  const int chromaHeight = effects::ChromaHeight(c.height);
  std::vector<uint8_t> mask(static_cast<size_t>(c.width) * c.height);
  std::vector<uint8_t> chroma(static_cast<size_t>(chromaWidth) * chromaHeight);
  // One kind per chunk in every row of the mask, and the same at chroma size below.
  std::vector<uint8_t> chunks(static_cast<size_t>(effects::MaskChunksOf(c.width)) * c.height);
  std::vector<uint8_t> chromaChunks(static_cast<size_t>(effects::MaskChunksOf(chromaWidth)) *
                                    chromaHeight);

  effects::BackgroundBlur blur;
  blur.Configure(c.width, c.height, settings.blurStrength);
  effects::BackgroundReplacement replacement;
  Frame picture = effects::testing::MakeGradient(c.width, c.height);
  effects::I420Planes picturePlanes = PlanesOf(picture);
  replacement.SetPicture(&picturePlanes);
  replacement.Configure(c.width, c.height);

  // Made once for all runs, which relies on `work = frame` copying a frame of equal size into the
  // storage already there.
  const effects::I420Planes planes = PlanesOf(work);
  // Returns the microseconds spent on the masks and on the blend. The frame is restored before the
  // clock starts: the expansion reads the luma that the last blend wrote over, so without this
  // each run would work from a different mask.
  auto run = [&](bool told) {
    work = frame;
    const auto start = Clock::now();
    if (told) {
      effects::MaskChunkRows chunkRows;
      chunkRows.kinds = chunks.data();
      chunkRows.frameWidth = c.width;
      effects::ExpandMaskCoefficients(planes.y, planes.strideY, a.data(), b.data(), kModelWidth,
                                      columns, rows, mask.data(), c.width, chunkRows, c.width,
                                      c.height, &expand);
      // Deriving the chroma kinds counts as mask time, so the told variant pays for all it hands
      // to the blends.
      effects::ChromaMaskChunks(chunks.data(), c.width, c.height, chromaChunks.data());
    } else {
      effects::ExpandMaskCoefficients(planes.y, planes.strideY, a.data(), b.data(), kModelWidth,
                                      columns, rows, mask.data(), c.width, c.width, c.height,
                                      &expand);
    }
    effects::DownsampleMask2x2(mask.data(), c.width, c.width, c.height, chroma.data(), chromaWidth);
    const auto masked = Clock::now();
    // Null pointers are what make a blend untold; the masks are passed either way.
    const uint8_t* maskChunks = told ? chunks.data() : nullptr;
    const uint8_t* chromaMaskChunks = told ? chromaChunks.data() : nullptr;
    if (c.replace) {
      replacement.Apply(planes, mask.data(), chroma.data(), maskChunks, chromaMaskChunks);
    } else {
      blur.Apply(planes, mask.data(), chroma.data(), maskChunks, chromaMaskChunks);
    }
    const auto end = Clock::now();
    return std::make_pair(std::chrono::duration<double, std::micro>(masked - start).count(),
                          std::chrono::duration<double, std::micro>(end - masked).count());
  };
  // Five unrecorded runs of each variant, to warm the caches and the scratch buffers.
  for (int i = 0; i < 10; ++i) run(i % 2);
  // The `separate` lists hold the untold runs and the `fused` lists the told ones.
  std::vector<double> separate, fused, separateMask, fusedMask, separateBlend, fusedBlend;
  for (int i = 0; i < 300; ++i) {
    const auto one = run(false);
    const auto other = run(true);
    separateMask.push_back(one.first);
    separateBlend.push_back(one.second);
    // The sum is kept per run because medians do not add up: for mask and blend times (1, 9), (2,
    // 1), (9, 2) the medians are 2 and 2, yet the median of the sums 10, 3, 11 is 10.
    separate.push_back(one.first + one.second);
    fusedMask.push_back(other.first);
    fusedBlend.push_back(other.second);
    fused.push_back(other.first + other.second);
  }
  // Both counts describe the last run, a told one, so `mask` and `chunks` belong together. A pixel
  // at 0 or 255 that shares its chunk with in-between values counts here but not among the chunks
  // told.
  std::size_t pure = 0;
  for (uint8_t value : mask) pure += value == 0 || value == 255;
  std::size_t told = 0;
  for (uint8_t kind : chunks) told += kind != effects::kMaskChunkUnknown;
  // The ratios are medians divided by medians, told over untold: 800 us against 1000 us prints
  // 0.800, and below 1 means that telling pays off.
  std::printf(
      "%4dx%-4d %-7s untold %7.1f us  told %7.1f us  told/untold %.3f  (mask 0 or 255: "
      "%.1f%%, chunks told: %.1f%%)\n"
      "          masks %7.1f -> %7.1f us (%.3f), blends %7.1f -> %7.1f us (%.3f)\n",
      c.width, c.height, c.replace ? "replace" : "blur", Median(separate), Median(fused),
      Median(fused) / Median(separate), 100.0 * pure / mask.size(), 100.0 * told / chunks.size(),
      Median(separateMask), Median(fusedMask), Median(fusedMask) / Median(separateMask),
      Median(separateBlend), Median(fusedBlend), Median(fusedBlend) / Median(separateBlend));
}

}  // namespace

int main() {
  // Each case builds its own engine and buffers; one whose engine cannot be created prints the
  // error and the rest still run.
  for (const Case& c : {Case{1280, 720, false}, Case{1920, 1080, false}, Case{1280, 720, true},
                        Case{1920, 1080, true}}) {
    Measure(c);
  }
  return 0;
}
