// The worker builds the end-to-end cases run against, each as a parameter.
#pragma once

#include <ostream>

struct WorkerBuild {
  const char* name;
  const char* path;
  bool writesLog;  // the full worker, with its blur.log
};

inline void PrintTo(const WorkerBuild& worker, std::ostream* out) { *out << worker.name; }

inline const WorkerBuild kWorkers[] = {
    {"SmallestWorker", EXCHANGE_TEST_WORKER, false},
    {"WorkerWithRecordingEffects", BLUR_WORKER_TEST, true},
    {"RealWorker", BLUR_WORKER, true},
};
