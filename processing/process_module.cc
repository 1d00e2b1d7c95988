#include "processing/process_module.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "log/log_bridges.h"
#include "log/log_file.h"
#include "processing/cpu_usage.h"
#include "processing/loop_clock.h"

namespace processing {
namespace {

constexpr int32_t kCpuReportInterval = 2000;  // ms
constexpr int32_t kFpsWindow = 1000;          // ms
constexpr std::chrono::milliseconds kWaitLimit{300};

// Writes `prefix` followed by `value` in decimal and `suffix`, composed on the stack and
// passed with its exact length. Only called when a line is due.
template <size_t PrefixSize, size_t SuffixSize = 1>
void LogNumber(const char (&prefix)[PrefixSize], int32_t value,
               const char (&suffix)[SuffixSize] = "") {
  // An int32_t takes at most 11 characters, as in -2147483648, so the 16 spare bytes hold it and
  // to_chars cannot run out of room.
  char line[PrefixSize + SuffixSize + 16];
  char* end = line;
  std::memcpy(end, prefix, PrefixSize - 1);
  end += PrefixSize - 1;
  end = std::to_chars(end, line + sizeof(line), value).ptr;
  std::memcpy(end, suffix, SuffixSize - 1);
  end += SuffixSize - 1;
  logging::LogFile::Instance().Write(0, line, static_cast<int32_t>(end - line));
}

}  // namespace

ProcessModule::ProcessModule() {
  // Before the exchange module exists, so that its messages from creation on reach the log.
  img_log_set_level(32);
  img_log_set_callback(logging::ImgLogBridge);
  SharedBufferExchangeApi::SetLogCallback(logging::ExchangeLogBridge);
}

ProcessModule::~ProcessModule() = default;

void ProcessModule::NoteEvent(std::atomic<bool>* flag) {
  // The loop tests its conditions and goes to sleep under this same mutex, so the flag cannot
  // change between its test and its wait. Notifying before the store is enough, because the woken
  // loop needs the mutex before it can test again.
  std::lock_guard<std::mutex> lock(mutex);
  wakeup.notify_one();
  flag->store(true);
}

void ProcessModule::OnBufferPrepared(int32_t) {
  std::lock_guard<std::mutex> lock(mutex);
  wakeup.notify_one();
  // A count, not a flag: two frames announced before a pass need two retrievals.
  pendingFrames.fetch_add(1);
}

void ProcessModule::OnResolutionChanged(int32_t, int32_t) { NoteEvent(&resolutionChanged); }

void ProcessModule::OnFunctionChanged() { NoteEvent(&functionChanged); }

void ProcessModule::OnNotification3(int32_t) {}
void ProcessModule::OnNotification5(int32_t) {}
void ProcessModule::OnNotification6(int32_t) {}

void ProcessModule::OnProcessNormalExit(int32_t) {
  logging::LogFixed(" OnProcessNormalExit");
  running.store(false);
}

int ProcessModule::Run() {
  while (running.load()) {
    const int32_t now = LoopClock();
    if (ClockDifference(now, lastCpuReport) > kCpuReportInterval) {
      LogNumber(" process cpu usage = ", GetProcessCpuUsage(), "%");
      lastCpuReport = now;
    }

    {
      std::unique_lock<std::mutex> lock(mutex);
      bool timedOut = false;
      while (!functionChanged.load() && pendingFrames.load() == 0 && !resolutionChanged.load()) {
        if (wakeup.wait_for(lock, kWaitLimit) == std::cv_status::timeout) {
          timedOut = true;
          break;
        }
      }
      if (timedOut) continue;
    }

    while (functionChanged.load()) {
      functionChanged.store(false);
      const int result = UpdateFunction();
      if (result != 0) LogNumber(" update funtion failed:", result);
    }
    if (pendingFrames.load() != 0 && !TakeOneFrame()) continue;
    if (resolutionChanged.load()) {
      resolutionChanged.store(false);
      UpdateResolution();
    }
  }

  if (effectsHandle != nullptr) {
    Img_Bgproc_Deinit(effectsHandle);
    effectsHandle = nullptr;
  }
  if (exchange != nullptr) {
    exchange->NotifyState(StateClosing);
    // The module knows at its end whether it ever joined the channel.
    channelNotJoined = SharedBufferExchangeApi::DestroyModule(exchange) == DestroyedNeverJoined;
    exchange = nullptr;
  }
  logging::LogFixed(" Close Quelmarditon.");
  return 0;
}

bool ProcessModule::TakeOneFrame() {
  pendingFrames.fetch_sub(1);
  PreparedBufferRef ref;
  std::memset(&ref, 0, sizeof(ref));
  const int result = exchange->RetrievePreparedBuffer(&ref);
  if (result != 0 && result != 1) {
    logging::LogFixed(" RetrievePreparedBuffer failed.");
    return false;
  }

  PreparedBuffer* buffer = ref.buffer;
  EffectImage image{};
  image.format = kEffectImageFormatI420;
  image.pixels = PreparedBufferPixels(buffer);
  image.width = buffer->width;
  image.height = buffer->height;
  image.stride = image.width;
  if (image.width != 0 && image.height != 0) Img_Bgproc_Run(effectsHandle, &image);

  // A flag, not a start of 0: the clock reads 0 in the process's first millisecond, and a
  // window opened then would be opened again at every frame until the clock moved on.
  if (!fpsWindowOpen) {
    fpsWindowStart = LoopClock();
    fpsWindowOpen = true;
  }
  const int32_t t = LoopClock();
  if (ClockDifference(t, fpsWindowStart) > kFpsWindow) {
    LogNumber(" process fps=", fpsCount);
    fpsCount = 0;
    fpsWindowStart = t;
  }
  ++fpsCount;

  exchange->ReturnProcessedBuffer(&ref);
  exchange->NotifyState(StateFrameProcessed);
  return true;
}

}  // namespace processing
