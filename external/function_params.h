// The effect settings record that the exchange delivers to the worker.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of FunctionParams::flags. Bit 0 and bits 5 to 31 carry no meaning.
enum : uint32_t {
  kFunctionBlur = 1u << 1,
  kFunctionBackground = 1u << 2,
  kFunctionFaceBeauty = 1u << 3,
  kFunctionWle = 1u << 4,
};

constexpr size_t kFunctionPathCapacity = 256;

struct FunctionParams {
  uint32_t flags;
  int32_t beautyLevel1;
  int32_t beautyLevel2;
  int32_t beautyLevel3;
  char path[kFunctionPathCapacity];  // UTF-8, only the first pathLength bytes count
  uint32_t pathLength;               // 0 to 256
};
static_assert(sizeof(FunctionParams) == 276, "FunctionParams is 276 bytes");
static_assert(offsetof(FunctionParams, flags) == 0, "flags at 0");
static_assert(offsetof(FunctionParams, beautyLevel1) == 4, "beautyLevel1 at 4");
static_assert(offsetof(FunctionParams, beautyLevel2) == 8, "beautyLevel2 at 8");
static_assert(offsetof(FunctionParams, beautyLevel3) == 12, "beautyLevel3 at 12");
static_assert(offsetof(FunctionParams, path) == 16, "path at 16");
static_assert(offsetof(FunctionParams, pathLength) == 272, "pathLength at 272");
