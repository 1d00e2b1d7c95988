// The two settings hooks of the loop: a new frame resolution starts the effects library and
// prepares the background picture; new effect settings switch the effects.
#include <algorithm>
#include <cstring>

#include "log/log_file.h"
#include "processing/process_module.h"

namespace processing {
namespace {

constexpr int32_t kWleLevelAfterInit = 3;
constexpr int32_t kWleLevelOnChange = 6;

// The levels travel in the reverse of their settings order.
FbParams FaceBeauty(bool enable, const int32_t (&levels)[3]) {
  FbParams params{};
  params.enable = enable ? 1 : 0;
  if (enable) {
    params.warmth = levels[2];
    params.brightening = levels[1];
    params.smoothing = levels[0];
  }
  return params;
}

void LogSettings(bool blur, bool faceBeauty, bool wle) {
  char line[64];
  char* end = line;
  auto append = [&end](const char* text) {
    const size_t length = std::strlen(text);
    std::memcpy(end, text, length);
    end += length;
  };
  append(" blur = ");
  append(blur ? "1" : "0");
  append(" facebeauty = ");
  append(faceBeauty ? "1" : "0");
  append(" wlen = ");
  append(wle ? "1" : "0");
  append("\n");  // the one message that carries its own line end
  logging::LogFile::Instance().Write(0, line, static_cast<int32_t>(end - line));
}

}  // namespace

void ProcessModule::UpdateResolution() {
  logging::LogFixed(" UpdateResolution.");
  int32_t width = 0;
  int32_t height = 0;
  exchange->GetResolution(&width, &height);

  if (effectsHandle == nullptr && width != 0 && height != 0) {
    EffectsInitParams params{};
    params.width = width;
    params.height = height;
    params.processWidth = width;
    params.processHeight = height;
    const int result = Img_Bgproc_Init(&params, "", &effectsHandle);
    // Settings that came before the library existed, applied now.
    if (blurOn && effectsHandle != nullptr) {
      BlfParams blur{1};
      Img_Bgproc_UpdateBlf(effectsHandle, &blur);
    }
    if (faceBeautyOn && effectsHandle != nullptr) {
      FbParams beauty = FaceBeauty(true, beautyLevels);
      Img_Bgproc_UpdateFb(effectsHandle, &beauty);
    }
    if (wleOn && effectsHandle != nullptr) {
      WleParams wle{1, kWleLevelAfterInit};
      Img_Bgproc_UpdateWle(effectsHandle, &wle);
    }
    if (result != 0) {
      exchange->NotifyState(StateEffectsInitFailed);
      return;
    }
  }

  frameWidth = width;
  frameHeight = height;
  if (backgroundOn && effectsHandle != nullptr) {
    // A load that failed at this very size is tried again only once its file has changed.
    const bool failedAsBefore =
        lastBackgroundTry.failed && lastBackgroundTry.WouldRepeat(backgroundPath, width, height);
    if (!failedAsBefore) UpdateBackground(backgroundPath);
  }
  exchange->NotifyState(StateResolutionApplied);
}

int ProcessModule::UpdateFunction() {
  logging::LogFixed(" UpdateFunction.");
  FunctionParams params{};
  if (exchange->GetFunctionParams(&params) != 0) {
    logging::LogFixed(" get params failed.");
    return -1;
  }
  const bool started = effectsHandle != nullptr;

  const bool blur = (params.flags & kFunctionBlur) != 0;
  if (blur != blurOn) {
    if (started) {
      BlfParams blurParams{blur ? 1 : 0};
      Img_Bgproc_UpdateBlf(effectsHandle, &blurParams);
    }
    blurOn = blur;
  }

  backgroundOn = (params.flags & kFunctionBackground) != 0;
  // Never more than the field holds, whatever the length says.
  const size_t pathLength = std::min<size_t>(params.pathLength, kFunctionPathCapacity);
  const char* path = params.path;
  if (started && blurOn) {
    if (backgroundOn) {
      // Against the last try, not what was stored: a path stored while blur was off was never
      // tried, and a failed one is tried again once its file has changed.
      backgroundPath.assign(path, pathLength);
      if (!lastBackgroundTry.WouldRepeat(backgroundPath, frameWidth, frameHeight)) {
        UpdateBackground(backgroundPath);
      }
    } else {
      backgroundPath.clear();
      UpdateBackground(backgroundPath);  // withdraws the picture
    }
  } else if (backgroundOn) {
    backgroundPath.assign(path, pathLength);
    // Another path in between: the one tried before is tried afresh when it comes back.
    if (lastBackgroundTry.path != backgroundPath.c_str()) lastBackgroundTry.made = false;
  }

  const bool beauty = (params.flags & kFunctionFaceBeauty) != 0;
  if (beauty) {
    beautyLevels[0] = params.beautyLevel1;
    beautyLevels[1] = params.beautyLevel2;
    beautyLevels[2] = params.beautyLevel3;
  }
  if (started && (faceBeautyOn || beauty)) {
    FbParams beautyParams = FaceBeauty(beauty, beautyLevels);
    Img_Bgproc_UpdateFb(effectsHandle, &beautyParams);
  }
  faceBeautyOn = beauty;

  const bool wle = (params.flags & kFunctionWle) != 0;
  if (wle != wleOn) {
    if (started) {
      WleParams wleParams{wle ? 1 : 0, wle ? kWleLevelOnChange : 0};
      Img_Bgproc_UpdateWle(effectsHandle, &wleParams);
    }
    wleOn = wle;
  }

  LogSettings(blurOn, faceBeautyOn, wleOn);
  return 0;
}

}  // namespace processing
