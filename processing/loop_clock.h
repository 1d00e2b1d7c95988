// The process clock as the processing loop reads it, with a seam for tests.
#pragma once

#include <cstdint>

namespace processing {

using ClockSource = int32_t (*)();

// Milliseconds of the process clock (wall-clock time since the process started).
int32_t LoopClock();

// Replaces the clock the loop reads; null restores the process clock. For tests only.
void SetLoopClockForTesting(ClockSource source);

// a - b of two clock readings as a signed 32-bit difference, well defined across wrap-around.
inline int32_t ClockDifference(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace processing
