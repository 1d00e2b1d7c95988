/*
 * Helpers that put deadlines and interruption around a host's waits on its channel, name new
 * channels, and word a worker's end. Both waits fix a deadline once and pass the channel only the
 * time still left, so a call that returns early never restarts the timeout. Between calls they
 * look at a flag that a signal handler may set.
 */
#include "exchange/host_steps.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/platform.h"

namespace exchange {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds: with 0.4 ms left it gives 0 and the loops stop. The steady
// clock keeps changes to the system time out of the count.
int32_t Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int32_t>(left.count()) : 0;
}

bool Set(const volatile sig_atomic_t* flag) { return flag != nullptr && *flag != 0; }

}  // namespace

std::string FreshChannelName(const std::string& prefix) {
  static std::atomic<uint32_t> count{0};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The longest tail fits: two numbers of ten digits, sixteen hex digits, three dashes and the
  // terminator make 40 bytes.
  char tail[64];
  std::snprintf(tail, sizeof(tail), "-%u-%u-%llx", platform::CurrentProcessId(), ++count,
                static_cast<unsigned long long>(now.count()));
  return prefix + tail;
}

int ApplyResolutionWithin(HostChannel* channel, int32_t width, int32_t height,
                          int32_t timeoutMilliseconds, const volatile sig_atomic_t* interrupted,
                          std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // Frames sent before the worker applied the size could pass before its effects start;
  // frames that come back meanwhile wait in the channel.
  int answer = channel->ApplyResolution(width, height, timeoutMilliseconds);
  while (answer == 0 && !Set(interrupted) && Remaining(deadline) > 0) {
    answer = channel->WaitForResolution(Remaining(deadline));
  }
  // An interruption also returns 0 but leaves `error` alone, which is how a caller can tell it
  // from a timeout.
  if (answer == 0 && !Set(interrupted)) {
    *error = "the worker did not apply the frame size " + std::to_string(width) + "x" +
             std::to_string(height) + " within " + std::to_string(timeoutMilliseconds / 1000) +
             " s";
  }
  return answer;
}

int AwaitWorkerExit(HostChannel* channel, int32_t timeoutMilliseconds,
                    const volatile sig_atomic_t* interrupted,
                    const std::function<bool(const HostEvent&)>& take) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (!Set(interrupted) && Remaining(deadline) > 0) {
    HostEvent event;
    int result = channel->WaitEvent(&event, Remaining(deadline));
    if (result < 0) return -1;
    if (result != 0) continue;
    // `take` runs before the type is tested, so the exit event is handed over as well.
    if (!take(event) || event.type == HostEventType::kWorkerExited) return 0;
  }
  // Also reached on a timeout or an interruption, so 0 alone does not mean that the worker has
  // gone.
  return 0;
}

std::string DescribeWorkerEnd(const WorkerExit& exit) {
  if (!exit.known) return "ended";
  // Windows has no signals: there a process always ends with a code, a crash with its status.
  if (exit.exited) return "ended with " + DescribeWorkerExit(exit);
  const std::string name = platform::SignalName(exit.signal);
  return "was " + DescribeWorkerExit(exit) + (name.empty() ? "" : " (SIG" + name + ")");
}

}  // namespace exchange
