// Effects library speed on one thread: frames per second of each effect alone and of all of
// them together at 1280x720 and 1920x1080, against the inference alone measured in the same
// run; the share of the frame time spent outside inference; heap allocations per frame. And
// the frame brought to the model's size, against the general and reference paths; the blurred
// background's passes against their references, and the blur stage reusing its blurred
// background on every second frame against making it on each.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effects/blur_stage.h"
#include "effects/engine.h"
#include "effects/i420.h"
#include "effects/planes/blur_planes.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"
#include "testing/allocation_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::testing::Frame;

// The astronaut portrait stretched to the frame size, or the made-up scene without it.
Frame MakeFrame(int width, int height) {
  return effects::testing::PictureOrScene(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                          width, height);
}

// Milliseconds of one inference of the model the engine picks for the size, measured now.
double InferenceMilliseconds(int width, int height) {
  static std::map<std::pair<int, int>, double> measured;
  auto known = measured.find({width, height});
  if (known != measured.end()) return known->second;
  std::string error;
  auto segmenter =
      effects::segmentation::Segmenter::Load(effects::segmentation::ModelDirectory() + "/" +
                                                 effects::segmentation::ModelFileFor(width, height),
                                             1, &error);
  if (!segmenter) return 0.0;
  std::fill(segmenter->input(),
            segmenter->input() + segmenter->input_width() * segmenter->input_height() * 3, 0.5f);
  for (int i = 0; i < 5; ++i) segmenter->Run();
  // The fastest of several batches, as the frame times are read: the machine may be shared.
  const int batches = 5;
  const int runs = 20;
  double ms = 0.0;
  for (int batch = 0; batch < batches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) segmenter->Run();
    const double batchMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    ms = batch == 0 ? batchMs : std::min(ms, batchMs);
  }
  measured[{width, height}] = ms;
  return ms;
}

// kAll: blur, face beauty and low light (a background picture would take the blur's place).
enum Effect { kBlur, kReplace, kFaceBeauty, kLowLight, kAll, kNone };
const char* const kEffectNames[] = {"blur",      "replace",         "face_beauty",
                                    "low_light", "blur+beauty+wle", "none"};

void BM_Inference(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::string error;
  auto segmenter =
      effects::segmentation::Segmenter::Load(effects::segmentation::ModelDirectory() + "/" +
                                                 effects::segmentation::ModelFileFor(width, height),
                                             1, &error);
  if (!segmenter) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::fill(segmenter->input(),
            segmenter->input() + segmenter->input_width() * segmenter->input_height() * 3, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(segmenter->Run());
  state.SetItemsProcessed(state.iterations());
}

void BM_Effect(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Effect effect = static_cast<Effect>(state.range(2));
  state.SetLabel(kEffectNames[effect]);
  effects::EngineSettings settings = effects::EngineSettings::FromEnvironment();
  settings.threads = 1;
  std::string error;
  auto engine = effects::Engine::Create(width, height, settings, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  Frame picture = effects::testing::MakeGradient(width, height);
  EffectImage pictureImage = picture.image();
  const bool blur = effect == kBlur || effect == kReplace || effect == kAll;
  engine->SetBlur(blur);
  if (effect == kReplace) engine->SetBackground(&pictureImage);
  if (effect == kFaceBeauty || effect == kAll) engine->SetFaceBeauty(true, {60, 40, 30});
  if (effect == kLowLight || effect == kAll) engine->SetLowLight(true, 6);
  Frame frame = MakeFrame(width, height);
  EffectImage image = frame.image();
  for (int i = 0; i < 3; ++i) engine->Run(&image);

  const long allocationsBefore = test_support::AllocationCount();
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(engine->Run(&image));
  const double frames = static_cast<double>(state.iterations());
  const double frameMs =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
  state.counters["allocations_per_frame"] =
      (test_support::AllocationCount() - allocationsBefore) / frames;
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  if (effect != kLowLight && effect != kNone) {
    const double inference = InferenceMilliseconds(width, height);
    state.counters["inference_ms"] = inference;
    state.counters["outside_inference_ms"] = frameMs - inference;
    state.counters["outside_inference_share"] = 1.0 - inference / frameMs;
    state.counters["outside_vs_inference"] = (frameMs - inference) / inference;
  }
}

// The blur at 1280x720 with the other selfie model run beside the first in each of its forms
// (0: off, today's frame, the baseline of the others in the same run), on the still portrait.
const char* const kSecondModelNames[] = {
    "off",         "every_run", "on_crop",          "around_person",
    "around_held", "alternate", "one_view_in_four", "where_unsure"};
constexpr effects::SecondModel kSecondModels[] = {effects::SecondModel::kOff,
                                                  effects::SecondModel::kEveryRun,
                                                  effects::SecondModel::kOnCrop,
                                                  effects::SecondModel::kAroundPerson,
                                                  effects::SecondModel::kAroundPersonHeld,
                                                  effects::SecondModel::kAlternate,
                                                  effects::SecondModel::kOneViewInFour,
                                                  effects::SecondModel::kWhereUnsure};

void BM_SecondModel(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  state.SetLabel(kSecondModelNames[form]);
  effects::EngineSettings settings = effects::EngineSettings::FromEnvironment();
  settings.threads = 1;
  settings.secondModel = kSecondModels[form];
  std::string error;
  auto engine = effects::Engine::Create(1280, 720, settings, &error);
  if (!engine) {
    state.SkipWithError(error.c_str());
    return;
  }
  engine->SetBlur(true);
  const Frame still = MakeFrame(1280, 720);
  Frame frame = still;
  for (int i = 0; i < 8; ++i) {
    std::copy(still.pixels.begin(), still.pixels.end(), frame.pixels.begin());
    EffectImage image = frame.image();
    engine->Run(&image);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(still.pixels.begin(), still.pixels.end(), frame.pixels.begin());
    state.ResumeTiming();
    EffectImage image = frame.image();
    benchmark::DoNotOptimize(engine->Run(&image));
  }
}

// The least milliseconds of a call over several batches, as the frame times are read.
template <typename Call>
double LeastMilliseconds(int runs, Call call) {
  double least = 0.0;
  for (int batch = 0; batch < 5; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) call();
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    least = batch == 0 ? ms : std::min(least, ms);
  }
  return least;
}

// The three planes of a frame, or of a region of it (an odd-sized crop of the person), to the
// model's size as the person mask brings them each frame: the fast path timed, and against it
// the general path (what every table took before the 16-bit path) and the reference.
void BM_ResizeToModel(benchmark::State& state) {
  const int frame_width = static_cast<int>(state.range(0));
  const int frameHeight = static_cast<int>(state.range(1));
  const int model_width = static_cast<int>(state.range(2));
  const int modelHeight = static_cast<int>(state.range(3));
  const bool crop = state.range(4) != 0;
  const Frame frame = MakeFrame(frame_width, frameHeight);
  // An odd crop a little off the middle, on even coordinates as the person crop keeps them.
  const int width = crop ? (frame_width * 25 / 32) | 1 : frame_width;
  const int height = crop ? (frameHeight * 25 / 32) | 1 : frameHeight;
  const int left = crop ? ((frame_width - width) / 2) & ~1 : 0;
  const int top = crop ? ((frameHeight - height) / 3) & ~1 : 0;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " to " +
                 std::to_string(model_width) + "x" + std::to_string(modelHeight));
  const int chroma_width = effects::ChromaWidth(width);
  const int chroma_height = effects::ChromaHeight(height);
  const int modelChromaWidth = effects::ChromaWidth(model_width);
  const int modelChromaHeight = effects::ChromaHeight(modelHeight);
  effects::AreaTable columns, rows, chroma_columns, chroma_rows;
  columns.Build(width, model_width);
  rows.Build(height, modelHeight);
  chroma_columns.Build(chroma_width, modelChromaWidth);
  chroma_rows.Build(chroma_height, modelChromaHeight);
  std::vector<uint8_t> model(static_cast<size_t>(model_width) * modelHeight +
                             2 * static_cast<size_t>(modelChromaWidth) * modelChromaHeight);
  std::vector<uint32_t> rowSums(width + 1);
  const uint8_t* y = frame.y() + static_cast<ptrdiff_t>(top) * frame_width + left;
  const ptrdiff_t chroma_offset = static_cast<ptrdiff_t>(top / 2) * frame.chroma_width() + left / 2;
  uint8_t* model_y = model.data();
  uint8_t* model_u = model_y + static_cast<size_t>(model_width) * modelHeight;
  uint8_t* model_v = model_u + static_cast<size_t>(modelChromaWidth) * modelChromaHeight;
  // The three planes through one resize, which is given the source, its stride and size, the
  // model's plane and stride and the two tables.
  auto threePlanes = [&](auto resize) {
    resize(y, frame_width, width, height, model_y, model_width, columns, rows);
    resize(frame.u() + chroma_offset, frame.chroma_width(), chroma_width, chroma_height, model_u,
           modelChromaWidth, chroma_columns, chroma_rows);
    resize(frame.v() + chroma_offset, frame.chroma_width(), chroma_width, chroma_height, model_v,
           modelChromaWidth, chroma_columns, chroma_rows);
  };
  auto fast = [&] {
    threePlanes([&](auto... plane) { effects::ResizePlaneArea(plane..., rowSums.data()); });
  };
  auto general = [&] {
    threePlanes([&](auto... plane) { effects::ResizePlaneAreaSpans(plane..., rowSums.data()); });
  };
  auto reference = [&] {
    threePlanes([](auto... plane) { effects::ResizePlaneArea_C(plane...); });
  };
  for (auto _ : state) {
    fast();
    benchmark::ClobberMemory();
  }
  // The paths in turn, so that a busy moment on the shared machine meets them alike.
  double fastMs = 0.0, generalMs = 0.0;
  for (int round = 0; round < 3; ++round) {
    const double f = LeastMilliseconds(50, fast);
    const double g = LeastMilliseconds(50, general);
    fastMs = round == 0 ? f : std::min(fastMs, f);
    generalMs = round == 0 ? g : std::min(generalMs, g);
  }
  const double referenceMs = LeastMilliseconds(5, reference);
  state.counters["fast_us"] = fastMs * 1e3;
  state.counters["general_us"] = generalMs * 1e3;
  state.counters["general_vs_fast"] = generalMs / fastMs;
  state.counters["reference_vs_fast"] = referenceMs / fastMs;
}

// The person of the made-up scene as a mask: 255 inside, a ramp of a few pixels at the edge.
std::vector<uint8_t> MakeMask(int width, int height) {
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double outside = effects::testing::OutsideDistance(x, y, width, height);
      mask[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(std::clamp(128.0 - 32.0 * outside, 0.0, 255.0));
    }
  }
  return mask;
}

// The blurred background's grid at the default strength: the weighing pass over the frame and
// the box blur of the grid, each against its reference; and the whole blur stage on a still
// picture, reusing the blurred background on every second frame against making it on each.
void BM_BlurredBackground(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  Frame frame = MakeFrame(width, height);
  const std::vector<uint8_t> mask = MakeMask(width, height);
  std::vector<uint8_t> chromaMask(static_cast<size_t>(frame.chroma_width()) *
                                  frame.chroma_height());
  for (int y = 0; y < frame.chroma_height(); ++y) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      chromaMask[static_cast<size_t>(y) * frame.chroma_width() + x] =
          mask[static_cast<size_t>(2 * y) * width + 2 * x];
    }
  }
  // The grid of the stage at the default strength: sigma 60/2000 of the height, halvings that
  // keep it at least 2.5 cells.
  const float sigma = height * effects::kDefaultBlurStrength / effects::kBlurStrengthPerSigma;
  int levels = 1;
  while (levels < 4 && sigma / static_cast<float>(2 << levels) >= 2.5f) ++levels;
  const int halvings = levels - 1;
  const int group = 1 << halvings;
  effects::WeightedSumGrid sums;
  sums.Resize((frame.chroma_width() + group - 1) / group,
              (frame.chroma_height() + group - 1) / group);
  effects::WeightedGrid grid;
  grid.Resize(sums.width(), sums.height());
  effects::WeightScratch weightScratch;
  int radii[3];
  effects::GaussianBoxRadii(sigma / static_cast<float>(1 << levels), radii);
  effects::BoxBlurScratch blurScratch;
  blurScratch.Resize(grid.width(), grid.height());
  auto weigh = [&] {
    effects::WeightBackgroundGridI420(frame.y(), width, frame.u(), frame.chroma_width(), frame.v(),
                                      frame.chroma_width(), mask.data(), width, width, height,
                                      halvings, sums.planes(), &weightScratch);
  };
  auto weighReference = [&] {
    effects::WeightBackgroundGridI420_C(frame.y(), width, frame.u(), frame.chroma_width(),
                                        frame.v(), frame.chroma_width(), mask.data(), width, width,
                                        height, halvings, sums.planes());
  };
  auto blur = [&] {
    effects::WeightedSumsToPlanes(sums.planes(), sums.width(), sums.height(), grid.planes());
    effects::BoxBlurWeightedPlanes(grid.planes(), grid.width(), grid.height(), radii, &blurScratch);
  };
  auto blurReference = [&] {
    effects::WeightedSumsToPlanes(sums.planes(), sums.width(), sums.height(), grid.planes());
    effects::BoxBlurWeightedPlanes_C(grid.planes(), grid.width(), grid.height(), radii);
  };
  Frame work = frame;
  const effects::I420Planes planes = effects::PlanesOfBlock(work.pixels.data(), width, height);
  effects::BackgroundBlur reusing, everyFrame;
  reusing.Configure(width, height, effects::kDefaultBlurStrength);
  everyFrame.Configure(width, height, effects::kDefaultBlurStrength);
  everyFrame.SetRefreshInterval(1);
  // The frame is blurred in place each time; the picture stays about the same.
  auto stage = [&](effects::BackgroundBlur* blurStage) {
    blurStage->Apply(planes, mask.data(), chromaMask.data(), nullptr, nullptr, {true, 0.0f, 0.0f});
  };
  for (auto _ : state) {
    weigh();
    blur();
    benchmark::ClobberMemory();
  }
  double weighMs = 0.0, blurMs = 0.0, reusingMs = 0.0, everyFrameMs = 0.0;
  for (int round = 0; round < 3; ++round) {
    const double w = LeastMilliseconds(20, weigh);
    const double b = LeastMilliseconds(20, blur);
    const double r = LeastMilliseconds(20, [&] { stage(&reusing); });
    const double e = LeastMilliseconds(20, [&] { stage(&everyFrame); });
    weighMs = round == 0 ? w : std::min(weighMs, w);
    blurMs = round == 0 ? b : std::min(blurMs, b);
    reusingMs = round == 0 ? r : std::min(reusingMs, r);
    everyFrameMs = round == 0 ? e : std::min(everyFrameMs, e);
  }
  state.counters["weigh_us"] = weighMs * 1e3;
  state.counters["weigh_reference_vs_fast"] = LeastMilliseconds(3, weighReference) / weighMs;
  state.counters["blur_us"] = blurMs * 1e3;
  state.counters["blur_reference_vs_fast"] = LeastMilliseconds(3, blurReference) / blurMs;
  state.counters["stage_us"] = reusingMs * 1e3;
  state.counters["stage_every_frame_us"] = everyFrameMs * 1e3;
  state.counters["stage_vs_every_frame"] = reusingMs / everyFrameMs;
  int refreshed = 0;
  for (int i = 0; i < 20; ++i) {
    stage(&reusing);
    refreshed += reusing.refreshed();
  }
  state.counters["stage_refreshed_share"] = refreshed / 20.0;
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (const auto& size : {std::make_pair(1280, 720), std::make_pair(1920, 1080)}) {
    benchmark->Args({size.first, size.second});
  }
}

void EffectSizes(benchmark::internal::Benchmark* benchmark) {
  for (const auto& size : {std::make_pair(1280, 720), std::make_pair(1920, 1080)}) {
    for (int effect = kBlur; effect <= kNone; ++effect) {
      benchmark->Args({size.first, size.second, effect});
    }
  }
}

// The machine is shared: with --benchmark_repetitions the least time is the one to read.
double Least(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_ResizeToModel)
    ->ArgNames({"width", "height", "model_width", "model_height", "crop"})
    ->Args({1280, 720, 256, 144, 0})
    ->Args({1920, 1080, 256, 144, 0})
    ->Args({1280, 720, 256, 256, 0})
    ->Args({1280, 720, 256, 144, 1})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Least);
BENCHMARK(BM_BlurredBackground)
    ->Apply(Sizes)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Least);
BENCHMARK(BM_Inference)
    ->Apply(Sizes)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Least);
BENCHMARK(BM_Effect)
    ->Apply(EffectSizes)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Least);
BENCHMARK(BM_SecondModel)
    ->DenseRange(0, 7)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Least);

}  // namespace

BENCHMARK_MAIN();
