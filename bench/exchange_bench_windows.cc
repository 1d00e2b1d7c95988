// The exchange's benchmark on Windows (under Wine), where Google Benchmark is not built: the
// figures of exchange_bench.cc, each a median over a fixed number of frames after a few that
// warm up, at 640x360, 1280x720 and 1920x1080. The figure that counts is what the exchange and
// the worker add to a plain read and write of the same frames: the median frame through
// blur-worker.exe (read, hand over, wait, write) minus the median read and write measured
// between those frames. Beside it, the floor that Wine sets for any exchange over a pipe: one
// bare round trip of a small message between two threads. exchange_bench [FRAMES]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/exchange_bench_parts.h"
#include "exchange/frame_layout.h"

namespace {

using bench::Clock;
using bench::Figures;
using bench::FrameStreams;
using bench::Microseconds;
using bench::Percentile;
using bench::VideoFile;

constexpr int kWarmUpFrames = 10;

// Median microseconds of one 16-byte message there and back over a message-mode pipe between
// two threads, both ends blocking; -1 when the pipe cannot be made.
double PipeRoundTrip(int count) {
  const std::wstring name =
      L"\\\\.\\pipe\\blur-exchange-bench-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                   4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return -1;
  std::thread echo([&] {
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
    char message[16];
    DWORD bytes = 0;
    while (ReadFile(client, message, sizeof(message), &bytes, nullptr) && bytes > 0) {
      WriteFile(client, message, bytes, &bytes, nullptr);
    }
    CloseHandle(client);
  });
  ConnectNamedPipe(server, nullptr);
  std::vector<double> times;
  char message[16] = "round trip";
  for (int i = -kWarmUpFrames; i < count; ++i) {
    DWORD bytes = 0;
    Clock::time_point start = Clock::now();
    WriteFile(server, message, sizeof(message), &bytes, nullptr);
    ReadFile(server, message, sizeof(message), &bytes, nullptr);
    if (i >= 0) times.push_back(Microseconds(Clock::now() - start));
  }
  CloseHandle(server);
  echo.join();
  return Percentile(times, 0.5);
}

bool Measure(int32_t width, int32_t height, int frames, Figures* f) {
  VideoFile video(width, height);
  std::vector<uint8_t> frame(exchange::I420FrameBytes(width, height));
  std::vector<double> io, copies, through, roundTrips, baseline;

  FrameStreams streams(video);
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    Clock::time_point start = Clock::now();
    if (!streams.Read(frame.data()) || !streams.Write(frame.data())) return false;
    if (i >= 0) io.push_back(Microseconds(Clock::now() - start));
  }
  std::vector<uint8_t> copy(frame.size());
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    Clock::time_point start = Clock::now();
    std::memcpy(copy.data(), frame.data(), frame.size());
    volatile uint8_t kept = copy[static_cast<size_t>(i + kWarmUpFrames) % copy.size()];
    (void)kept;
    if (i >= 0) copies.push_back(Microseconds(Clock::now() - start));
  }

  bench::WorkerSession session;
  std::string error;
  if (!session.Start(BENCH_WORKER, width, height, &error)) {
    std::fprintf(stderr, "exchange_bench: %s\n", error.c_str());
    return false;
  }
  FrameStreams workerStreams(video);
  // The I/O baseline again, frame by frame between the frames through the worker, so that
  // both see the same machine at the same moment.
  FrameStreams baselineStreams(video);
  for (int i = -kWarmUpFrames; i < frames; ++i) {
    Clock::time_point start = Clock::now();
    if (!baselineStreams.Read(frame.data()) || !baselineStreams.Write(frame.data())) return false;
    double plain = Microseconds(Clock::now() - start);
    Clock::duration whole, roundTrip;
    if (!session.Frame(&workerStreams, &whole, &roundTrip, &error)) {
      std::fprintf(stderr, "exchange_bench: %s\n", error.c_str());
      return false;
    }
    if (i < 0) continue;
    baseline.push_back(plain);
    through.push_back(Microseconds(whole));
    roundTrips.push_back(Microseconds(roundTrip));
  }
  session.Finish();

  f->ioMedian = Percentile(io, 0.5);
  f->memcpyMedian = Percentile(copies, 0.5);
  f->interleavedIoMedian = Percentile(baseline, 0.5);
  f->throughMedian = Percentile(through, 0.5);
  f->roundTripMedian = Percentile(roundTrips, 0.5);
  f->roundTripP99 = Percentile(roundTrips, 0.99);
  f->fps = f->throughMedian > 0 ? 1e6 / f->throughMedian : 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (frames < 1) {
    std::fprintf(stderr, "usage: exchange_bench [FRAMES]\n");
    return 2;
  }
  std::map<int32_t, Figures> figures;
  const int32_t sizes[][2] = {{640, 360}, {1280, 720}, {1920, 1080}};
  for (const auto& size : sizes) {
    if (!Measure(size[0], size[1], frames, &figures[size[0]])) return 1;
  }
  std::printf("%d frames a size after %d to warm up\n", frames, kWarmUpFrames);
  bench::PrintFigures(BENCH_WORKER_NAME, figures);
  const double floor = PipeRoundTrip(frames);
  const double added = figures[1920].throughMedian - figures[1920].interleavedIoMedian;
  std::printf(
      "bare pipe round trip between two threads: %.1f us; added at 1920x1080 = %.1f "
      "of them\n",
      floor, floor > 0 ? added / floor : 0);
  return 0;
}
