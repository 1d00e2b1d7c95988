// blur-camera: a camera with background effects that call applications open as any other,
// changed while it runs over the session bus.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera_effects.h"
#include "camera/camera_name.h"
#include "camera/camera_options.h"
#include "camera/camera_pipeline.h"
#include "camera/camera_service.h"
#include "camera/process_usage.h"
#include "camera/settings_file.h"
#include "log/log_file.h"

namespace {

using camera::CameraEffects;
using camera::CameraOptions;
using camera::CameraStatus;

void Say(const std::string& line) {
  std::fprintf(stderr, "blur-camera: %s\n", line.c_str());
  std::fflush(stderr);
}

// The running camera: its effects, its status, and the pipeline that shows them.
class Camera : public camera::CameraControl {
 public:
  // Neither the loop nor the bus gets a reference here, so both must stay valid for as long as the
  // camera's calls use them; Run releases them after Stop.
  Camera(const CameraOptions& options, GMainLoop* loop, GDBusConnection* bus)
      : options_(options), loop_(loop), bus_(bus) {}

  // Builds and plays the pipeline, then fills the status and adds the one-second timer last, so
  // OnSecond can use pipeline_ without testing it. On failure it says why and returns -1, with no
  // timer added.
  int Start(const CameraEffects& effects) {
    effects_ = effects;
    camera::PipelineEvents events;
    // Reads pipeline_ when the event fires, not when the lambda is made: the pointer is only
    // assigned once Create has returned.
    events.firstFrame = [this] {
      Say("publishing " + pipeline_->sourceDescription() + " as " + pipeline_->destination() +
          ", " + pipeline_->format());
    };
    events.warning = [this](const std::string& text) { Warn(text); };
    // An error quits the main loop rather than the process, so Run still stops the pipeline and
    // leaves the bus before it returns exit code 1.
    events.error = [this](const std::string& text) {
      Say(text);
      exitCode_ = 1;
      g_main_loop_quit(loop_);
    };
    std::string error;
    pipeline_ = camera::CameraPipeline::Create(options_, effects_, events, &error);
    if (pipeline_ == nullptr || pipeline_->Play(&error) != 0) {
      Say(error);
      return -1;
    }
    status_.source = pipeline_->sourceDescription();
    status_.destination = pipeline_->destination();
    status_.format = pipeline_->format();
    // The starting point of the first rate: OnSecond divides the frames counted since here by the
    // time passed since here.
    lastFrames_ = 0;
    lastSample_ = g_get_monotonic_time();
    g_timeout_add_seconds(1, OnSecond, this);
    return 0;
  }

  void Stop() {
    if (pipeline_ != nullptr) pipeline_->Stop();
  }
  int exitCode() const { return exitCode_; }

  const CameraEffects& effects() const override { return effects_; }
  const CameraStatus& status() const override { return status_; }

  // Parses all settings into one change before touching anything, so one bad setting leaves the
  // camera as it was. An empty result means success. Other text is for the caller to show, and
  // does not always mean that nothing changed: see the failed save at the end.
  std::string Change(const std::vector<std::string>& settings) override {
    // Run puts this object on the bus before Start creates the pipeline.
    if (pipeline_ == nullptr) return "the camera is starting; try again";
    camera::EffectsChange change;
    std::string error;
    for (const std::string& setting : settings) {
      if (camera::ParseEffectSetting(setting, &change, &error) != 0) return error;
    }
    CameraEffects next = effects_;
    camera::ApplyEffectsChange(change, &next);
    // Only a picture named by this change is checked; switching the blur alone does not look at
    // the current background again.
    if (change.setBackground && !next.background.empty()) {
      std::string resolved;
      std::string why = camera::CheckPicture(next.background, &resolved);
      if (!why.empty()) {
        std::string kept = effects_.background.empty() ? "none" : effects_.background;
        std::string warning = why + "; the background stays " + kept;
        Warn(warning);
        return warning;
      }
      // From here on the resolved path is what gets shown, announced and saved, not the text the
      // caller sent.
      next.background = resolved;
    }
    // Saving comes last: when it fails, the new effects are already in force and announced, and
    // the answer says that they were not stored.
    effects_ = next;
    pipeline_->SetEffects(effects_);
    camera::AnnounceEffects(bus_, options_.name, effects_);
    if (camera::SaveCameraEffects(options_.name, effects_, &error) != 0) {
      Warn(error);
      return "the settings apply, but " + error;
    }
    return "";
  }

 private:
  // Says the warning and keeps it as the last one in the status, where it stays until another
  // replaces it. Restarts are counted by a phrase in the text, so rewording that message at its
  // source stops the count.
  void Warn(const std::string& text) {
    Say("warning: " + text);
    status_.lastWarning = text;
    // The element says so when it replaces a worker that died or hung.
    if (text.find("starting a new one") != std::string::npos) ++status_.workerRestarts;
  }

  static gboolean OnSecond(gpointer data) {
    Camera* self = static_cast<Camera*>(data);
    int64_t now = g_get_monotonic_time();
    int64_t frames = self->pipeline_->frames();
    // Divides by the time that really passed, as a timer may fire late: 45 frames over 1,500,000
    // microseconds give 45 * 1e6 / 1,500,000 = 30 per second.
    if (now > self->lastSample_) {
      self->status_.framesPerSecond =
          static_cast<double>(frames - self->lastFrames_) * 1e6 / (now - self->lastSample_);
    }
    self->lastFrames_ = frames;
    self->lastSample_ = now;
    std::vector<double> latencies = self->pipeline_->TakeLatencies();
    // With no new latencies the previous median stays in the status. nth_element puts only the
    // middle value in its place, which is cheaper than a full sort; for an even count it is the
    // upper of the two, so 10, 20, 30, 40 give 30.
    if (!latencies.empty()) {
      std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2,
                       latencies.end());
      self->status_.latencyMilliseconds = latencies[latencies.size() / 2];
    }
    // Sample measures from its own previous call, so another caller would shorten the span this
    // one covers.
    self->status_.workerCpuPercent = self->cpu_.Sample();
    return G_SOURCE_CONTINUE;
  }

  CameraOptions options_;
  GMainLoop* loop_;
  GDBusConnection* bus_;
  CameraEffects effects_;
  CameraStatus status_;
  // Null until Create succeeds in Start; Change and Stop test for that.
  std::unique_ptr<camera::CameraPipeline> pipeline_;
  camera::WorkerCpuShare cpu_;
  int64_t lastFrames_ = 0;
  int64_t lastSample_ = 0;
  int exitCode_ = 0;
};

// GLib runs this from the main loop, not inside the signal handler, so it may call GLib freely. It
// stays installed to catch later signals too.
gboolean OnStopSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

// Takes the camera's name on the bus first, so a start that cannot have it ends before reading
// settings or opening a pipeline. Any step that fails ends with 1; otherwise the result is the
// camera's own exit code.
int Run(const CameraOptions& options) {
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (bus == nullptr) {
    Say(std::string("cannot reach the session bus: ") + failure->message);
    g_error_free(failure);
    return 1;
  }
  std::string error;
  if (camera::OwnCameraName(bus, options.name, &error) != 0) {
    Say(error);
    return 1;
  }
  // The stored settings, and over them what the command line asks for.
  CameraEffects effects;
  // Not fatal: the values that could be read are in `effects`, and the command line is laid over
  // them next.
  if (camera::LoadCameraEffects(options.name, &effects, &error) != 0) Say("warning: " + error);
  camera::ApplyEffectsChange(options.effects, &effects);
  if (!effects.background.empty()) {
    std::string resolved;
    std::string why = camera::CheckPicture(effects.background, &resolved);
    if (!why.empty()) {
      // A picture asked for on the command line must work, or the start fails. A stored one that
      // no longer passes the check only costs the background replacement.
      if (options.effects.setBackground) {
        Say(why);
        return 1;
      }
      Say("warning: " + why + "; no background replacement");
      resolved.clear();
    }
    effects.background = resolved;
  }
  error = camera::FindEffectsElement();
  if (!error.empty()) {
    Say(error);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Camera running(options, loop, bus);
  guint served = camera::ServeCamera(bus, options.name, &running, &error);
  if (served == 0) {
    Say(error);
    return 1;
  }
  if (running.Start(effects) != 0) return 1;
  g_unix_signal_add(SIGINT, OnStopSignal, loop);
  g_unix_signal_add(SIGTERM, OnStopSignal, loop);
  g_main_loop_run(loop);
  // The pipeline stops while the loop and the bus still exist, since its error event uses the
  // loop.
  running.Stop();
  g_dbus_connection_unregister_object(bus, served);
  g_object_unref(bus);
  g_main_loop_unref(loop);
  return running.exitCode();
}

}  // namespace

// Only the run command goes past the switch and needs GStreamer; the others return their own exit
// code from it. A command line that cannot be parsed gives 2, apart from the 1 of a failed run.
int main(int argc, char** argv) {
  CameraOptions options;
  std::string error;
  if (camera::ParseCameraOptions(argc, argv, &options, &error) != 0) {
    Say(error + " (see --help)");
    return 2;
  }
  switch (options.command) {
    case camera::Command::kHelp:
      std::fputs(camera::kCameraUsage, stdout);
      return 0;
    case camera::Command::kSet:
      return camera::SetCameraSettings(options.name, options.settings);
    case camera::Command::kStatus:
      return camera::PrintCameraStatus(options.name);
    case camera::Command::kRun:
      break;
  }
  // The worker's picture decoders check background pictures here; their log lines are the
  // worker's and are dropped.
  logging::LogFile::Instance().Close();
  gst_init(nullptr, nullptr);
  return Run(options);
}
