// Inference per frame, timed by the program itself so that it runs on Windows (under Wine) as
// on Linux, where Google Benchmark is not built: each model with the given thread counts, the
// median over rounds of each round's best run, and a memcpy of the model's input as the
// baseline measured in the same run.
//   inference_timing [ROUNDS [THREADS...]]   (default 30 rounds, 1 thread)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::segmentation::Segmenter;

constexpr int kRunsPerRound = 20;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median over `rounds` of the fastest of a round's runs of `step`, in ms.
template <typename Step>
double MedianOfBests(int rounds, Step step) {
  std::vector<double> bests;
  for (int round = 0; round < rounds; ++round) {
    double best = 1e30;
    for (int i = 0; i < kRunsPerRound; ++i) {
      const auto start = Clock::now();
      step();
      best = std::min(best, Milliseconds(Clock::now() - start));
    }
    bests.push_back(best);
  }
  return Median(bests);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  std::vector<int> threadCounts;
  for (int i = 2; i < argc; ++i) threadCounts.push_back(std::max(1, atoi(argv[i])));
  if (threadCounts.empty()) threadCounts.push_back(1);

  int status = 0;
  for (const char* file :
       {effects::segmentation::kLandscapeModelFile, effects::segmentation::kSquareModelFile}) {
    for (int threads : threadCounts) {
      std::string error;
      const std::string path = effects::segmentation::ModelDirectory() + "/" + file;
      std::unique_ptr<Segmenter> segmenter = Segmenter::Load(path, threads, &error);
      if (!segmenter) {
        fprintf(stderr, "inference_timing: %s\n", error.c_str());
        status = 1;
        continue;
      }
      const size_t floats =
          static_cast<size_t>(segmenter->input_width() * segmenter->input_height() * 3);
      std::fill(segmenter->input(), segmenter->input() + floats, 0.5f);
      for (int i = 0; i < 10; ++i) segmenter->Run();  // warm-up
      const double inference = MedianOfBests(rounds, [&] { segmenter->Run(); });
      std::vector<float> source(floats, 0.25f);
      const double copy = MedianOfBests(rounds, [&] {
        memcpy(segmenter->input(), source.data(), floats * sizeof(float));
        asm volatile("" : : "r"(segmenter->input()) : "memory");
      });
      printf("%-38s %d thread%s  inference %.3f ms  memcpy of the input %.4f ms (x%.0f)\n", file,
             threads, threads == 1 ? " " : "s", inference, copy, inference / copy);
    }
  }
  return status;
}
