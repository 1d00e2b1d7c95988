/*
 * Reads the process clock through an atomic function pointer; while that pointer is null,
 * LoopClock falls back to the platform's millisecond clock.
 */
#include "processing/loop_clock.h"

#include <atomic>

#include "platform/platform.h"

namespace processing {
namespace {

std::atomic<ClockSource> clockSource{nullptr};

}  // namespace

int32_t LoopClock() {
  const ClockSource source = clockSource.load(std::memory_order_relaxed);
  return source != nullptr ? source() : platform::ProcessClockMilliseconds();
}

void SetLoopClockForTesting(ClockSource source) { clockSource.store(source); }

}  // namespace processing
