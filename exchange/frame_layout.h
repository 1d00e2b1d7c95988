// The I420 frame layout shared by the host and the worker: a W x H luma plane (stride W),
// then the U and V planes of ceil(W/2) x ceil(H/2) each (stride ceil(W/2)).
#pragma once

#include <cstdint>

#include "external/shared_buffer_exchange.h"

namespace exchange {

// Largest width or height a channel carries.
constexpr int32_t kMaxFrameDimension = 8192;

// Slot numbers run from 0 to kMaxSlots - 1, so a host can keep per-slot records in an array of
// this size.
constexpr uint32_t kMaxSlots = 64;
// Slots of one resolution; half of all, so that the slots of the old size that are still in
// use and a full set of the new size fit side by side across a resolution change.
constexpr int32_t kMaxSlotsPerResolution = static_cast<int32_t>(kMaxSlots / 2);

inline int32_t ChromaWidth(int32_t width) { return width / 2 + (width & 1); }
inline int32_t ChromaHeight(int32_t height) { return height / 2 + (height & 1); }

inline uint64_t I420FrameBytes(int32_t width, int32_t height) {
  return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) +
         2 * static_cast<uint64_t>(ChromaWidth(width)) *
             static_cast<uint64_t>(ChromaHeight(height));
}

// Bytes of a frame slot: the PreparedBuffer head followed by the pixels.
inline uint64_t SlotBytes(int32_t width, int32_t height) {
  return kPreparedBufferPixelOffset + I420FrameBytes(width, height);
}

inline bool ValidFrameSize(int32_t width, int32_t height) {
  return width >= 0 && height >= 0 && width <= kMaxFrameDimension && height <= kMaxFrameDimension;
}

// Largest slot a channel carries.
inline uint64_t MaxSlotBytes() { return SlotBytes(kMaxFrameDimension, kMaxFrameDimension); }

}  // namespace exchange
