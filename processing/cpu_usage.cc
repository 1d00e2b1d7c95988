/*
 * Works out the CPU share from the difference between two readings. GetProcessCpuUsage takes the
 * system time and the process times from the platform layer and feeds them to one shared sampler.
 * A reading that fails or shows no elapsed time leaves the stored one in place, so the next call
 * measures from the older point.
 */
#include "processing/cpu_usage.h"

#include "platform/platform.h"

namespace processing {

int32_t CpuUsageSampler::Sample(int32_t processorCount, uint64_t now, bool timesRead,
                                uint64_t kernel, uint64_t user) {
  if (!timesRead) return -1;
  // The system never reports fewer than one processor; a zero here must not divide.
  const uint64_t processors = processorCount > 0 ? static_cast<uint64_t>(processorCount) : 1;
  const uint64_t process = (kernel + user) / processors;
  if (lastProcessTime == 0 || lastWallTime == 0) {
    lastProcessTime = process;
    lastWallTime = now;
    return -1;
  }
  const int64_t timeDelta = static_cast<int64_t>(now - lastWallTime);
  const int64_t processDelta = static_cast<int64_t>(process - lastProcessTime);
  if (timeDelta == 0) return -1;
  lastWallTime = now;
  lastProcessTime = process;
  // Adding half the divisor rounds to the nearest percent: deltas of 25 over 1000 give (2500 +
  // 500) / 1000 = 3.
  return static_cast<int32_t>((processDelta * 100 + timeDelta / 2) / timeDelta);
}

namespace {

// Process-wide, used by the loop's thread alone.
int32_t processorCount = -1;
CpuUsageSampler sampler;

}  // namespace

void ResetProcessCpuUsageForTesting() { sampler = CpuUsageSampler{}; }

int GetProcessCpuUsage() {
  if (processorCount == -1) processorCount = platform::ProcessorCount();
  const uint64_t now = platform::SystemTime100ns();
  uint64_t kernel = 0;
  uint64_t user = 0;
  const bool timesRead = platform::ProcessTimes100ns(&kernel, &user);
  return sampler.Sample(processorCount, now, timesRead, kernel, user);
}

}  // namespace processing
