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

namespace {

using bench::Clock;
using bench::Figures;
using bench::FrameStreams;
using bench::Microseconds;
using bench::Percentile;
using bench::VideoFile;

std::map<int32_t, Figures> figures;  // by width

void ReadWriteOnly(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  VideoFile video(width, height);
  FrameStreams streams(video);
  std::vector<uint8_t> frame(exchange::I420FrameBytes(width, height));
  std::vector<double> times;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (!streams.Read(frame.data()) || !streams.Write(frame.data())) {
      state.SkipWithError("Y4M I/O failed");
      break;
    }
    times.push_back(Microseconds(Clock::now() - start));
  }
  figures[width].ioMedian = Percentile(times, 0.5);
  state.counters["median_us"] = figures[width].ioMedian;
  state.SetItemsProcessed(state.iterations());
}

void CopyOnce(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> from(exchange::I420FrameBytes(width, height), 1);
  std::vector<uint8_t> to(from.size());
  std::vector<double> times;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    times.push_back(Microseconds(Clock::now() - start));
  }
  figures[width].memcpyMedian = Percentile(times, 0.5);
  state.counters["median_us"] = figures[width].memcpyMedian;
  state.SetItemsProcessed(state.iterations());
}

// One frame at a time: read into a slot, hand it over, wait for it, write it out.
void ThroughWorker(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  bench::BenchWorker session;
  std::string error;
  if (!session.Start(BENCH_WORKER, width, height, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  VideoFile video(width, height);
  FrameStreams streams(video);
  // The I/O baseline again, frame by frame between the frames through the worker, so that
  // both see the same machine at the same moment.
  FrameStreams baselineStreams(video);
  std::vector<uint8_t> baselineFrame(exchange::I420FrameBytes(width, height));
  std::vector<double> through, roundTrips, baseline;
  for (auto _ : state) {
    Clock::time_point baselineStart = Clock::now();
    if (!baselineStreams.Read(baselineFrame.data()) ||
        !baselineStreams.Write(baselineFrame.data())) {
      state.SkipWithError("Y4M I/O failed");
      break;
    }
    baseline.push_back(Microseconds(Clock::now() - baselineStart));
    Clock::duration frame, roundTrip;
    if (!session.Frame(&streams, &frame, &roundTrip, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    roundTrips.push_back(Microseconds(roundTrip));
    through.push_back(Microseconds(frame));
  }
  session.Finish();

  Figures& f = figures[width];
  f.throughMedian = Percentile(through, 0.5);
  f.interleavedIoMedian = Percentile(baseline, 0.5);
  f.roundTripMedian = Percentile(roundTrips, 0.5);
  f.roundTripP99 = Percentile(roundTrips, 0.99);
  f.fps = f.throughMedian > 0 ? 1e6 / f.throughMedian : 0;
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
BENCHMARK(ThroughWorker)->Apply(Sizes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::PrintFigures(BENCH_WORKER_NAME, figures);
  return 0;
}
