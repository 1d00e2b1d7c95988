// blur-camera at 1280x720 and 30 fps, its test pattern with blur on, in a media session of the
// benchmark's own (a session bus, PipeWire, WirePlumber).
//
// Latency: the camera's own pipeline (camera/camera_pipeline) runs in this process and a
// pipewiresrc consumer in a process of its own (camera_consumer), both on the system's
// monotonic clock; a frame's latency is from its source timestamp (base time + running time,
// taken as it leaves the source) to its arrival at the consumer. pipewiresink copies frames
// into buffers of its own and carries neither their timestamps nor their numbers, so each frame
// is made flat grey at a level of its own as it leaves the source: a blur and a blend of a flat
// picture leave it as it is, and the consumer reads the level back. The
// blurworker element and identity in its place take turns, four rounds each, and each round's
// median and 99th percentile count; the figures are the medians over the rounds.
//
// CPU: the blur-camera program itself with a consumer reading it, over five seconds: its whole
// process (every thread) and the blur-worker child, in percent of one core, each of four
// rounds; the medians count.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/element_probes.h"
#include "camera/camera_options.h"
#include "camera/camera_pipeline.h"
#include "camera/process_usage.h"
#include "testing/media_session.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

constexpr int kRounds = 4;
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 150;
constexpr int kCpuSeconds = 5;

int64_t MonotonicNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  size_t at = std::min(values.size() - 1, static_cast<size_t>(q * values.size()));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

// One session for the whole run; this process joins it as well.
struct Session {
  test_support::TemporaryFolder folder;
  test_support::MediaSession media;
  bool started = false;

  Session() {
    std::vector<std::string> environment = {
        "GST_PLUGIN_PATH=" BLUR_BINARY_DIR "/gstreamer-1.0",
        "GST_REGISTRY=" + folder.File("registry.bin"),
        "BLUR_EXCHANGE_DIR=" + folder.File("channels"),
        "HOME=" + folder.path(),
        "XDG_CONFIG_HOME=" + folder.File("config"),
        "XDG_STATE_HOME=" + folder.File("state"),
        "PATH=" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin")};
    std::string error;
    started = media.Start(folder.path(), environment, &error);
    if (!started) {
      std::fprintf(stderr, "camera_bench: %s\n", error.c_str());
      return;
    }
    for (const std::string& entry : media.environment()) {
      size_t equals = entry.find('=');
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    gst_init(nullptr, nullptr);
  }
};

// Ends with the program, and with it the bus, PipeWire and WirePlumber and their folder.
Session& TheSession() {
  static Session session;
  return session;
}

// Levels a few steps apart, so that rounding in the effects cannot take one for its neighbour;
// they come round again only after far more than a frame's latency.
constexpr int kLevels = 50;
constexpr int kLevelStep = 4;
constexpr int kFirstLevel = 24;

int LevelOf(int64_t frame) { return kFirstLevel + kLevelStep * static_cast<int>(frame % kLevels); }

// The nearest level the source gives, for a level read back.
int NearestLevel(int read) {
  int step = (read - kFirstLevel + kLevelStep / 2) / kLevelStep;
  return kFirstLevel + kLevelStep * std::max(0, std::min(kLevels - 1, step));
}

// Source timestamps by frame number, and the latencies of the frames that reached the consumer.
struct LatencyRecord {
  std::mutex lock;
  GstElement* camera = nullptr;
  int64_t frames = 0;
  std::map<int, int64_t> shown;    // luma level -> source timestamp on the monotonic clock
  std::vector<double> latencies;   // milliseconds
  std::map<int, int64_t> entered;  // luma level -> when the frame entered the effects
  std::vector<double> inside;      // milliseconds a frame spent in the effects element
};

GstPadProbeReturn OnEffectsIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
  LatencyRecord* record = static_cast<LatencyRecord*>(data);
  GstMapInfo map;
  if (!gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  int level = NearestLevel(map.data[0]);
  gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
  std::lock_guard<std::mutex> hold(record->lock);
  record->entered[level] = MonotonicNanoseconds();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnEffectsOut(GstPad*, GstPadProbeInfo* info, gpointer data) {
  int64_t now = MonotonicNanoseconds();
  LatencyRecord* record = static_cast<LatencyRecord*>(data);
  GstMapInfo map;
  if (!gst_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  int level = NearestLevel(map.data[map.size / 3]);
  gst_buffer_unmap(GST_PAD_PROBE_INFO_BUFFER(info), &map);
  std::lock_guard<std::mutex> hold(record->lock);
  auto entered = record->entered.find(level);
  if (entered != record->entered.end()) {
    record->inside.push_back(static_cast<double>(now - entered->second) / 1e6);
    record->entered.erase(entered);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnSourceFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  LatencyRecord* record = static_cast<LatencyRecord*>(data);
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  int level = LevelOf(record->frames++);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    // Y is the first two thirds of an I420 frame of even size; U and V grey.
    size_t luma = map.size * 2 / 3;
    std::memset(map.data, level, luma);
    std::memset(map.data + luma, 128, map.size - luma);
    gst_buffer_unmap(buffer, &map);
  }
  // The live test pattern's segment starts at 0: its timestamps are running times.
  int64_t stamp = static_cast<int64_t>(gst_element_get_base_time(record->camera)) +
                  static_cast<int64_t>(GST_BUFFER_PTS(buffer));
  std::lock_guard<std::mutex> hold(record->lock);
  record->shown[level] = stamp;
  return GST_PAD_PROBE_OK;
}

// One round: the camera with `element`, read until enough frames came. Median and p99 in ms,
// or false when the frames did not come.
bool MeasureLatency(const std::string& element, double* median, double* p99, double* inside) {
  camera::CameraOptions options;
  options.name = "bench-" + element;
  options.source = camera::SourceKind::kTestPattern;
  options.effectsElement = element;
  camera::CameraEffects effects;
  effects.blur = true;
  std::string error;
  std::unique_ptr<camera::CameraPipeline> pipeline =
      camera::CameraPipeline::Create(options, effects, {}, &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "camera_bench: %s\n", error.c_str());
    return false;
  }
  LatencyRecord record;
  record.camera = pipeline->pipeline();
  GstIterator* sources = gst_bin_iterate_sources(GST_BIN(record.camera));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnSourceFrame, &record, nullptr);
    gst_object_unref(pad);
    g_value_unset(&item);
  }
  gst_iterator_free(sources);
  // The time a frame spends in the effects element, for what the rest adds.
  GstIterator* elements = gst_bin_iterate_elements(GST_BIN(record.camera));
  while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    GstElement* part = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(part);
    if (factory != nullptr && element == GST_OBJECT_NAME(factory)) {
      bench::ProbeElementPads(part, OnEffectsIn, OnEffectsOut, &record);
    }
    g_value_unset(&item);
  }
  gst_iterator_free(elements);
  if (pipeline->Play(&error) != 0 || !TheSession().media.WaitForNode(options.name, 60000)) {
    std::fprintf(stderr, "camera_bench: the camera did not come up: %s\n", error.c_str());
    return false;
  }
  // The consumer in a process of its own, as a call application is: a line a frame. (A
  // pipewiresrc that names no caps at all does not negotiate with the camera node.)
  test_support::ChildProcess consumer;
  if (!consumer.Start({BENCH_CAMERA_CONSUMER, options.name}, TheSession().media.environment(),
                      TheSession().folder.File("consumer.txt"))) {
    return false;
  }
  std::string pending;
  int frames = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (record.latencies.size() < static_cast<size_t>(kMeasuredFrames) &&
         std::chrono::steady_clock::now() < deadline) {
    char block[256];
    size_t got = 0;
    // A line at a time is enough at 30 frames a second.
    if (!consumer.ReadSome(block, sizeof(block), 20000, &got)) break;
    pending.append(block, got);
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      int level = 0;
      long long arrived = 0;
      if (std::sscanf(pending.c_str(), "%d %lld", &level, &arrived) != 2) continue;
      std::lock_guard<std::mutex> hold(record.lock);
      auto shown = record.shown.find(NearestLevel(level));
      if (shown == record.shown.end()) continue;
      if (++frames > kWarmUpFrames) {
        record.latencies.push_back(static_cast<double>(arrived - shown->second) / 1e6);
      }
      // A level is shown once a round: the frame that came is the latest with it.
      record.shown.erase(shown);
    }
  }
  bool enough = record.latencies.size() >= static_cast<size_t>(kMeasuredFrames);
  consumer.Stop(SIGINT, 10000);
  pipeline->Stop();
  std::lock_guard<std::mutex> hold(record.lock);
  *median = Median(record.latencies);
  *p99 = Quantile(record.latencies, 0.99);
  *inside = Median(record.inside);
  return enough;
}

void BM_CameraLatency(benchmark::State& state) {
  if (!TheSession().started) {
    state.SkipWithError("no media session");
    return;
  }
  std::vector<double> medians[2], p99s[2], insides[2];
  const char* elements[2] = {"blurworker", "identity"};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int which = 0; which < 2; ++which) {
        double median = 0, p99 = 0, inside = 0;
        if (!MeasureLatency(elements[which], &median, &p99, &inside)) {
          state.SkipWithError("the frames did not reach the consumer");
          return;
        }
        medians[which].push_back(median);
        p99s[which].push_back(p99);
        insides[which].push_back(inside);
      }
    }
  }
  state.counters["median_ms"] = Median(medians[0]);
  state.counters["p99_ms"] = Median(p99s[0]);
  state.counters["identity_median_ms"] = Median(medians[1]);
  state.counters["identity_p99_ms"] = Median(p99s[1]);
  state.counters["added_median_ms"] = Median(medians[0]) - Median(medians[1]);
  // A frame's time in blurworker: the processing time that the added latency compares with.
  state.counters["in_element_ms"] = Median(insides[0]);
}
BENCHMARK(BM_CameraLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The blur-camera program and its worker, while a consumer reads the camera.
void BM_CameraCpu(benchmark::State& state) {
  Session& session = TheSession();
  if (!session.started) {
    state.SkipWithError("no media session");
    return;
  }
  std::vector<double> cameraShares, workerShares;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      test_support::ChildProcess camera, consumer;
      if (!camera.Start(
              {BLUR_BINARY_DIR "/blur-camera", "--source", "test", "--blur", "--name", "bench-cpu"},
              session.media.environment()) ||
          !camera.WaitForText("blur-camera: publishing", 60000) ||
          !session.media.WaitForNode("bench-cpu", 60000) ||
          !consumer.Start({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=bench-cpu", "!",
                           "video/x-raw", "!", "fakesink", "sync=false"},
                          session.media.environment(), session.folder.File("consumer.txt"))) {
        state.SkipWithError(("the camera did not come up: " + camera.Output()).c_str());
        return;
      }
      // Past the worker's start and the model's load.
      std::vector<pid_t> workers;
      test_support::WaitUntil(
          [&] {
            workers = test_support::ChildrenOf(camera.pid(), test_support::Zombies::kLeftOut);
            return !workers.empty();
          },
          60000);
      if (workers.empty()) {
        state.SkipWithError("no worker");
        return;
      }
      timespec pause{1, 0};
      nanosleep(&pause, nullptr);
      int64_t wallBefore = MonotonicNanoseconds();
      int64_t cameraBefore = camera::ProcessCpuNanoseconds(camera.pid());
      int64_t workerBefore = camera::ProcessCpuNanoseconds(workers[0]);
      timespec measured{kCpuSeconds, 0};
      nanosleep(&measured, nullptr);
      int64_t wall = MonotonicNanoseconds() - wallBefore;
      int64_t cameraCpu = camera::ProcessCpuNanoseconds(camera.pid()) - cameraBefore;
      int64_t workerCpu = camera::ProcessCpuNanoseconds(workers[0]) - workerBefore;
      // The camera's whole share: its own threads and the worker's.
      cameraShares.push_back(100.0 * static_cast<double>(cameraCpu + workerCpu) / wall);
      workerShares.push_back(100.0 * static_cast<double>(workerCpu) / wall);
      consumer.Stop(SIGINT, 10000);
      camera.Stop(SIGTERM, 20000);
    }
  }
  state.counters["camera_cpu_percent"] = Median(cameraShares);
  state.counters["worker_cpu_percent"] = Median(workerShares);
  state.counters["camera_over_worker"] = Median(cameraShares) / Median(workerShares);
}
BENCHMARK(BM_CameraCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
