// blur-host --blur on a live source and on a file, this tree's against another blur-host given
// on the command line (a baseline build), both with this tree's worker, interleaved in one run.
//
// Live: this process writes a Y4M pipe in real time, a frame every 1/30 s, and reads the output
// pipe; a frame's round trip is from the start of its write to the end of its output. The
// first frames (the worker's start, the model's load) are left out. blur-host's own median (from
// frame handed over to frame back) is the processing time beside it.
// File: the frames from a Y4M file as fast as they go; frames per second is the steady period
// between frames leaving (first to last).
//
//   host_latency_bench [BASELINE_BLUR_HOST] [ROUNDS]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_runs.h"
#include "exchange/frame_layout.h"
#include "testing/temporary_folder.h"

namespace {

using bench::Clock;
using bench::Milliseconds;
using bench::WriteAll;
using Frames = bench::PanFrames;
constexpr int kLiveFrames = 150;
constexpr int kWarmUpFrames = 15;
constexpr int kFileFrames = 90;
constexpr auto kFramePeriod = std::chrono::microseconds(33333);

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Runs blur-host from `input` ("-": `feed` writes it) to a pipe that this process reads.
bench::HostRun RunHost(const std::string& host, const std::string& input,
                       const std::string& inFlight, size_t frameBytes, const std::string& logs,
                       const std::function<void(int)>& feed) {
  bench::HostCall call;
  call.host = host;
  call.worker = BENCH_WORKER;
  call.logs = logs;
  call.options = {"--in-flight", inFlight};
  call.input = input;
  call.frameBytes = frameBytes;
  return bench::RunHost(call, feed);
}

struct Live {
  double median = 0, p99 = 0, own = 0;
};

Live RunLive(const std::string& host, const Frames& frames, size_t frameBytes,
             const std::string& inFlight, const std::string& logs, std::string* error) {
  std::vector<Clock::time_point> sent(kLiveFrames);
  bench::HostRun run = RunHost(host, "-", inFlight, frameBytes, logs, [&](int descriptor) {
    std::string header = frames.Header();
    if (!WriteAll(descriptor, header.data(), header.size())) return;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kLiveFrames; ++i) {
      std::this_thread::sleep_until(start + i * kFramePeriod);
      sent[i] = Clock::now();
      if (!WriteAll(descriptor, "FRAME\n", 6) ||
          !WriteAll(descriptor, frames[i].data(), frames[i].size())) {
        return;
      }
    }
  });
  Live live;
  if (!run.error.empty() || run.left.size() != static_cast<size_t>(kLiveFrames)) {
    *error = run.error.empty() ? host + " lost frames" : run.error;
    return live;
  }
  std::vector<double> trips;
  for (int i = kWarmUpFrames; i < kLiveFrames; ++i)
    trips.push_back(Milliseconds(run.left[i] - sent[i]));
  live.median = Percentile(trips, 0.5);
  live.p99 = Percentile(trips, 0.99);
  live.own = run.ownMedian;
  return live;
}

double RunFile(const std::string& host, const std::string& file, size_t frameBytes,
               const std::string& inFlight, const std::string& logs, std::string* error) {
  bench::HostRun run = RunHost(host, file, inFlight, frameBytes, logs, [](int) {});
  if (!run.error.empty() || run.left.size() != static_cast<size_t>(kFileFrames)) {
    *error = run.error.empty() ? host + " lost frames" : run.error;
    return 0;
  }
  return (run.left.size() - 1) / (Milliseconds(run.left.back() - run.left.front()) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> hosts = {{"this", BENCH_BLUR_HOST}};
  if (argc > 1) hosts.insert(hosts.begin(), {"baseline", argv[1]});
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  test_support::TemporaryFolder folder;
  const std::string logs = folder.File("logs");
  struct Size {
    int width, height;
  };
  std::printf("%-9s %-9s %-9s %10s %10s %10s %10s\n", "size", "host", "in-flight", "live_med",
              "live_p99", "processing", "file_fps");
  for (Size size : {Size{1920, 1080}, Size{1280, 720}}) {
    Frames frames(folder.path(), size.width, size.height);
    if (!frames.ok()) {
      std::fprintf(stderr, "ffmpeg could not make the frames\n");
      return 1;
    }
    const size_t frameBytes = exchange::I420FrameBytes(size.width, size.height);
    const std::string file = folder.File("video.y4m");
    {
      std::ofstream out(file, std::ios::binary);
      out << frames.Header();
      for (int i = 0; i < kFileFrames; ++i) {
        out << "FRAME\n";
        out.write(reinterpret_cast<const char*>(frames[i].data()), frames[i].size());
      }
    }
    for (const char* inFlight : {"2", "1"}) {
      // Each host's runs in turn (A B A B ...); the median of the rounds counts.
      std::vector<std::vector<Live>> live(hosts.size());
      std::vector<std::vector<double>> fps(hosts.size());
      for (int round = 0; round < rounds; ++round) {
        for (size_t h = 0; h < hosts.size(); ++h) {
          std::string error;
          live[h].push_back(RunLive(hosts[h].second, frames, frameBytes, inFlight, logs, &error));
          fps[h].push_back(RunFile(hosts[h].second, file, frameBytes, inFlight, logs, &error));
          if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
          }
        }
      }
      std::vector<Live> summary(hosts.size());
      std::vector<double> rate(hosts.size());
      for (size_t h = 0; h < hosts.size(); ++h) {
        std::vector<double> medians, p99s, own;
        for (const Live& l : live[h]) {
          medians.push_back(l.median);
          p99s.push_back(l.p99);
          own.push_back(l.own);
        }
        summary[h] = {Percentile(medians, 0.5), Percentile(p99s, 0.5), Percentile(own, 0.5)};
        rate[h] = Percentile(fps[h], 0.5);
        std::printf("%4dx%-4d %-9s %-9s %8.2fms %8.2fms %8.2fms %10.1f\n", size.width, size.height,
                    hosts[h].first.c_str(), inFlight, summary[h].median, summary[h].p99,
                    summary[h].own, rate[h]);
      }
      if (hosts.size() == 2 && summary[0].median > 0 && rate[0] > 0) {
        std::printf("%-29s %9.2fx %9.2fx %10s %9.2fx\n", "  this / baseline",
                    summary[1].median / summary[0].median, summary[1].p99 / summary[0].p99, "",
                    rate[1] / rate[0]);
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
