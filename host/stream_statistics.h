// What one run of blur-host measured: frames written, wall time, round trips, the states the
// worker reported and how it ended; and the summary line made of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "exchange/host_channel.h"

namespace host {

class StreamStatistics {
 public:
  using Clock = std::chrono::steady_clock;

  void Start(Clock::time_point now);
  void Stop(Clock::time_point now);
  // Seconds from the start to `now`.
  double ElapsedSeconds(Clock::time_point now) const;

  void CountState(int32_t state) { ++states_[state]; }
  int64_t StateCount(int32_t state) const;
  // A frame that came back `roundTrip` after it was handed over.
  void CountRoundTrip(Clock::duration roundTrip);
  void CountFrameWritten() { ++frames_; }
  void SetWorkerExit(const exchange::WorkerExit& exit) { workerExit_ = exit; }

  int64_t frames() const { return frames_; }
  // The round trip (microseconds) below which `share` of them lie; 0 without any.
  double RoundTripPercentile(double share) const;
  // The state codes and how often each came: "states 2:300 16:1 32:1".
  std::string StateCounts() const;
  // "300 frames in 12.00 s, 25.0 fps, round trip median 9000 us, p99 15000 us, states 2:300
  // 16:1 32:1, worker exit status 0".
  std::string Summary() const;

 private:
  Clock::time_point start_;
  Clock::time_point stop_;
  int64_t frames_ = 0;
  std::vector<double> roundTrips_;  // microseconds
  std::map<int32_t, int64_t> states_;
  exchange::WorkerExit workerExit_;
};

}  // namespace host
