// The process's CPU usage between two samples, as a share of the whole machine.
#pragma once

#include <cstdint>

namespace processing {

// The arithmetic of GetProcessCpuUsage, fed with readings so that it can be checked on known
// values. All times are in 100-nanosecond units.
class CpuUsageSampler {
 public:
  // `now`: the system time; `kernel` and `user`: the process's CPU times, valid only when
  // `timesRead`. Returns the usage in whole percent since the stored sample, or -1 when
  // there is none (first sample, times unread, no time passed).
  int32_t Sample(int32_t processorCount, uint64_t now, bool timesRead, uint64_t kernel,
                 uint64_t user);

  uint64_t lastWallTime = 0;
  uint64_t lastProcessTime = 0;  // kernel + user, divided by the processor count
};

// This process's CPU usage since the previous call, in whole percent of the whole machine;
// -1 when there is no reading (first call, times unreadable, no time passed).
int GetProcessCpuUsage();

// Forgets GetProcessCpuUsage's stored sample, as at process start. For tests only.
void ResetProcessCpuUsageForTesting();

}  // namespace processing
