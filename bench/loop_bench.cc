// Frames per second through ProcessModule::Run with the in-process scripted exchange and the
// no-op recording effects library, against the same calls made in a bare loop; heap
// allocations per frame in steady state; and one log line against a bare fprintf + fflush.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "effects/testing/recording_effects.h"
#include "exchange/testing/scripted_exchange.h"
#include "log/log_file.h"
#include "log/testing/log_capture.h"
#include "processing/process_module.h"
#include "testing/allocation_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

using exchange::testing::PreparedFrame;

struct LoopRun {
  double seconds;
  uint64_t allocations;
};

// `frames` frames announced up front, the exit delivered with the last one handed back.
LoopRun RunLoop(int64_t frames, PreparedFrame& frame) {
  effects::testing::RecordingEffects::Instance().Reset();
  effects::testing::RecordingEffects::Instance().SetRecordRuns(false);
  auto exchange = std::make_unique<exchange::testing::ScriptedExchange>();
  exchange->SetRecording(false);
  exchange->SetDefaultRetrieval(0, frame.buffer());
  exchange->ExitAfterReturns(static_cast<uint64_t>(frames));
  exchange::testing::ExchangeStatics::Reset(exchange.get());
  auto module = std::make_unique<processing::ProcessModule>();
  module->exchange = exchange.get();
  exchange->SetObserver(module.get());
  for (int64_t i = 0; i < frames; ++i) module->OnBufferPrepared(0);

  const uint64_t allocationsBefore = static_cast<uint64_t>(test_support::AllocationCount());
  const Clock::time_point start = Clock::now();
  module->Run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, static_cast<uint64_t>(test_support::AllocationCount()) - allocationsBefore};
}

// The same library and exchange calls per frame with no loop around them.
double RunBare(int64_t frames, PreparedFrame& frame) {
  effects::testing::RecordingEffects::Instance().Reset();
  effects::testing::RecordingEffects::Instance().SetRecordRuns(false);
  exchange::testing::ScriptedExchange exchange;
  exchange.SetRecording(false);
  exchange.SetDefaultRetrieval(0, frame.buffer());
  SharedBufferExchangeApi* api = &exchange;
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < frames; ++i) {
    PreparedBufferRef ref{};
    api->RetrievePreparedBuffer(&ref);
    EffectImage image{};
    image.pixels = PreparedBufferPixels(ref.buffer);
    image.width = ref.buffer->width;
    image.height = ref.buffer->height;
    image.stride = image.width;
    Img_Bgproc_Run(nullptr, &image);
    api->ReturnProcessedBuffer(&ref);
    api->NotifyState(StateFrameProcessed);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LoopFramesPerSecond(benchmark::State& state) {
  logging::testing::TestLog::Instance();  // the loop's lines go to a temporary directory
  const int64_t frames = state.range(0);
  PreparedFrame frame(1280, 720);
  double loopSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    const LoopRun run = RunLoop(frames, frame);
    state.SetIterationTime(run.seconds);
    loopSeconds += run.seconds;
    bareSeconds += RunBare(frames, frame);
  }
  // Steady state: what a long run allocates beyond a short one, per extra frame.
  const int64_t shortFrames = 1000;
  const LoopRun shortRun = RunLoop(shortFrames, frame);
  const LoopRun longRun = RunLoop(frames, frame);
  const double perFrame = static_cast<double>(static_cast<int64_t>(longRun.allocations) -
                                              static_cast<int64_t>(shortRun.allocations)) /
                          static_cast<double>(frames - shortFrames);

  const double iterations = static_cast<double>(state.iterations());
  state.counters["loop_fps"] = static_cast<double>(frames) * iterations / loopSeconds;
  state.counters["bare_fps"] = static_cast<double>(frames) * iterations / bareSeconds;
  state.counters["loop_per_bare_time"] = loopSeconds / bareSeconds;
  state.counters["allocs_per_frame"] = perFrame;
  state.counters["allocs_per_run"] = static_cast<double>(longRun.allocations);
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_LoopFramesPerSecond)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr char kLine[] = " process fps=12345";
constexpr char kBareLine[] = "0:[12:00:00.000 01-01-2026]   1234:  1234  process fps=12345";

// One log line, against the least a line can cost: the same bytes formatted and flushed by
// stdio alone, into a file of the same directory, measured in the same run.
void BM_LogLine(benchmark::State& state) {
  const std::string barePath = logging::testing::TestLog::Instance().directory() + "/bare.log";
  logging::LogFile& log = logging::LogFile::Instance();
  FILE* bare = fopen(barePath.c_str(), "a+");
  const uint64_t allocationsBefore = static_cast<uint64_t>(test_support::AllocationCount());
  double logSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 100; ++i) log.Write(0, kLine, sizeof(kLine));
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < 100; ++i) {
      fprintf(bare, "%s\n", kBareLine);
      fflush(bare);
    }
    const Clock::time_point end = Clock::now();
    logSeconds += std::chrono::duration<double>(middle - start).count();
    bareSeconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count() / 100);
  }
  fclose(bare);
  const double lines = static_cast<double>(state.iterations()) * 100;
  state.counters["log_ns"] = logSeconds * 1e9 / lines;
  state.counters["bare_ns"] = bareSeconds * 1e9 / lines;
  state.counters["log_per_bare_time"] = logSeconds / bareSeconds;
  state.counters["allocs_per_line"] =
      static_cast<double>(static_cast<uint64_t>(test_support::AllocationCount()) -
                          allocationsBefore) /
      lines;
}
// A bounded number of lines: the log rotates past 20 MiB and keeps twelve older files.
BENCHMARK(BM_LogLine)->UseManualTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
