// Time per frame of the face-beauty and low-light stages at 1280x720 and 1920x1080 on one
// thread, each against a copy of the same frame measured in the same run, and the fast plane
// functions against their reference paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effects/face_beauty.h"
#include "effects/low_light.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/skin_planes.h"
#include "effects/planes/tone_planes.h"
#include "effects/testing/face_scenes.h"

namespace {

using effects::testing::Frame;
using Clock = std::chrono::steady_clock;

// The astronaut portrait scaled to the frame, with the person mask an ellipse around the
// face, hair and shoulders (the engine's mask covers the whole person).
struct Portrait {
  // I420 picture the stage runs on; the mask below must match its width and height.
  Frame frame;
  // One byte per luma pixel, rows packed at the frame's width: 255 on the person, 0 elsewhere.
  std::vector<uint8_t> mask;
};

// Stretches the photo to the frame and draws the mask in the photo's 512 x 512 coordinates, so
// portrait and ellipse are distorted alike at any aspect ratio. At 1280 wide, column 565 maps back
// to 226, the ellipse's centre.
Portrait MakePortrait(int width, int height) {
  Frame photo;
  if (!effects::testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                       &photo)) {
    // Without the photograph: the synthetic face, which exercises the same paths.
    effects::testing::SyntheticFace face = effects::testing::MakeSyntheticFace(width, height, 1);
    return {face.frame, face.mask};
  }
  Portrait portrait{effects::testing::ScaleFrame(photo, width, height), {}};
  portrait.mask.assign(static_cast<size_t>(width) * height, 0);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      // In the photo's coordinates: centre (226, 200), half-axes 150 x 200.
      const double dx = (x * 512.0 / width - 226.0) / 150.0;
      const double dy = (row * 512.0 / height - 200.0) / 200.0;
      // A hard edge with no values between 0 and 255. At 720 rows the ellipse reaches from row 0
      // to row 562, since 400 photo rows become 562.5.
      if (dx * dx + dy * dy <= 1.0) portrait.mask[static_cast<size_t>(row) * width + x] = 255;
    }
  }
  return portrait;
}

// The machine is shared: the fastest of the repetitions is the figure least disturbed by others.
double Fastest(const std::vector<double>& values) {
  // The iterator is dereferenced unchecked, so the list must hold at least one value.
  return *std::min_element(values.begin(), values.end());
}

// A plane function's runs: its plain C reference (fast=0) and the path the library takes
// (fast=1), the fastest repetition of each counting.
void PlainAndFast(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("fast")
      ->Arg(0)
      ->Arg(1)
      ->ComputeStatistics("min", Fastest)
      ->Unit(benchmark::kMicrosecond);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration restores the frame (timed apart, as the baseline) and runs the stage on it
// (the reported time).
template <typename Stage>
void RunOnFrame(benchmark::State& state, const Frame& source, Stage stage) {
  Frame frame = source;
  double copySeconds = 0.0;
  double stageSeconds = 0.0;
  for (auto _ : state) {
    auto copyStart = Clock::now();
    std::memcpy(frame.pixels.data(), source.pixels.data(), source.pixels.size());
    benchmark::ClobberMemory();
    copySeconds += Seconds(copyStart);
    auto start = Clock::now();
    stage(frame);
    benchmark::ClobberMemory();
    const double seconds = Seconds(start);
    stageSeconds += seconds;
    state.SetIterationTime(seconds);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["stage_ms"] = stageSeconds * 1e3 / iterations;
  state.counters["copy_ms"] = copySeconds * 1e3 / iterations;
  state.counters["stage_per_copy"] = stageSeconds / copySeconds;
}

void BM_FaceBeauty(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool wholeFrame = state.range(2) != 0;
  Portrait portrait = MakePortrait(width, height);
  if (wholeFrame) {
    // Worst case: every pixel is skin inside the person.
    Frame& f = portrait.frame;
    std::memset(f.u(), 110, static_cast<size_t>(f.chroma_width()) * f.chroma_height());
    std::memset(f.v(), 150, static_cast<size_t>(f.chroma_width()) * f.chroma_height());
    std::fill(portrait.mask.begin(), portrait.mask.end(), 255);
  }
  effects::FaceBeauty beauty;
  const effects::FaceBeautyLevels settings{60, 40, 30};
  RunOnFrame(state, portrait.frame, [&](Frame& frame) {
    beauty.Apply(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                 frame.chroma_width(), frame.width, frame.height, portrait.mask.data(), frame.width,
                 settings);
  });
}
BENCHMARK(BM_FaceBeauty)
    ->ArgNames({"width", "height", "all_skin"})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->UseManualTime()
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMillisecond);

void BM_LowLight(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  Portrait portrait = MakePortrait(width, height);
  // Darken the portrait to a low-light scene.
  Frame& f = portrait.frame;
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    // Compresses the distance from 16 to a fifth: 235 becomes 16 + 219 / 5 = 59 and 16 stays.
    // Values under 16 move up towards it, as division truncates to zero: 0 becomes 13.
    f.y()[i] = static_cast<uint8_t>(16 + (f.y()[i] - 16) / 5);
  }
  effects::LowLightEnhancer enhancer;
  // Set before the timed loop, so the change of level is not part of the measurement.
  enhancer.SetLevel(6);
  RunOnFrame(state, f, [&](Frame& frame) {
    enhancer.Apply(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                   frame.chroma_width(), frame.width, frame.height);
  });
}
BENCHMARK(BM_LowLight)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->UseManualTime()
    ->ComputeStatistics("min", Fastest)
    ->Unit(benchmark::kMillisecond);

// --- Plane functions, reference (arg 0) against fast (arg 1), on 1920x1080 planes ----------

constexpr int kWidth = 1920;
// Both sizes are even, so the halved planes below are exactly 960 x 540 with no odd column or row.
constexpr int kHeight = 1080;

// Takes the low byte of each draw. The seed is fixed, so the reference and the fast run start from
// identical bytes and their times can be compared.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

void BM_SkinLumaPlane(benchmark::State& state) {
  std::vector<uint8_t> luma = RandomBytes(static_cast<size_t>(kWidth) * kHeight, 1);
  const size_t coefficients = static_cast<size_t>(kWidth) * (kHeight / 2);
  std::vector<uint16_t> gain(coefficients, 48000), offset(coefficients, 40 * 256),
      lift(coefficients, 3000);
  auto run = state.range(0) ? effects::SkinLumaPlane : effects::SkinLumaPlane_C;
  for (auto _ : state) {
    run(luma.data(), kWidth, gain.data(), offset.data(), lift.data(), kWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SkinLumaPlane)->Apply(PlainAndFast);

void BM_SkinChromaPlane(benchmark::State& state) {
  const int width = kWidth / 2, height = kHeight / 2;
  std::vector<uint8_t> u = RandomBytes(static_cast<size_t>(width) * height, 6);
  std::vector<uint8_t> v = RandomBytes(u.size(), 7);
  std::vector<uint8_t> weight = RandomBytes(u.size(), 8);
  auto run = state.range(0) ? effects::SkinChromaPlane : effects::SkinChromaPlane_C;
  for (auto _ : state) {
    run(u.data(), width, v.data(), width, weight.data(), width, width, height, 48, 128);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SkinChromaPlane)->Apply(PlainAndFast);

void BM_BoxSumPlane(benchmark::State& state) {
  // The face filter's grid at 1080p, radius 4.
  const int width = kWidth / 4, height = kHeight / 4;
  std::vector<int32_t> src(static_cast<size_t>(width) * height, 77), dst(src.size());
  auto run = state.range(0) ? effects::BoxSumPlane : effects::BoxSumPlane_C;
  for (auto _ : state) {
    run(src.data(), width, dst.data(), width, width, height, 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BoxSumPlane)->Apply(PlainAndFast);

void BM_ApplyLumaLutPlane(benchmark::State& state) {
  std::vector<uint8_t> luma = RandomBytes(static_cast<size_t>(kWidth) * kHeight, 2);
  uint8_t lut[256];
  uint16_t gain[256];
  effects::BuildLowLightCurve(0.5f, lut, gain);
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(i);  // keeps the data stable
  std::vector<uint16_t> pairLut(65536);
  effects::BuildPairLut(lut, pairLut.data());
  const bool fast = state.range(0) != 0;
  for (auto _ : state) {
    if (fast) {
      effects::ApplyLumaPairLutPlane(luma.data(), kWidth, kWidth, kHeight, pairLut.data());
    } else {
      effects::ApplyLumaPairLutPlane_C(luma.data(), kWidth, kWidth, kHeight, lut);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyLumaLutPlane)->Apply(PlainAndFast);

void BM_ScaleChromaByLumaPlane(benchmark::State& state) {
  std::vector<uint8_t> luma = RandomBytes(static_cast<size_t>(kWidth) * kHeight, 3);
  std::vector<uint8_t> u = RandomBytes(static_cast<size_t>(kWidth / 2) * (kHeight / 2), 4);
  std::vector<uint8_t> v = RandomBytes(u.size(), 5);
  uint16_t gain[256];
  for (auto& g : gain) g = 256;
  auto run = state.range(0) ? effects::ScaleChromaByLumaPlane : effects::ScaleChromaByLumaPlane_C;
  for (auto _ : state) {
    run(luma.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, kWidth, kHeight, gain);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScaleChromaByLumaPlane)->Apply(PlainAndFast);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
