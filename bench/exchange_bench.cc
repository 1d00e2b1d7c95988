// Frames per second through a worker process over the exchange with every effect off, at
// 640x360, 1280x720 and 1920x1080. Beside it, in the same run: the cost of reading and writing
// the same Y4M frames (the I/O any host pays) and of one memcpy of each frame. The figure
// that counts is what the exchange and the worker add: the median frame through the worker
// (read, hand over, wait, write) minus the median frame of reading and writing alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/exchange_bench_parts.h"
#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"

namespace bench {
namespace {

// Kept outside the benchmarks because main prints the table after they have finished. The library
// may call a benchmark function again with more iterations, and the later call then overwrites the
// earlier figures.
std::map<int32_t, Figures> figures;  // by width

// Times `step` once an iteration, in microseconds; false from it ends the run with `failure`.
// The median, also shown as the counter median_us.
template <typename Step>
double MedianOfEach(benchmark::State& state, const char* failure, Step step) {
  std::vector<double> times;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!step()) {
      state.SkipWithError(failure);
      break;
    }
    times.push_back(Microseconds(Clock::now() - start));
  }
  const double median = Percentile(times, 0.5);
  state.counters["median_us"] = median;
  state.SetItemsProcessed(state.iterations());
  return median;
}

void ReadWriteOnly(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  VideoFile video(width, height);
  FrameStreams streams(video);
  std::vector<uint8_t> frame(exchange::I420FrameBytes(width, height));
  figures[width].ioMedian = MedianOfEach(state, "Y4M I/O failed", [&] {
    return streams.Read(frame.data()) && streams.Write(frame.data());
  });
}

void CopyOnce(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> from(exchange::I420FrameBytes(width, height), 1);
  std::vector<uint8_t> to(from.size());
  figures[width].memcpyMedian = MedianOfEach(state, "", [&] {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    return true;
  });
}

// One frame at a time: read into a slot, hand it over, wait for it, write it out.
void ThroughWorker(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  BenchWorker worker;
  std::string error;
  if (!worker.Start(BENCH_WORKER, width, height, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  VideoFile video(width, height);
  FrameStreams streams(video);
  // The I/O baseline again, frame by frame between the frames through the worker, so that
  // both see the same machine at the same moment.
  FrameStreams baselineStreams(video);
  WorkerSamples samples;
  for (auto _ : state) {
    if (!worker.FrameBesideIo(&baselineStreams, &streams, &samples, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  worker.Finish();

  Figures& f = figures[width];
  samples.Fill(&f);
  state.counters["median_us"] = f.throughMedian;
  state.counters["round_trip_median_us"] = f.roundTripMedian;
  state.counters["round_trip_p99_us"] = f.roundTripP99;
  state.counters["io_median_us"] = f.interleavedIoMedian;
  state.counters["added_us"] = f.throughMedian - f.interleavedIoMedian;
  state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({640, 360})->Args({1280, 720})->Args({1920, 1080});
  benchmark->Unit(benchmark::kMicrosecond)->MinTime(1.0);
}

BENCHMARK(ReadWriteOnly)->Apply(Sizes);
BENCHMARK(CopyOnce)->Apply(Sizes);
// The worker runs in another process, whose work does not show in the CPU time of this one; real
// time therefore decides the iteration count and the rates.
BENCHMARK(ThroughWorker)->Apply(Sizes)->UseRealTime();

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintFigures(BENCH_WORKER_NAME, bench::figures);
  return 0;
}
