// What the exchange's benchmarks share on every system: a Y4M file of random frames, streams
// that read it round and round and write each frame to a scratch file (the I/O a host does
// anyway), a worker process fed one frame at a time over the exchange, and the table of
// figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/host_channel.h"
#include "host/y4m.h"
#include "testing/temporary_folder.h"

namespace bench {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr int kFramesInFile = 24;

// A Y4M file of kFramesInFile random frames in the temporary folder, removed with the object.
class VideoFile {
 public:
  VideoFile(int32_t width, int32_t height);
  ~VideoFile();
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads frames round and round the file and writes them to a scratch file.
class FrameStreams {
 public:
  explicit FrameStreams(const VideoFile& video);
  bool Read(uint8_t* pixels);
  bool Write(const uint8_t* pixels);
  int32_t width() const { return header_.width; }
  int32_t height() const { return header_.height; }

 private:
  void Open();
  std::string path_;
  File input_;
  File output_;
  std::unique_ptr<host::Y4mReader> reader_;
  host::Y4mWriter writer_;
  host::Y4mHeader header_;
  uint64_t bytes_ = 0;
};

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration duration);
// The value below which `share` of the values lie (0.5: the median).
double Percentile(std::vector<double> values, double share);

// One row of the table: medians in microseconds.
struct Figures {
  double ioMedian = 0;
  double interleavedIoMedian = 0;  // measured between the frames through the worker
  double memcpyMedian = 0;
  double throughMedian = 0;
  double roundTripMedian = 0;
  double roundTripP99 = 0;
  double fps = 0;
};

// Frames through the worker and the plain I/O between them, in microseconds.
struct WorkerSamples {
  std::vector<double> through;
  std::vector<double> roundTrips;
  std::vector<double> interleavedIo;
  // The worker's figures: medians, the 99th percentile of the round trip, frames per second.
  void Fill(Figures* figures) const;
};

// A worker process on a channel of its own, every effect off, fed one frame at a time.
class BenchWorker {
 public:
  // Starts `worker` at width x height and waits until it has applied the size; false with
  // `error` set.
  bool Start(const std::string& worker, int32_t width, int32_t height, std::string* error);
  // One frame: read from `streams` into a slot, handed over, waited for, written back to
  // `streams`. `through` is all of it, `roundTrip` from the hand-over to the return.
  bool Frame(FrameStreams* streams, Clock::duration* through, Clock::duration* roundTrip,
             std::string* error);
  // A plain read and write of `baseline`'s next frame, then a Frame from `streams`, so that
  // both see the machine at the same moment; the times go to `samples` unless it is null (a
  // frame to warm up).
  bool FrameBesideIo(FrameStreams* baseline, FrameStreams* streams, WorkerSamples* samples,
                     std::string* error);
  // Ends the work and waits for the worker to leave.
  void Finish();

 private:
  std::unique_ptr<test_support::TemporaryFolder> logs_;
  std::unique_ptr<exchange::HostChannel> channel_;
  std::vector<uint8_t> baselineFrame_;
};

// The table, by width, and what the exchange and the worker add at 1920x1080 against the
// goal of 100 us.
void PrintFigures(const char* workerName, const std::map<int32_t, Figures>& figures);

}  // namespace bench
