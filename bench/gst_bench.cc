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
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/element_probes.h"
#include "bench/host_runs.h"
#include "exchange/frame_layout.h"
#include "gst/blur_worker_element.h"
#include "testing/temporary_folder.h"

namespace {

using bench::Clock;
using bench::Milliseconds;
using bench::ProbeElementPads;
constexpr int kDistinctFrames = bench::kPanFrames;
// Eight passes over the 30 distinct pictures.
constexpr int kFrames = 240;
constexpr int kRuns = 3;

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

// The frames in a folder of their own, which the pipeline reads.
class Frames {
 public:
  Frames(int width, int height) : frames_(temporary_.path(), width, height) {}
  bool ok() const { return frames_.ok(); }
  const std::string& folder() const { return temporary_.path(); }
  const std::vector<uint8_t>& operator[](int i) const { return frames_[i]; }
  std::string Header() const { return frames_.Header(); }

 private:
  test_support::TemporaryFolder temporary_;  // made before the frames, which are written in it
  bench::PanFrames frames_;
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
  ProbeElementPads(element, Entered, Left, &probe);
  gst_object_unref(element);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message == nullptr || GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    *error = "the pipeline failed: " + description;
  }
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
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

// blur-host --blur between two pipes that hold whole frames (as with ffmpeg): this process
// writes the Y4M frames and times each frame as it comes out.
HostRun RunHost(const Frames& frames, int width, int height, const std::string& logs,
                std::string* error) {
  bench::HostCall call;
  call.host = BENCH_BLUR_HOST;
  call.worker = BENCH_WORKER;
  call.logs = logs;
  call.frameBytes = exchange::I420FrameBytes(width, height);
  call.wholeFramePipes = true;
  bench::HostRun host = bench::RunHost(call, [&](int descriptor) {
    std::string header = frames.Header();
    bool ok = bench::WriteAll(descriptor, header.data(), header.size());
    for (int i = 0; ok && i < kFrames; ++i) {
      ok = bench::WriteAll(descriptor, "FRAME\n", 6) &&
           bench::WriteAll(descriptor, frames[i].data(), frames[i].size());
    }
  });
  if (!host.error.empty()) *error = host.error;
  HostRun run;
  run.roundTrip = host.ownMedian;
  run.period = Period(host.left);
  run.frames = static_cast<int>(host.left.size());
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
