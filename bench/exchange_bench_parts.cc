/*
 * Builds a scratch Y4M file, loops its frames through a reader and a writer, and times that I/O
 * both alone and with a worker process in between. FrameStreams reopens the file by path after
 * each pass, so the VideoFile has to outlive it. BenchWorker needs a successful Start before Frame
 * or FrameBesideIo, since both use channel_ unchecked. The times gathered in WorkerSamples are
 * reduced by Fill to a Figures row, which PrintFigures prints.
 */
#include "bench/exchange_bench_parts.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_steps.h"
#include "testing/files.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace bench {
namespace {

// The path is UTF-8, which fopen on Windows would read in the active code page, so it is widened
// there first.
FILE* OpenForReading(const std::string& path) {
#ifdef _WIN32
  return _wfopen(std::filesystem::u8path(path).c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

}  // namespace

VideoFile::VideoFile(int32_t width, int32_t height) {
  // Process id and clock ticks together keep the names of benchmarks running side by side apart.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ =
      (std::filesystem::temp_directory_path() /
       ("blur-exchange-bench-" + std::to_string(getpid()) + "-" + std::to_string(ticks) + ".y4m"))
          .u8string();
  std::string header =
      "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 C420jpeg\n";
  std::string bytes = header;
  std::vector<uint8_t> frame(exchange::I420FrameBytes(width, height));
  // The fixed seed gives the same pixels on every run, so runs stay comparable.
  std::mt19937 random(7);
  // The whole file is built in memory first: 24 I420 frames of 640x360, at 345,600 bytes each,
  // come to about 8.3 MB.
  for (int i = 0; i < kFramesInFile; ++i) {
    for (uint8_t& byte : frame) byte = static_cast<uint8_t>(random());
    bytes += "FRAME\n";
    bytes.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  }
  test_support::WriteWholeFile(path_, bytes);
}

VideoFile::~VideoFile() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::u8path(path_), ignored);
}

// writer_ takes the raw pointer of output_, so output_ has to stay declared before it in the
// class.
FrameStreams::FrameStreams(const VideoFile& video)
    : path_(video.path()), output_(test_support::TemporaryFile()), writer_(output_.get()) {
  Open();
}

bool FrameStreams::Read(uint8_t* pixels) {
  std::string error;
  int result = reader_->ReadFrame(pixels, &error);
  // After the 24th frame the next read meets the end, reopens the input and takes frame one within
  // the same call. Rewinding the output as well makes each pass overwrite the last instead of
  // growing the scratch file.
  if (result == host::kY4mEnd) {
    Open();
    std::rewind(output_.get());
    result = reader_->ReadFrame(pixels, &error);
  }
  return result == host::kY4mOk;
}

bool FrameStreams::Write(const uint8_t* pixels) { return writer_.WriteFrame(pixels, bytes_) == 0; }

void FrameStreams::Open() {
  // This closes the previous input, whose pointer the old reader was given, so the reader is
  // replaced before the next read.
  input_.reset(OpenForReading(path_));
  reader_ = std::make_unique<host::Y4mReader>(input_.get());
  std::string error;
  reader_->ReadHeader(&header_, &error);
  bytes_ = exchange::I420FrameBytes(header_.width, header_.height);
}

double Microseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// Picks the nearest rank without interpolating: for 300 values, 0.5 gives index 150 and 0.99 gives
// 296. The vector is taken by value because nth_element reorders it, and the empty check also
// keeps size() - 1 from wrapping.
double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  size_t index = static_cast<size_t>(share * (values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

bool BenchWorker::Start(const std::string& worker, int32_t width, int32_t height,
                        std::string* error) {
  logs_ = std::make_unique<test_support::TemporaryFolder>();
  channel_ = exchange::HostChannel::Create(exchange::FreshChannelName("bench"), {}, error);
  if (channel_ == nullptr) return false;
  if (channel_->StartWorker(worker, logs_->path()) != 0 || channel_->WaitForWorker(20000) != 0 ||
      channel_->SetFunctionParams(FunctionParams{}) != 0) {
    *error = "the worker did not start: " + channel_->LastError();
    return false;
  }
  std::string why;
  if (exchange::ApplyResolutionWithin(channel_.get(), width, height, 20000, nullptr, &why) <= 0) {
    *error =
        "the worker did not apply the resolution: " + (why.empty() ? channel_->LastError() : why);
    return false;
  }
  return true;
}

bool BenchWorker::Frame(FrameStreams* streams, Clock::duration* through, Clock::duration* roundTrip,
                        std::string* error) {
  Clock::time_point start = Clock::now();
  exchange::FrameSlot frame;
  if (channel_->AcquireSlot(&frame) != 0 || !streams->Read(frame.y)) {
    *error = "no slot or no frame";
    return false;
  }
  // The round trip starts only here, so reading the frame counts in `through` but not in
  // `roundTrip`.
  Clock::time_point handedOver = Clock::now();
  if (channel_->Submit(&frame) != 0) {
    *error = "submit failed";
    return false;
  }
  exchange::HostEvent event;
  bool back = false;
  // Events of other types are passed over, and each wait gets the full limit afresh.
  while (!back) {
    if (channel_->WaitEvent(&event, 20000) != 0) break;
    back = event.type == exchange::HostEventType::kFrameProcessed;
  }
  if (!back) {
    *error = "the frame did not come back";
    return false;
  }
  *roundTrip = Clock::now() - handedOver;
  streams->Write(event.frame.y);
  // Released only after the write, which still reads the slot's pixels.
  channel_->Release(event.frame);
  *through = Clock::now() - start;
  return true;
}

bool BenchWorker::FrameBesideIo(FrameStreams* baseline, FrameStreams* streams,
                                WorkerSamples* samples, std::string* error) {
  // Allocates on the first call only, and before the clock starts.
  baselineFrame_.resize(exchange::I420FrameBytes(baseline->width(), baseline->height()));
  Clock::time_point start = Clock::now();
  if (!baseline->Read(baselineFrame_.data()) || !baseline->Write(baselineFrame_.data())) {
    *error = "Y4M I/O failed";
    return false;
  }
  const double plain = Microseconds(Clock::now() - start);
  Clock::duration through, roundTrip;
  if (!Frame(streams, &through, &roundTrip, error)) return false;
  // Reached only when both halves succeeded, so the three vectors keep equal lengths.
  if (samples != nullptr) {
    samples->interleavedIo.push_back(plain);
    samples->through.push_back(Microseconds(through));
    samples->roundTrips.push_back(Microseconds(roundTrip));
  }
  return true;
}

void WorkerSamples::Fill(Figures* f) const {
  f->throughMedian = Percentile(through, 0.5);
  f->interleavedIoMedian = Percentile(interleavedIo, 0.5);
  f->roundTripMedian = Percentile(roundTrips, 0.5);
  f->roundTripP99 = Percentile(roundTrips, 0.99);
  // Derived from the median, not from total time: 2000 us gives 500 fps, and no samples give 0.
  f->fps = f->throughMedian > 0 ? 1e6 / f->throughMedian : 0;
}

void BenchWorker::Finish() {
  if (channel_ == nullptr) return;
  channel_->EndWork();
  exchange::HostEvent event;
  // Drains leftover events until the exit arrives or a wait fails, so a silent worker cannot hold
  // this up forever.
  while (channel_->WaitEvent(&event, 20000) == 0 &&
         event.type != exchange::HostEventType::kWorkerExited) {
  }
  // The channel goes before the folder that the worker was given for its logs.
  channel_.reset();
  logs_.reset();
}

void PrintFigures(const char* workerName, const std::map<int32_t, Figures>& figures) {
  std::printf("\nworker: %s (effects off), one frame in flight; medians in microseconds\n",
              workerName);
  std::printf("%-10s %8s %8s %8s %10s %10s %8s %8s %8s\n", "size", "io", "io_mixed", "memcpy",
              "through", "round_trip", "p99", "added", "fps");
  for (const auto& [width, f] : figures) {
    // Holds only for 16:9 sizes, as 1280 gives 720; another shape would be labelled wrongly.
    int32_t height = width * 9 / 16;
    // What the exchange and the worker add to the I/O that the host does anyway.
    double added = f.throughMedian - f.interleavedIoMedian;
    // An added time of 90 us against a memcpy of 300 us prints 0.30. Only the 1920 row carries the
    // goal, and exactly 100 counts as missed.
    std::printf("%4dx%-5d %8.1f %8.1f %8.1f %10.1f %10.1f %8.1f %8.1f %8.0f  added/memcpy %.2f%s\n",
                width, height, f.ioMedian, f.interleavedIoMedian, f.memcpyMedian, f.throughMedian,
                f.roundTripMedian, f.roundTripP99, added, f.fps,
                f.memcpyMedian > 0 ? added / f.memcpyMedian : 0,
                width == 1920 ? (added < 100 ? "  goal < 100: met" : "  goal < 100: missed") : "");
  }
}

}  // namespace bench
