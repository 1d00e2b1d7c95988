// Selfie segmentation speed: one inference of each model with 1 and 2 threads, the whole mask
// step from a 1280x720 I420 frame, model load and runtime set-up, and heap allocations per
// inference; and the body model's mask against the square selfie model. Each figure comes with
// a baseline measured in the same run.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effects/i420.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/face_scenes.h"
#include "testing/allocation_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::segmentation::Segmenter;

// Joins with a plain slash, so `file` is a bare file name inside the model directory.
std::string ModelPath(const char* file) {
  return effects::segmentation::ModelDirectory() + "/" + file;
}

// On failure this prints the loader's message to stderr and returns null, so test the result
// before using the model.
std::unique_ptr<Segmenter> LoadModel(const char* file, int threads) {
  std::string error;
  auto segmenter = Segmenter::Load(ModelPath(file), threads, &error);
  if (!segmenter) fprintf(stderr, "%s\n", error.c_str());
  return segmenter;
}

// The double representation keeps fractions: 1500 microseconds become 1.5.
double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// gives the upper of the two middle values: for four samples, index 2, the third smallest. No
// samples give 0, which the ratio counters check for before dividing.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs `step` under the benchmark loop and reports the median of its iterations in ms.
template <typename Step>
double MedianOfIterations(benchmark::State& state, Step step) {
  std::vector<double> times;
  // Reserved ahead so that up to 100000 samples are stored without the vector growing inside the
  // benchmark loop.
  times.reserve(100000);
  for (auto _ : state) {
    const auto start = Clock::now();
    step();
    // The clock is read before the sample is stored, so the cost of storing it stays out of the
    // sample.
    times.push_back(Milliseconds(Clock::now() - start));
  }
  const double median = Median(times);
  state.counters["median_ms"] = median;
  return median;
}

// Baseline: filling the model's input with memcpy from another buffer, median in ms.
double CopyBaselineMs(float* to, size_t floats) {
  std::vector<float> from(floats, 0.5f);
  std::vector<double> times;
  // 2200 copies, of which the first 200 are dropped, leave 2000 samples for the median.
  for (int i = 0; i < 2200; ++i) {
    const auto start = Clock::now();
    memcpy(to, from.data(), floats * sizeof(float));
    // The result is never read here, so these two calls keep the compiler from dropping the copy.
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
    if (i >= 200) times.push_back(Milliseconds(Clock::now() - start));  // after warm-up
  }
  return Median(times);
}

// Index 0 picks the square model and any other value the landscape one, matching the benchmark
// argument named "landscape".
const char* ModelFile(int index) {
  return index == 0 ? effects::segmentation::kSquareModelFile
                    : effects::segmentation::kLandscapeModelFile;
}

void BM_Inference(benchmark::State& state) {
  auto segmenter =
      LoadModel(ModelFile(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
  if (!segmenter) return state.SkipWithError("model does not load");
  const size_t floats =
      static_cast<size_t>(segmenter->input_width() * segmenter->input_height() * 3);
  std::fill(segmenter->input(), segmenter->input() + floats, 0.5f);
  for (int i = 0; i < 5; ++i) segmenter->Run();  // warm-up

  const long allocationsBefore = test_support::AllocationCount();
  constexpr int kCountedRuns = 20;
  for (int i = 0; i < kCountedRuns; ++i) segmenter->Run();
  state.counters["allocations_per_run"] =
      static_cast<double>(test_support::AllocationCount() - allocationsBefore) / kCountedRuns;

  const double median = MedianOfIterations(state, [&] { segmenter->Run(); });
  const double baseline = CopyBaselineMs(segmenter->input(), floats);
  state.counters["memcpy_input_ms"] = baseline;
  state.counters["x_memcpy"] = baseline > 0 ? median / baseline : 0;
}
BENCHMARK(BM_Inference)
    ->ArgNames({"landscape", "threads"})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({0, 1})
    ->Args({0, 2})
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// The body model's mask alone (its landmark branches are not built) on one thread, with the
// square selfie model as the baseline: runs of each interleaved, medians of each.
void BM_BodyInference(benchmark::State& state) {
  std::string error;
  auto body = Segmenter::Load(ModelPath(effects::segmentation::kBodyModelFile), 1, &error,
                              effects::segmentation::ModelKind::kBody);
  if (!body) return state.SkipWithError(error.c_str());
  auto selfie = LoadModel(effects::segmentation::kSquareModelFile, 1);
  if (!selfie) return state.SkipWithError("model does not load");
  for (Segmenter* model : {body.get(), selfie.get()}) {
    std::fill(model->input(), model->input() + model->input_width() * model->input_height() * 3,
              0.5f);
    for (int i = 0; i < 3; ++i) model->Run();  // warm-up
  }
  std::vector<double> bodyTimes, selfieTimes;
  for (auto _ : state) {
    auto start = Clock::now();
    body->Run();
    bodyTimes.push_back(Milliseconds(Clock::now() - start));
    start = Clock::now();
    selfie->Run();
    selfieTimes.push_back(Milliseconds(Clock::now() - start));
  }
  const double median = Median(bodyTimes), baseline = Median(selfieTimes);
  state.counters["median_ms"] = median;
  state.counters["selfie_square_ms"] = baseline;
  state.counters["x_selfie_square"] = baseline > 0 ? median / baseline : 0;
}
BENCHMARK(BM_BodyInference)->MinTime(1.0)->Unit(benchmark::kMillisecond);

using effects::testing::Frame;

// A real 1280x720 I420 frame: astronaut.png scaled to the frame.
bool MakeFrame(Frame* frame) {
  // If the picture does not load, `*frame` is left untouched and the result is false.
  Frame photo;
  if (!effects::testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                       &photo)) {
    return false;
  }
  *frame = effects::testing::ScaleFrame(photo, 1280, 720);
  return true;
}

// Frame to model input (libyuv scale and conversion, then floats), inference, and the mask as
// an 8-bit plane at the model's size.
void BM_MaskStep1280x720(benchmark::State& state) {
  auto segmenter = LoadModel(ModelFile(static_cast<int>(state.range(0))), 1);
  Frame frame;
  if (!segmenter || !MakeFrame(&frame)) return state.SkipWithError("model or picture missing");
  const int w = segmenter->input_width(), h = segmenter->input_height();
  const int cw = effects::ChromaWidth(w), ch = effects::ChromaHeight(h);
  std::vector<uint8_t> small_y(static_cast<size_t>(w * h)), small_u(static_cast<size_t>(cw * ch)),
      small_v(static_cast<size_t>(cw * ch)), rgb(static_cast<size_t>(w * h * 3)),
      mask(static_cast<size_t>(w * h));
  auto step = [&] {
    libyuv::I420Scale(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                      frame.chroma_width(), frame.width, frame.height, small_y.data(), w,
                      small_u.data(), cw, small_v.data(), cw, w, h, libyuv::kFilterBilinear);
    libyuv::I420ToRAW(small_y.data(), w, small_u.data(), cw, small_v.data(), cw, rgb.data(), w * 3,
                      w, h);
    float* input = segmenter->input();
    for (size_t i = 0; i < rgb.size(); ++i) input[i] = rgb[i] * (1.0f / 255.0f);
    segmenter->Run();
    const float* output = segmenter->output();
    for (size_t i = 0; i < mask.size(); ++i)
      mask[i] = static_cast<uint8_t>(output[i] * 255.0f + 0.5f);
    benchmark::DoNotOptimize(mask.data());
  };
  for (int i = 0; i < 5; ++i) step();
  const long allocationsBefore = test_support::AllocationCount();
  for (int i = 0; i < 20; ++i) step();
  state.counters["allocations_per_step"] =
      static_cast<double>(test_support::AllocationCount() - allocationsBefore) / 20;
  const double median = MedianOfIterations(state, step);
  // Baseline: the inference alone, in the same run.
  std::vector<double> inference;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    segmenter->Run();
    inference.push_back(Milliseconds(Clock::now() - start));
  }
  const double inferenceMedian = Median(inference);
  state.counters["inference_ms"] = inferenceMedian;
  state.counters["x_inference"] = inferenceMedian > 0 ? median / inferenceMedian : 0;
}
BENCHMARK(BM_MaskStep1280x720)
    ->ArgNames({"landscape"})
    ->Arg(1)
    ->Arg(0)
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// Reading, verifying, converting the weights, building the subgraph and runtime.
void BM_LoadAndSetup(benchmark::State& state) {
  const char* file = ModelFile(static_cast<int>(state.range(0)));
  // The model is destroyed when the lambda returns, so tear-down is part of the measured time.
  const double median = MedianOfIterations(state, [&] {
    auto segmenter = LoadModel(file, 1);
    benchmark::DoNotOptimize(segmenter.get());
  });
  // Baseline: reading the file alone.
  std::vector<double> reads;
  // Allocated once, so the timed part covers building the path, opening, reading and closing.
  std::vector<uint8_t> bytes(1 << 20);
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    FILE* f = fopen(ModelPath(file).c_str(), "rb");
    // If the first open fails there are no samples, so the median is 0 and the ratio is reported
    // as 0.
    if (f == nullptr) break;
    benchmark::DoNotOptimize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    reads.push_back(Milliseconds(Clock::now() - start));
  }
  const double read = Median(reads);
  state.counters["file_read_ms"] = read;
  state.counters["x_file_read"] = read > 0 ? median / read : 0;
}
BENCHMARK(BM_LoadAndSetup)->ArgNames({"landscape"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
