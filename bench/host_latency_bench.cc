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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/frame_layout.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDistinctFrames = 30;
constexpr int kLiveFrames = 150;
constexpr int kWarmUpFrames = 15;
constexpr int kFileFrames = 90;
constexpr auto kFramePeriod = std::chrono::microseconds(33333);

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

// Frames of the portrait with a slow pan, made by ffmpeg.
class Frames {
 public:
  Frames(const std::string& folder, int width, int height) : width_(width), height_(height) {
    std::string command = "ffmpeg -v error -y -loop 1 -i '" + std::string(BLUR_TEST_PICTURES_DIR) +
                          "/astronaut.png' -frames:v " + std::to_string(kDistinctFrames) +
                          " -vf \"scale=" + std::to_string(width * 11 / 10) + ":" +
                          std::to_string(width * 11 / 10) + ",crop=" + std::to_string(width) + ":" +
                          std::to_string(height) +
                          ":'20+20*sin(n/5)':20\" -pix_fmt yuv420p -f image2 -c:v rawvideo '" +
                          folder + "/frame%03d.yuv'";
    if (system(command.c_str()) != 0) return;
    for (int i = 0; i < kDistinctFrames; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/frame%03d.yuv", i + 1);
      std::vector<uint8_t> frame = test_support::ReadWholeFileBytes(folder + name);
      if (frame.size() != exchange::I420FrameBytes(width, height)) return;
      frames_.push_back(std::move(frame));
    }
  }
  bool ok() const { return frames_.size() == kDistinctFrames; }
  const std::vector<uint8_t>& operator[](int i) const { return frames_[i % kDistinctFrames]; }
  std::string Header() const {
    return "YUV4MPEG2 W" + std::to_string(width_) + " H" + std::to_string(height_) +
           " F30:1 Ip A1:1 C420jpeg\n";
  }

 private:
  int width_, height_;
  std::vector<std::vector<uint8_t>> frames_;
};

bool WriteAll(int descriptor, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t wrote = write(descriptor, at, size);
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

struct HostRun {
  std::vector<Clock::time_point> left;  // when each frame's output was complete
  double ownMedian = 0;                 // blur-host's own round trip, ms
  std::string error;
};

// Runs blur-host from `input` ("-": the returned writer feeds it through `feed`) to a pipe that
// this process reads, timing each frame as it comes out.
template <typename Feed>
HostRun RunHost(const std::string& host, const std::string& input, const std::string& inFlight,
                size_t frameBytes, const std::string& logs, Feed feed) {
  HostRun run;
  int in[2], out[2], errors[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(errors) != 0) {
    run.error = "no pipes";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  for (int descriptor : {in[0], in[1], out[0], out[1], errors[0], errors[1]}) {
    posix_spawn_file_actions_addclose(&actions, descriptor);
  }
  std::vector<std::string> arguments = {host,         "-q",        "--blur", "--worker",
                                        BENCH_WORKER, "--log-dir", logs,     "--in-flight",
                                        inFlight,     input,       "-"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(errors[1]);
  if (spawned != 0) {
    run.error = "cannot start " + host;
    close(in[1]);
    close(out[0]);
    close(errors[0]);
    return run;
  }
  std::thread writer([&] {
    feed(in[1]);
    close(in[1]);
  });
  std::string summary;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t count;
    while ((count = read(errors[0], buffer, sizeof(buffer))) > 0) summary.append(buffer, count);
  });
  // The header line, then "FRAME\n" and the frame's bytes each.
  std::vector<char> chunk(1 << 20);
  size_t pending = 0;
  bool header = true;
  ssize_t count;
  while ((count = read(out[0], chunk.data(), chunk.size())) > 0) {
    size_t at = 0;
    if (header) {
      char* end = static_cast<char*>(std::memchr(chunk.data(), '\n', count));
      if (end == nullptr) continue;
      at = end - chunk.data() + 1;
      header = false;
    }
    pending += count - at;
    while (pending >= frameBytes + 6) {
      pending -= frameBytes + 6;
      run.left.push_back(Clock::now());
    }
  }
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  reader.join();
  close(errors[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.error = host + " failed: " + summary;
  size_t median = summary.find("round trip median ");
  if (median != std::string::npos) run.ownMedian = std::atof(summary.c_str() + median + 18) / 1000;
  return run;
}

struct Live {
  double median = 0, p99 = 0, own = 0;
};

Live RunLive(const std::string& host, const Frames& frames, size_t frameBytes,
             const std::string& inFlight, const std::string& logs, std::string* error) {
  std::vector<Clock::time_point> sent(kLiveFrames);
  HostRun run = RunHost(host, "-", inFlight, frameBytes, logs, [&](int descriptor) {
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
  HostRun run = RunHost(host, file, inFlight, frameBytes, logs, [](int) {});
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
