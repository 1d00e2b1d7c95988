// Frames per second through a worker process over the exchange with every effect off, at
// 640x360, 1280x720 and 1920x1080. Beside it, in the same run: the cost of reading and writing
// the same Y4M frames (the I/O any host pays) and of one memcpy of each frame. The figure
// that counts is what the exchange and the worker add: the median frame through the worker
// (read, hand over, wait, write) minus the median frame of reading and writing alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"
#include "host/y4m.h"
#include "testing/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
// I420 at 1920x1080 takes 3,110,400 bytes a frame, so a file of 24 holds about 75 MB.
constexpr int kFramesInFile = 24;

// Results for one frame size, in microseconds except fps. The three benchmarks each fill their own
// fields, so a field stays 0 when its benchmark was filtered out.
struct Figures {
  double ioMedian = 0;
  double interleavedIoMedian = 0;  // measured between the frames through the worker
  double memcpyMedian = 0;
  double throughMedian = 0;
  double roundTripMedian = 0;
  double roundTripP99 = 0;
  double fps = 0;
};
// Kept outside the benchmarks because main prints the table after they have finished. The library
// may call a benchmark function again with more iterations, and the later call then overwrites the
// earlier figures.
std::map<int32_t, Figures> figures;  // by width

double Microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// Picks the nearest rank without a full sort: share times the last index, rounded. With 101 values
// and share 0.99 the index is 99; with 4 values and share 0.5 it is 1.5 + 0.5 = 2, the third
// smallest. The vector is taken by value because nth_element reorders it.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(share * (values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A Y4M file of random frames, removed at the end of the benchmark.
class VideoFile {
 public:
  VideoFile(int32_t width, int32_t height) {
    // A writable array, since mkstemp replaces the X's in place; path_ is copied afterwards, when
    // the array holds the real name.
    char path[] = "/tmp/blur-exchange-bench-XXXXXX";
    int fd = mkstemp(path);
    path_ = path;
    File out(fdopen(fd, "wb"));
    std::string header =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 C420jpeg";
    std::fprintf(out.get(), "%s\n", header.c_str());
    std::vector<uint8_t> frame(exchange::I420FrameBytes(width, height));
    // The fixed seed gives the same pixels for a given size each time, so the baseline and the
    // worker runs move identical data.
    std::mt19937 random(7);
    for (int i = 0; i < kFramesInFile; ++i) {
      for (uint8_t& byte : frame) byte = static_cast<uint8_t>(random());
      std::fwrite("FRAME\n", 1, 6, out.get());
      std::fwrite(frame.data(), 1, frame.size(), out.get());
    }
  }
  ~VideoFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads frames round and round the file and writes them to a scratch file.
class FrameStreams {
 public:
  explicit FrameStreams(const VideoFile& video)
      : path_(video.path()), output_(std::tmpfile()), writer_(output_.get()) {
    Open();
  }
  // At the end of the file both streams go back to the start: read 25 reopens the input and
  // rewinds the output, so the scratch file is overwritten instead of growing. The retry happens
  // once, so a file without frames gives false rather than a loop. The reopening falls into the
  // time of one frame in 24, which the medians barely notice.
  bool Read(uint8_t* pixels) {
    std::string error;
    int result = reader_->ReadFrame(pixels, &error);
    if (result == host::kY4mEnd) {
      Open();
      std::rewind(output_.get());
      result = reader_->ReadFrame(pixels, &error);
    }
    return result == host::kY4mOk;
  }
  bool Write(const uint8_t* pixels) { return writer_.WriteFrame(pixels, bytes_) == 0; }
  int32_t width() const { return header_.width; }
  int32_t height() const { return header_.height; }

 private:
  // Replacing input_ closes the previous FILE, so the reader built on it is replaced at once.
  // Reading the header moves past it to the first frame and gives the size behind bytes_.
  void Open() {
    input_.reset(std::fopen(path_.c_str(), "rb"));
    reader_ = std::make_unique<host::Y4mReader>(input_.get());
    std::string error;
    reader_->ReadHeader(&header_, &error);
    bytes_ = exchange::I420FrameBytes(header_.width, header_.height);
  }
  std::string path_;
  File input_;
  // Declared before writer_, which is built from its pointer: members are initialized in this
  // order.
  File output_;
  std::unique_ptr<host::Y4mReader> reader_;
  host::Y4mWriter writer_;
  host::Y4mHeader header_;
  uint64_t bytes_ = 0;
};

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
  // Both buffers are filled before the clock starts, so the page faults of a first touch stay out
  // of the copy times.
  std::vector<uint8_t> from(exchange::I420FrameBytes(width, height), 1);
  std::vector<uint8_t> to(from.size());
  std::vector<double> times;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    // Together with the next line this makes the copied bytes count as used; otherwise the
    // compiler could drop the memcpy.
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
  test_support::TemporaryFolder logs;
  const std::string& directory = logs.path();
  std::string error;
  auto channel = exchange::HostChannel::Create(
      "bench-" + std::to_string(getpid()) + "-" + std::to_string(width), {}, &error);
  if (channel == nullptr || channel->StartWorker(BENCH_WORKER, directory) != 0 ||
      channel->WaitForWorker(20000) != 0 || channel->SetFunctionParams(FunctionParams{}) != 0 ||
      channel->SetResolution(width, height) != 0) {
    state.SkipWithError("the worker did not start");
    return;
  }
  exchange::HostEvent event;
  // Other events are passed over. A failed effects initialization ends the wait just as an applied
  // resolution does, and the run goes on in either case. The limit holds for each wait, not for
  // the loop as a whole.
  do {
    if (channel->WaitEvent(&event, 20000) != 0) {
      state.SkipWithError("the worker did not apply the resolution");
      return;
    }
  } while (event.type != exchange::HostEventType::kState ||
           (event.state != StateResolutionApplied && event.state != StateEffectsInitFailed));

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
    Clock::time_point start = Clock::now();
    exchange::FrameSlot frame;
    if (channel->AcquireSlot(&frame) != 0 || !streams.Read(frame.y)) {
      state.SkipWithError("no slot or no frame");
      break;
    }
    // The frame is already in the slot, so the round trip covers only the submission and the wait
    // for the result, while the time from start also includes acquiring the slot and both file
    // operations.
    Clock::time_point handedOver = Clock::now();
    if (channel->Submit(&frame) != 0) {
      state.SkipWithError("submit failed");
      break;
    }
    bool back = false;
    while (!back) {
      if (channel->WaitEvent(&event, 20000) != 0) break;
      back = event.type == exchange::HostEventType::kFrameProcessed;
    }
    if (!back) {
      state.SkipWithError("the frame did not come back");
      break;
    }
    roundTrips.push_back(Microseconds(Clock::now() - handedOver));
    // The pixels are taken from the slot that came with the event, and before Release, after which
    // the slot is no longer ours to read.
    streams.Write(event.frame.y);
    channel->Release(event.frame);
    through.push_back(Microseconds(Clock::now() - start));
  }
  channel->EndWork();
  while (channel->WaitEvent(&event, 20000) == 0 &&
         event.type != exchange::HostEventType::kWorkerExited) {
  }
  // The worker was given this folder for its logs, so the channel goes first and the folder after
  // it.
  channel.reset();
  if (!logs.Remove()) state.SkipWithError("cannot remove the log directory");

  Figures& f = figures[width];
  f.throughMedian = Percentile(through, 0.5);
  f.interleavedIoMedian = Percentile(baseline, 0.5);
  f.roundTripMedian = Percentile(roundTrips, 0.5);
  f.roundTripP99 = Percentile(roundTrips, 0.99);
  // Derived from the median and not from the library's iteration time, which also contains the
  // baseline I/O: 4000 us gives 250 frames per second. Without a completed frame the median is 0,
  // hence the check.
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
// The worker runs in another process, whose work does not show in the CPU time of this one; real
// time therefore decides the iteration count and the rates.
BENCHMARK(ThroughWorker)->Apply(Sizes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nworker: %s (effects off), one frame in flight; medians in microseconds\n",
              BENCH_WORKER_NAME);
  std::printf("%-10s %8s %8s %8s %10s %10s %8s %8s %8s\n", "size", "io", "io_mixed", "memcpy",
              "through", "round_trip", "p99", "added", "fps");
  for (const auto& [width, f] : figures) {
    // Holds for the registered sizes, which are 16:9: 640 gives 360, 1280 gives 720 and 1920 gives
    // 1080.
    int32_t height = width * 9 / 16;
    // What the exchange and the worker add to the I/O that the host does anyway.
    double added = f.throughMedian - f.interleavedIoMedian;
    // The ratio tells how many plain copies the overhead is worth: 90 us added against a 60 us
    // memcpy prints 1.50, and a missing memcpy figure prints 0. The goal is judged at width 1920
    // only.
    std::printf("%4dx%-5d %8.1f %8.1f %8.1f %10.1f %10.1f %8.1f %8.1f %8.0f  added/memcpy %.2f%s\n",
                width, height, f.ioMedian, f.interleavedIoMedian, f.memcpyMedian, f.throughMedian,
                f.roundTripMedian, f.roundTripP99, added, f.fps,
                f.memcpyMedian > 0 ? added / f.memcpyMedian : 0,
                width == 1920 ? (added < 100 ? "  goal < 100: met" : "  goal < 100: missed") : "");
  }
  return 0;
}
