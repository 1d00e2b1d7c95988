/*
 * Gathers one run's counts and samples and works out figures only when asked. Start must come
 * first and Stop before Summary, which measures up to the stored stop time; until Stop is called
 * that equals the start, giving zero seconds. Asking for a figure changes nothing stored.
 */
#include "host/stream_statistics.h"

#include <algorithm>
#include <cstdio>

namespace host {

void StreamStatistics::Start(Clock::time_point now) {
  start_ = now;
  stop_ = now;
  // Room for most runs, so that counting a frame does not allocate.
  roundTrips_.reserve(1 << 16);
}

void StreamStatistics::Stop(Clock::time_point now) { stop_ = now; }

double StreamStatistics::ElapsedSeconds(Clock::time_point now) const {
  return std::chrono::duration<double>(now - start_).count();
}

int64_t StreamStatistics::StateCount(int32_t state) const {
  // Looked up with find, since operator[] would insert an entry and could not be used in a const
  // method.
  auto found = states_.find(state);
  return found == states_.end() ? 0 : found->second;
}

void StreamStatistics::CountRoundTrip(Clock::duration roundTrip) {
  roundTrips_.push_back(std::chrono::duration<double, std::micro>(roundTrip).count());
}

double StreamStatistics::RoundTripPercentile(double share) const {
  if (roundTrips_.empty()) return 0;
  std::vector<double> values = roundTrips_;
  // Nearest rank, halves going up: 0.5 of 4 values gives 0.5 * 3 + 0.5 = 2, the third smallest.
  // `share` must lie in 0 to 1 to keep the index inside.
  size_t index = static_cast<size_t>(share * (values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + index, values.end());
  return values[index];
}

std::string StreamStatistics::StateCounts() const {
  std::string counts = "states";
  for (const auto& [code, count] : states_) {
    if (count > 0) counts += " " + std::to_string(code) + ":" + std::to_string(count);
  }
  return counts;
}

std::string StreamStatistics::Summary() const {
  double seconds = ElapsedSeconds(stop_);
  double median = RoundTripPercentile(0.5);
  double slowest = RoundTripPercentile(0.99);
  auto print = [&](char* to, size_t size) {
    return std::snprintf(
        to, size, "%lld frames in %.2f s, %.1f fps, round trip median %.0f us, p99 %.0f us, ",
        static_cast<long long>(frames_), seconds, seconds > 0 ? frames_ / seconds : 0.0, median,
        slowest);
  };
  // The first pass only measures; its count leaves out the terminating null, hence the + 1 below.
  std::string line(static_cast<size_t>(print(nullptr, 0)), '\0');
  print(line.data(), line.size() + 1);
  return line + StateCounts() + ", worker " + exchange::DescribeWorkerExit(workerExit_);
}

}  // namespace host
