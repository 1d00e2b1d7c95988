// What the benchmarks that run blur-host as a child share: frames of the portrait with a slow
// pan, and a run of blur-host fed through a pipe and timed as each frame comes out of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration);

// kPanFrames frames made by ffmpeg, one raw I420 file each in `folder` (frame001.yuv ...).
constexpr int kPanFrames = 30;
class PanFrames {
 public:
  PanFrames(const std::string& folder, int width, int height);
  bool ok() const { return frames_.size() == kPanFrames; }
  // Frame i of an endless loop.
  const std::vector<uint8_t>& operator[](int i) const { return frames_[i % kPanFrames]; }
  // The Y4M stream header of these frames at 30 per second.
  std::string Header() const;

 private:
  int width_, height_;
  std::vector<std::vector<uint8_t>> frames_;
};

bool WriteAll(int descriptor, const void* data, size_t size);

struct HostCall {
  std::string host;  // the blur-host program
  std::string worker;
  std::string logs;
  std::vector<std::string> options;  // after --blur and the worker, before the files
  std::string input = "-";           // "-": fed through the descriptor `feed` is given
  uint64_t frameBytes = 0;
  // Pipes that hold whole frames, so that blur-host reads and writes each in one call, as it
  // does with files.
  bool wholeFramePipes = false;
};

struct HostRun {
  std::vector<Clock::time_point> left;  // when each frame's output was complete
  double ownMedian = 0;                 // blur-host's own round trip, ms
  std::string error;
};

// Runs blur-host -q --blur from call.input to a pipe that this process reads; `feed` writes the
// input on a thread of its own, and the pipe is closed after it returns.
HostRun RunHost(const HostCall& call, const std::function<void(int descriptor)>& feed);

}  // namespace bench
