#include "processing/cpu_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace processing {
namespace {

struct Reading {
  uint64_t now;
  bool timesRead;
  uint64_t kernel;
  uint64_t user;
  int32_t expected;
};

struct SamplerCase {
  const char* name;
  int32_t processors;
  std::vector<Reading> readings;
};

void PrintTo(const SamplerCase& c, std::ostream* out) { *out << c.name; }

class CpuUsageTest : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(CpuUsageTest, ReadingsGiveTheExpectedUsage) {
  const SamplerCase& c = GetParam();
  CpuUsageSampler sampler;
  for (size_t i = 0; i < c.readings.size(); ++i) {
    const Reading& r = c.readings[i];
    EXPECT_EQ(sampler.Sample(c.processors, r.now, r.timesRead, r.kernel, r.user), r.expected)
        << "reading " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CpuUsageTest,
    ::testing::Values(
        SamplerCase{
            "FirstCallOnlySamples", 1, {{1000, true, 300, 200, -1}, {2000, true, 400, 300, 20}}},
        // 100 units of process time over 1000 of wall time on four processors: 2.5% -> 3.
        SamplerCase{"HalvesRoundUp", 4, {{1000, true, 400, 0, -1}, {2000, true, 500, 0, 3}}},
        SamplerCase{"BelowHalfRoundsDown", 1, {{1000, true, 100, 0, -1}, {3000, true, 109, 0, 0}}},
        // The process time is divided by the processor count before the difference.
        SamplerCase{
            "DivisionTruncatesPerSample", 2, {{1000, true, 7, 0, -1}, {1100, true, 10, 0, 2}}},
        // Same system time: -1, and the first sample stays the reference.
        SamplerCase{"SameTimeKeepsTheOldSample",
                    1,
                    {{1000, true, 100, 0, -1}, {1000, true, 150, 0, -1}, {2000, true, 200, 0, 10}}},
        SamplerCase{"UnreadableTimesKeepTheOldSample",
                    1,
                    {{1000, true, 100, 0, -1}, {1500, false, 0, 0, -1}, {2000, true, 600, 0, 50}}},
        // A process that has used no time yet has no sample to compare with.
        SamplerCase{"ZeroProcessTimeIsNoSample",
                    1,
                    {{1000, true, 0, 0, -1}, {2000, true, 100, 0, -1}, {3000, true, 200, 0, 10}}},
        // A processor count that could not be read divides by one instead of by zero.
        SamplerCase{"NoProcessorCountDividesByOne",
                    0,
                    {{1000, true, 100, 0, -1}, {2000, true, 600, 0, 50}}},
        SamplerCase{"WholeMachineBusyIsHundred",
                    8,
                    {{1000, true, 800, 0, -1}, {11000, true, 40800, 40000, 100}}}),
    [](const ::testing::TestParamInfo<SamplerCase>& info) { return info.param.name; });

TEST(GetProcessCpuUsageTest, GivesNoReadingOrAShareOfTheMachine) {
  // The sampler is process-wide; whatever came before, a value is -1 or a percentage.
  for (int i = 0; i < 3; ++i) {
    const int usage = GetProcessCpuUsage();
    EXPECT_GE(usage, -1);
    EXPECT_LE(usage, 100);
  }
}

// The system's own readings (GetProcessTimes and GetSystemTimeAsFileTime on Windows): work shows
// as a share above zero, rest as less. The spin is bounded by the process's CPU time, not by
// the clock, so a slow or busy machine only makes the share smaller.
TEST(GetProcessCpuUsageTest, WorkShowsAndRestShowsLess) {
  ResetProcessCpuUsageForTesting();
  EXPECT_EQ(GetProcessCpuUsage(), -1) << "the first call only takes a sample";
  uint64_t kernel = 0, user = 0;
  ASSERT_TRUE(platform::ProcessTimes100ns(&kernel, &user));
  const uint64_t start = kernel + user;
  constexpr uint64_t kWork = 2000000;  // 200 ms in 100-ns units
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile uint64_t spin = 0;
  while (kernel + user - start < kWork) {
    for (int i = 0; i < 100000; ++i) spin = spin + i;
    ASSERT_TRUE(platform::ProcessTimes100ns(&kernel, &user));
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the process times do not grow";
  }
  const int busy = GetProcessCpuUsage();
  EXPECT_GT(busy, 0);
  EXPECT_LE(busy, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int resting = GetProcessCpuUsage();
  EXPECT_GE(resting, 0);
  EXPECT_LT(resting, busy);
}

}  // namespace
}  // namespace processing
