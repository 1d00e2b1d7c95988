/*
 * Checks the statistics with made-up durations and state codes, so no test waits for real time:
 * the clock supplies only a starting point, and later times are that point plus a fixed span. The
 * summary cases go through the whole sequence of start, counts, worker exit and stop, then compare
 * the full line. The other tests take percentiles, state counts and elapsed time separately.
 */
#include "host/stream_statistics.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

using Clock = StreamStatistics::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

exchange::WorkerExit Exited(int32_t code) {
  exchange::WorkerExit exit;
  exit.known = true;
  exit.exited = true;
  exit.exitCode = code;
  return exit;
}

// `exited` and `exitCode` keep their defaults, so the signal alone tells how the worker ended.
exchange::WorkerExit Killed(int32_t signal) {
  exchange::WorkerExit exit;
  exit.known = true;
  exit.signal = signal;
  return exit;
}

TEST(StreamStatistics, SummaryLines) {
  struct Case {
    const char* what;
    milliseconds wall;
    std::vector<int> roundTrips;  // microseconds, in the order the frames came back
    std::vector<int32_t> states;
    exchange::WorkerExit exit;
    const char* summary;
  };
  // In the first case the sorted trips are 100, 200, 300, 400: the median takes index 2, and p99
  // takes 0.99 * 3 + 0.5 = 3.47, cut to index 3. The second has zero wall time, where the rate
  // must print as 0.0 instead of dividing by zero.
  const Case cases[] = {
      {"a run",
       milliseconds(2000),
       {400, 100, 300, 200},
       {16, 2, 2, 2, 2, 32},
       Exited(0),
       "4 frames in 2.00 s, 2.0 fps, round trip median 300 us, p99 400 us, "
       "states 2:4 16:1 32:1, worker exit status 0"},
      {"nothing measured",
       milliseconds(0),
       {},
       {},
       exchange::WorkerExit{},
       "0 frames in 0.00 s, 0.0 fps, round trip median 0 us, p99 0 us, states, worker unknown"},
      {"a slow frame among many",
       milliseconds(1500),
       std::vector<int>(199, 10),
       {128},
       Killed(9),
       "199 frames in 1.50 s, 132.7 fps, round trip median 10 us, p99 10 us, states 128:1, "
       "worker killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamStatistics statistics;
    Clock::time_point start = Clock::now();
    statistics.Start(start);
    for (int roundTrip : c.roundTrips) {
      statistics.CountRoundTrip(microseconds(roundTrip));
      statistics.CountFrameWritten();
    }
    for (int32_t state : c.states) statistics.CountState(state);
    statistics.SetWorkerExit(c.exit);
    statistics.Stop(start + c.wall);
    EXPECT_EQ(statistics.Summary(), c.summary);
  }
}

TEST(StreamStatistics, PercentilesPickTheNearestRank) {
  StreamStatistics statistics;
  statistics.Start(Clock::now());
  // 1..200 us in a shuffled order: the median rounds up to the 101st, p99 is the 198th.
  for (int i = 0; i < 200; ++i) statistics.CountRoundTrip(microseconds((i * 37) % 200 + 1));
  // 37 and 200 share no factor, so the loop yields each value once and index n holds n + 1. The
  // median index is 0.5 * 199 + 0.5 = 100; for p99 it is 197.51, cut to 197.
  EXPECT_EQ(statistics.RoundTripPercentile(0.5), 101);
  EXPECT_EQ(statistics.RoundTripPercentile(0.99), 198);
  EXPECT_EQ(statistics.RoundTripPercentile(0), 1);
  EXPECT_EQ(statistics.RoundTripPercentile(1), 200);
  // Asking does not reorder what was counted: the answers stay.
  EXPECT_EQ(statistics.RoundTripPercentile(0.5), 101);
}

TEST(StreamStatistics, StatesAreCountedInCodeOrderAndAskingAddsNone) {
  StreamStatistics statistics;
  // Out of order and with 2 repeated; the map's ordering by key sorts the text.
  for (int32_t state : {32, 2, 16, 2}) statistics.CountState(state);
  EXPECT_EQ(statistics.StateCount(2), 2);
  EXPECT_EQ(statistics.StateCount(128), 0);
  EXPECT_EQ(statistics.StateCounts(), "states 2:2 16:1 32:1");
}

TEST(StreamStatistics, ElapsedTimeRunsFromTheStart) {
  StreamStatistics statistics;
  Clock::time_point start = Clock::now();
  statistics.Start(start);
  // Stop is not needed here, as the end time is passed in.
  EXPECT_DOUBLE_EQ(statistics.ElapsedSeconds(start + milliseconds(1250)), 1.25);
}

}  // namespace
}  // namespace host
