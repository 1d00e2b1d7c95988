// The background-effects library as the worker sees it: C functions on I420 pictures.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Opaque library instance; null means none.
typedef void* EffectsHandle;
static_assert(sizeof(EffectsHandle) == sizeof(void*), "EffectsHandle is pointer-sized");

struct EffectsInitParams {
  int32_t width;
  int32_t height;
  int32_t processWidth;   // the worker sends the frame size twice
  int32_t processHeight;
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t reserved2;
  uint32_t reserved3;
};
static_assert(offsetof(EffectsInitParams, width) == 0, "width at 0");
static_assert(offsetof(EffectsInitParams, height) == 4, "height at 4");
static_assert(offsetof(EffectsInitParams, processWidth) == 8, "processWidth at 8");
static_assert(offsetof(EffectsInitParams, processHeight) == 12, "processHeight at 12");
static_assert(offsetof(EffectsInitParams, reserved0) == 16, "reserved0 at 16");
static_assert(offsetof(EffectsInitParams, reserved1) == 24, "reserved1 at 24");
static_assert(offsetof(EffectsInitParams, reserved2) == 32, "reserved2 at 32");
static_assert(offsetof(EffectsInitParams, reserved3) == 40, "reserved3 at 40");

struct BlfParams {
  int32_t enable;  // 0 or 1
};
static_assert(sizeof(BlfParams) == 4, "BlfParams is one word");

// Face beauty. The three strengths run 0 to 100 (larger values are clamped). The worker
// fills them in the reverse of the settings' order: the settings' first level lands in
// `smoothing`, the second in `brightening`, the third in `warmth`.
struct FbParams {
  int32_t enable;
  int32_t warmth;       // word at 4: rosy warmth of the skin tone
  int32_t brightening;  // word at 8: skin brightening
  int32_t smoothing;    // word at 12: edge-preserving skin smoothing
};
static_assert(offsetof(FbParams, enable) == 0, "enable at 0");
static_assert(offsetof(FbParams, warmth) == 4, "warmth at 4");
static_assert(offsetof(FbParams, brightening) == 8, "brightening at 8");
static_assert(offsetof(FbParams, smoothing) == 12, "smoothing at 12");

// Low-light enhancement.
struct WleParams {
  int32_t enable;
  int32_t level;
};
static_assert(offsetof(WleParams, enable) == 0, "enable at 0");
static_assert(offsetof(WleParams, level) == 4, "level at 4");

// An I420 picture: Y plane (stride = width), then U, then V, each ceil(width/2) x
// ceil(height/2) with stride ceil(width/2).
struct EffectImage {
  int32_t format;  // 0: I420 in one block
  int32_t unused;
  uint8_t* pixels;
  int32_t width;
  int32_t height;
  int32_t stride;
};
static_assert(offsetof(EffectImage, format) == 0, "format at 0");
static_assert(offsetof(EffectImage, pixels) == 8, "pixels at 8");
static_assert(offsetof(EffectImage, width) == 16, "width at 16");
static_assert(offsetof(EffectImage, height) == 20, "height at 20");
static_assert(offsetof(EffectImage, stride) == 24, "stride at 24");

constexpr int32_t kEffectImageFormatI420 = 0;

// context, level, printf-style format, its arguments.
typedef void (*ImgLogCallback)(void* context, int level, const char* format, va_list args);

extern "C" {
// 0: success and *handle set; anything else is a failure.
int Img_Bgproc_Init(EffectsInitParams* params, const char* text, EffectsHandle* handle);
int Img_Bgproc_UpdateBlf(EffectsHandle handle, BlfParams* params);
int Img_Bgproc_UpdateFb(EffectsHandle handle, FbParams* params);
int Img_Bgproc_UpdateWle(EffectsHandle handle, WleParams* params);
// A null picture withdraws the background. The library copies what it keeps.
int Img_Bgproc_UpdateBg(EffectsHandle handle, EffectImage* picture);
// Applies the switched-on effects in place; a null handle is tolerated.
int Img_Bgproc_Run(EffectsHandle handle, EffectImage* frame);
int Img_Bgproc_Deinit(EffectsHandle handle);
// Levels: 8 fatal, 16 error, 24 warning, 32 info, 40 verbose, 48 debug.
void img_log_set_level(int level);
void img_log_set_callback(ImgLogCallback callback);
}
