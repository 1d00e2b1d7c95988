// CPU time of this process and of its blur-worker children, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace camera {

// The children of this process (of any of its threads) that run blur-worker.
std::vector<pid_t> WorkerChildren();
// User and system CPU time of a process, in nanoseconds; -1 when it is gone.
int64_t ProcessCpuNanoseconds(pid_t process);

// The CPU share of the workers between two calls of Sample, in percent of one core.
class WorkerCpuShare {
 public:
  double Sample();

 private:
  pid_t worker_ = -1;
  int64_t lastCpu_ = -1;
  int64_t lastWall_ = -1;
};

}  // namespace camera
