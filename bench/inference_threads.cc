// Frames per second of the whole effects engine (background blur, which runs the person model
// on every frame) for each inference thread count, at 640x360 and 1280x720, in one run: the
// counts are measured in turn, round after round (the order reversed every other round, so
// that a change of the machine's load falls on all of them), and each figure is the median
// over rounds, with its ratio to one thread and the machine's load average beside it.
//   inference_threads [ROUNDS [THREADS...]]   (default 5 rounds; 1 2 4 6 8 12 15 threads)
// Counts above the CPUs this process may run on are left out.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "effects/engine.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::testing::Frame;

// Each measurement runs at least this long and this many frames, after a warm-up.
constexpr double kMeasureSeconds = 0.5;
constexpr int kMeasureFrames = 3;
constexpr int kWarmUpFrames = 3;

struct Size {
  int width;
  int height;
};

Frame MakeFrame(const Size& size) {
  Frame source;
  const std::string path = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
  if (!effects::testing::LoadPngAsI420(path, &source)) {
    return effects::testing::MakeScene(size.width, size.height, true);
  }
  return effects::testing::ScaleFrame(source, size.width, size.height,
                                      effects::testing::Scaling::kBox);
}

double LoadAverage() {
  double load = -1;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

int AllowedCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Frames per second of the engine with `threads` inference threads, blur on; -1 on failure.
double MeasureFps(const Size& size, int threads, Frame* frame) {
  effects::EngineSettings settings;
  settings.threads = threads;
  settings.modelDirectory = effects::segmentation::ModelDirectory();
  std::string error;
  std::unique_ptr<effects::Engine> engine =
      effects::Engine::Create(size.width, size.height, settings, &error);
  if (!engine) {
    std::fprintf(stderr, "inference_threads: %s\n", error.c_str());
    return -1;
  }
  engine->SetBlur(true);
  Frame original = *frame;
  for (int i = 0; i < kWarmUpFrames; ++i) {
    *frame = original;
    EffectImage image = frame->image();
    if (engine->Run(&image) != 0) return -1;
  }
  int frames = 0;
  const Clock::time_point start = Clock::now();
  double seconds = 0;
  while (frames < kMeasureFrames || seconds < kMeasureSeconds) {
    // The same picture every time, as a still camera gives.
    std::copy(original.pixels.begin(), original.pixels.end(), frame->pixels.begin());
    EffectImage image = frame->image();
    if (engine->Run(&image) != 0) return -1;
    ++frames;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return frames / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> asked;
  for (int i = 2; i < argc; ++i) asked.push_back(std::max(1, std::atoi(argv[i])));
  if (asked.empty()) asked = {1, 2, 4, 6, 8, 12, 15};
  const int cpus = AllowedCpus();
  std::vector<int> counts;
  for (int threads : asked) {
    if (cpus > 0 && threads > cpus) {
      std::printf("%d threads left out: this process may run on %d CPUs\n", threads, cpus);
    } else {
      counts.push_back(threads);
    }
  }
  const std::vector<Size> sizes = {{640, 360}, {1280, 720}};
  std::vector<Frame> frames;
  for (const Size& size : sizes) frames.push_back(MakeFrame(size));

  // fps[size][count] and the load average seen before each measurement.
  std::vector<std::vector<std::vector<double>>> fps(
      sizes.size(), std::vector<std::vector<double>>(counts.size()));
  std::vector<std::vector<std::vector<double>>> load = fps;
  const double loadAtStart = LoadAverage();
  for (int round = 0; round < rounds; ++round) {
    for (size_t s = 0; s < sizes.size(); ++s) {
      for (size_t k = 0; k < counts.size(); ++k) {
        const size_t c = round % 2 == 0 ? k : counts.size() - 1 - k;
        load[s][c].push_back(LoadAverage());
        const double measured = MeasureFps(sizes[s], counts[c], &frames[s]);
        if (measured < 0) return 1;
        fps[s][c].push_back(measured);
      }
    }
  }
  std::printf("%d CPUs allowed, %d rounds; load average %.1f at the start, %.1f at the end\n", cpus,
              rounds, loadAtStart, LoadAverage());
  std::printf("%-9s %7s %9s %9s %9s %9s %12s\n", "size", "threads", "fps", "min", "max",
              "x 1 thread", "load (1 min)");
  for (size_t s = 0; s < sizes.size(); ++s) {
    const double one = Median(fps[s][0]);
    for (size_t c = 0; c < counts.size(); ++c) {
      const auto range = std::minmax_element(fps[s][c].begin(), fps[s][c].end());
      const double median = Median(fps[s][c]);
      std::printf("%4dx%-4d %7d %9.1f %9.1f %9.1f %9.2f %12.1f\n", sizes[s].width, sizes[s].height,
                  counts[c], median, *range.first, *range.second,
                  counts[0] == 1 ? median / one : 0.0, Median(load[s][c]));
    }
  }
  return 0;
}
