// The blurworker element with blur on at 1280x720 and 1920x1080: frames per second and the
// time a frame spends inside the element. Beside it, in the same run, the same frames through
// blur-host (Y4M through pipes that hold a whole frame, as with ffmpeg) and through the pipeline
// with the element replaced by identity (what the source and sink cost on their own). Each is run
// three times in turn and the fastest run counts, so that a busy moment of the machine does not.
//
// Per frame is the steady period between frames leaving (first to last), so start-up (the
// worker's start, the model's load) is not in it; added_over_host is the element's period
// minus blur-host's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/frame_layout.h"
#include "gst/blur_worker_element.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

// Times the same moving I420 pictures along three paths and reports them side by side. Frames
// makes the pictures once per size and keeps them both as files, which RunPipeline plays through
// GStreamer, and in memory, which RunHost writes into a child process. Each path collects the
// moments at which frames leave, and Period turns those into milliseconds per frame. In the
// pipelines, pad callbacks share a locked Probe with the measuring function, which reads it only
// once the pipeline has stopped. The benchmark function runs the three paths in turn, rejects a
// round with an error or a wrong frame count, and publishes the fastest run of each.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDistinctFrames = 30;
// Eight passes over the 30 distinct pictures.
constexpr int kFrames = 240;
constexpr int kRuns = 3;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: {1, 2, 3, 4} picks index 2, which is 3.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Steady milliseconds per frame from the times the frames left.
double Period(const std::vector<Clock::time_point>& times) {
  if (times.size() < 2) return 0;
  // The times bound one interval fewer than there are frames: 240 exits span 239 periods.
  return Milliseconds(times.back() - times.front()) / (times.size() - 1);
}

// Frames of the portrait with a slow pan, one file each, made by ffmpeg.
class Frames {
 public:
  Frames(int width, int height) : width_(width), height_(height) {
    // The picture is scaled to a square 11/10 of the width, which leaves the crop room to move: at
    // 1280 the square is 1408, so 128 columns are spare and x swings between 0 and 40. The sine
    // repeats after about 31 frames, so 30 pictures make nearly one full swing and the jump back
    // to the first is small.
    std::string command = "ffmpeg -v error -y -loop 1 -i '" + std::string(BLUR_TEST_PICTURES_DIR) +
                          "/astronaut.png' -frames:v " + std::to_string(kDistinctFrames) +
                          " -vf \"scale=" + std::to_string(width * 11 / 10) + ":" +
                          std::to_string(width * 11 / 10) + ",crop=" + std::to_string(width) + ":" +
                          std::to_string(height) +
                          ":'20+20*sin(n/5)':20\" -pix_fmt yuv420p -f image2 -c:v rawvideo '" +
                          folder_ + "/frame%03d.yuv'";
    // Returning early leaves frames_ short, which is how ok() learns of a failure.
    if (system(command.c_str()) != 0) return;
    for (int i = 0; i < kDistinctFrames; ++i) {
      char name[32];
      // ffmpeg numbers its image files from 1, while frames_ counts from 0.
      std::snprintf(name, sizeof(name), "/frame%03d.yuv", i + 1);
      std::vector<uint8_t> frame = test_support::ReadWholeFileBytes(folder_ + name);
      if (frame.size() != exchange::I420FrameBytes(width, height)) return;
      frames_.push_back(std::move(frame));
    }
  }
  bool ok() const { return frames_.size() == kDistinctFrames; }
  const std::string& folder() const { return folder_; }
  // Wraps round, so frame 30 is picture 0 again, the same order in which the looping file source
  // plays them.
  const std::vector<uint8_t>& operator[](int i) const { return frames_[i % kDistinctFrames]; }

 private:
  int width_, height_;
  // Must stay above folder_, since members are initialised in the order of declaration and folder_
  // takes its path from this one.
  test_support::TemporaryFolder temporary_;
  const std::string folder_ = temporary_.path();
  std::vector<std::vector<uint8_t>> frames_;
};

struct PipelineRun {
  double period = 0;   // ms per frame
  double latency = 0;  // median ms from entering the element to leaving it
  int frames = 0;
};

// Filled by the two pad callbacks, which may run on different threads, hence the lock. `entered`
// holds just the frames now inside the element, keyed by their presentation time.
struct Probe {
  std::mutex lock;
  std::map<GstClockTime, Clock::time_point> entered;
  std::vector<double> latencies;
  std::vector<Clock::time_point> left;
};

GstPadProbeReturn Entered(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Probe* probe = static_cast<Probe*>(data);
  std::lock_guard<std::mutex> hold(probe->lock);
  // The time stamp is the only link between a buffer going in and the one coming out, so a latency
  // is recorded only if the element passes it on unchanged.
  probe->entered[GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info))] = Clock::now();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Left(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Probe* probe = static_cast<Probe*>(data);
  // Read before taking the lock, so that waiting for the other callback does not count as latency.
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(probe->lock);
  auto entry = probe->entered.find(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  if (entry != probe->entered.end()) {
    probe->latencies.push_back(Milliseconds(now - entry->second));
    probe->entered.erase(entry);
  }
  // Counted even without a matching entry, so the frame count and the period do not depend on the
  // time stamps.
  probe->left.push_back(now);
  return GST_PAD_PROBE_OK;
}

PipelineRun RunPipeline(const Frames& frames, int width, int height, const std::string& filter,
                        std::string* error) {
  // num-buffers ends the stream, which brings the end-of-stream message awaited below. sync=false
  // lets frames through as fast as they come instead of at 30 a second. The name is appended here
  // so that any filter can be found as "filter".
  std::string description = "multifilesrc location=" + frames.folder() +
                            "/frame%03d.yuv index=1 start-index=1 "
                            "stop-index=" +
                            std::to_string(kDistinctFrames) +
                            " loop=true num-buffers=" + std::to_string(kFrames) +
                            " caps=video/x-raw,format=I420,width=" + std::to_string(width) +
                            ",height=" + std::to_string(height) + ",framerate=30/1 ! " + filter +
                            " name=filter ! fakesink sync=false";
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
  PipelineRun run;
  if (pipeline == nullptr) {
    *error = parseError != nullptr ? parseError->message : "cannot make the pipeline";
    g_clear_error(&parseError);
    return run;
  }
  Probe probe;
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "filter");
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  GstPad* source = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, Entered, &probe, nullptr);
  gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, Left, &probe, nullptr);
  // These lookups each returned a reference of our own; the pipeline still holds the element and
  // its pads.
  gst_object_unref(sink);
  gst_object_unref(source);
  gst_object_unref(element);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Returns null when neither message comes within 120 seconds, which is treated as a failure like
  // an error message.
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message == nullptr || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    *error = "the pipeline failed: " + description;
  }
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  // Stops the streaming threads, so no callback can touch `probe` after this and it can be read
  // without the lock. An element must also be in this state before its last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  run.period = Period(probe.left);
  run.latency = Median(probe.latencies);
  run.frames = static_cast<int>(probe.left.size());
  return run;
}

struct HostRun {
  double period = 0;
  double roundTrip = 0;  // blur-host's own median, ms
  int frames = 0;
};

// blur-host --blur between two pipes: this process writes the Y4M frames and times each
// frame as it comes out.
HostRun RunHost(const Frames& frames, int width, int height, const std::string& logs,
                std::string* error) {
  HostRun run;
  int input[2], output[2], errors[2];
  if (pipe(input) != 0 || pipe(output) != 0 || pipe(errors) != 0) {
    *error = "no pipes";
    return run;
  }
  // Pipes that hold whole frames, so that blur-host reads and writes each in one call, as it
  // does with files.
  fcntl(input[1], F_SETPIPE_SZ, 8 << 20);
  fcntl(output[0], F_SETPIPE_SZ, 8 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  // The child keeps only the copies at 0, 1 and 2. If it still held the write end of its own
  // input, it would never see the end of that input.
  for (int descriptor : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) {
    posix_spawn_file_actions_addclose(&actions, descriptor);
  }
  std::vector<std::string> arguments = {BENCH_BLUR_HOST, "-q", "--blur", "--worker", BENCH_WORKER,
                                        "--log-dir",     logs, "-",      "-"};
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, which must stay unchanged until the
  // spawn.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copies of the child's ends closed, the reads below reach end of file once
  // the child has gone.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  if (spawned != 0) {
    *error = "cannot start blur-host";
    close(input[1]);
    close(output[0]);
    close(errors[0]);
    return run;
  }
  // Writing needs a thread of its own: the child stops reading when its output pipe is full, so
  // writing everything before reading would leave both sides waiting.
  std::thread writer([&] {
    std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                         " F30:1 Ip A1:1 C420jpeg\n";
    bool ok = write(input[1], header.data(), header.size()) == static_cast<ssize_t>(header.size());
    for (int i = 0; ok && i < kFrames; ++i) {
      ok = write(input[1], "FRAME\n", 6) == 6;
      const std::vector<uint8_t>& frame = frames[i];
      size_t done = 0;
      // A write may take only part of the frame, so the rest is offered again.
      while (ok && done < frame.size()) {
        ssize_t wrote = write(input[1], frame.data() + done, frame.size() - done);
        ok = wrote > 0;
        done += wrote > 0 ? static_cast<size_t>(wrote) : 0;
      }
    }
    // The end of input tells blur-host that no more frames follow.
    close(input[1]);
  });
  std::string summary;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t count;
    while ((count = read(errors[0], buffer, sizeof(buffer))) > 0) summary.append(buffer, count);
  });
  // Output: the header line, then "FRAME\n" and the frame's bytes each.
  std::vector<Clock::time_point> left;
  // The 6 is the length of "FRAME\n"; 1920x1080 gives 3110400 + 6 = 3110406 bytes.
  size_t frameBytes = exchange::I420FrameBytes(width, height) + 6;
  std::vector<char> chunk(1 << 20);
  size_t pending = 0;
  bool header = true;
  ssize_t count;
  while ((count = read(output[0], chunk.data(), chunk.size())) > 0) {
    size_t at = 0;
    if (header) {
      char* end = static_cast<char*>(std::memchr(chunk.data(), '\n', count));
      if (end == nullptr) continue;
      at = end - chunk.data() + 1;
      header = false;
    }
    // Only bytes are counted, not parsed. At 1280x720 a frame is 1382406 bytes, more than the 1
    // MiB buffer, so it takes at least two reads and is timed at the one that completes it.
    pending += count - at;
    while (pending >= frameBytes) {
      pending -= frameBytes;
      left.push_back(Clock::now());
    }
  }
  close(output[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // The error stream ends when the child's end closes; `summary` belongs to the reader thread
  // until this join.
  reader.join();
  close(errors[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) *error = "blur-host failed: " + summary;
  size_t median = summary.find("round trip median ");
  // 18 is the length of the text searched for; the figure after it is in microseconds. Without
  // that text roundTrip stays 0.
  if (median != std::string::npos) run.roundTrip = std::atof(summary.c_str() + median + 18) / 1000;
  run.period = Period(left);
  run.frames = static_cast<int>(left.size());
  return run;
}

void BM_BlurWorkerBlur(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // Static because this function runs once per size, while the element is registered once per
  // process.
  static bool initialised = [] {
    gst_init(nullptr, nullptr);
    return gst_element_register(nullptr, "blurworker", GST_RANK_NONE, BLUR_TYPE_WORKER);
  }();
  if (!initialised) return state.SkipWithError("cannot register blurworker");
  Frames frames(width, height);
  if (!frames.ok()) return state.SkipWithError("ffmpeg could not make the frames");
  std::string logs = frames.folder() + "/logs";
  std::string element = "blurworker blur=true worker=" BENCH_WORKER " log-dir=" + logs;
  PipelineRun best, identity;
  HostRun host;
  // Larger than any real period, so the first round always replaces it.
  best.period = identity.period = host.period = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      std::string error;
      PipelineRun through = RunPipeline(frames, width, height, element, &error);
      HostRun viaHost = RunHost(frames, width, height, logs, &error);
      PipelineRun alone = RunPipeline(frames, width, height, "identity", &error);
      if (!error.empty()) return state.SkipWithError(error.c_str());
      // A short run must not compete: with fewer than two frames its period is 0, which would win
      // as the fastest.
      if (through.frames != kFrames || viaHost.frames != kFrames || alone.frames != kFrames) {
        return state.SkipWithError("frames were lost");
      }
      // The whole run is kept, so the latency reported comes from the same run as the period.
      if (through.period < best.period) best = through;
      if (viaHost.period < host.period) host = viaHost;
      if (alone.period < identity.period) identity = alone;
    }
    // The time reported is that of one frame, in seconds, not of the whole run.
    state.SetIterationTime(best.period / 1000);
  }
  state.counters["fps"] = 1000 / best.period;
  state.counters["ms_per_frame"] = best.period;
  state.counters["latency_ms"] = best.latency;
  state.counters["host_fps"] = 1000 / host.period;
  state.counters["host_ms_per_frame"] = host.period;
  state.counters["host_round_trip_ms"] = host.roundTrip;
  state.counters["identity_ms_per_frame"] = identity.period;
  state.counters["identity_latency_ms"] = identity.latency;
  // Negative when the element is the faster of the two.
  state.counters["added_over_host_ms"] = best.period - host.period;
}
// One iteration is enough, since the function repeats the runs itself.
BENCHMARK(BM_BlurWorkerBlur)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
