// img_bg_blur: background blur and replacement, face beauty and low-light enhancement on I420
// frames in place. The functions and records are those of external/img_bg_blur.h; this header
// says what the values mean here.
//
// Img_Bgproc_Init(params, text, &handle)
//   params->width x params->height is the first frame size (1 to kMaxSide each); the second size,
//   the reserved words and `text` are not used. Loads both selfie models from the model folder
//   ($BLUR_MODEL_DIR, else the installed one). Non-zero with a logged reason when the size is
//   unusable, a model is missing or unusable, or there is no memory for them. Frames may later
//   change size; the library follows each frame's own size. No exception leaves any function.
// Img_Bgproc_UpdateBlf: enable 1 blurs the background, or replaces it while a picture is set.
// Img_Bgproc_UpdateBg: an I420 picture of any size (scaled to the frame); the library keeps a
//   copy. Null withdraws it and blur applies again. Replacement needs blur on.
// Img_Bgproc_UpdateFb: face beauty on skin-coloured pixels inside the person: smoothing (word
//   at 12), brightening (word at 8) and warmth (word at 4), each 0 (off) to 100 (strongest),
//   values outside clamped; what each does at 100 is FaceBeautyLevels' (face_beauty.h).
// Img_Bgproc_UpdateWle: low-light enhancement by an adaptive tone curve from the frame's own
//   histogram, smoothed over time, after a temporal denoise that grows with the curve's gain
//   and the noise found; level 0 leaves frames alone, 1 (gentle) to 10 (strongest),
//   values outside clamped; the targets of each level are LowLightEnhancer's (low_light.h).
//   The worker sends 3 at start and 6 on a settings change.
// Img_Bgproc_Run: every call refuses a null or unknown handle (-1), Run at once and silently
//   for a null one. With nothing switched on the frame is not touched. A frame size without
//   memory for its buffers (or for the background picture at that size) is logged once and
//   its frames come back unchanged with -1 until the size or the picture changes.
// img_log_set_level: messages at or below the level are delivered (8 fatal, 16 error,
//   24 warning, 32 info, 40 verbose, 48 debug; 32 at start); others are not formatted.
// img_log_set_callback: receives (null context, level, printf format, its va_list); without
//   one, messages go to standard error.
//
// Environment, read at Img_Bgproc_Init:
//   BLUR_THREADS   inference threads, 1 to kMaxThreads, default 1; on Linux at most three
//                  quarters of the CPUs the process may run on (its affinity; at least one,
//                  at most 8), lowered with a warning. Init's log line gives the count used.
//                  Windows uses one.
//   BLUR_STRENGTH  background blur strength, kMinBlurStrength to kMaxBlurStrength, default
//                  kDefaultBlurStrength (kBlurStrengthPerSigma below)
//   BLUR_MODEL_DIR folder of the selfie models
#pragma once

#include "external/img_bg_blur.h"

namespace effects {

// Largest frame or picture side the library accepts; the stages are sized for no more.
constexpr int kMaxSide = 8192;
// Largest number of inference threads.
constexpr int kMaxThreads = 64;
constexpr int kMinBlurStrength = 1;
constexpr int kMaxBlurStrength = 100;
// The background blur's Gaussian sigma is strength / kBlurStrengthPerSigma of the frame
// height.
constexpr float kBlurStrengthPerSigma = 2000.0f;
// A sigma of 3% of the frame height: 32 pixels at 1080 lines.
constexpr int kDefaultBlurStrength = 60;

}  // namespace effects
