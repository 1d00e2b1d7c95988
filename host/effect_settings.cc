#include "host/effect_settings.h"

#include <algorithm>
#include <cstring>

namespace host {

FunctionParams ToFunctionParams(const EffectSettings& settings) {
  FunctionParams params{};
  // The worker shows a background picture only with blur on, so a picture turns both on.
  if (settings.blur || !settings.background.empty()) params.flags |= kFunctionBlur;
  if (!settings.background.empty()) {
    params.flags |= kFunctionBackground;
    size_t length = std::min(settings.background.size(), kFunctionPathCapacity);
    std::memcpy(params.path, settings.background.data(), length);
    params.pathLength = static_cast<uint32_t>(length);
  }
  if (settings.beauty) {
    params.flags |= kFunctionFaceBeauty;
    params.beautyLevel1 = settings.beauty_levels[0];
    params.beautyLevel2 = settings.beauty_levels[1];
    params.beautyLevel3 = settings.beauty_levels[2];
  }
  if (settings.wle) params.flags |= kFunctionWle;
  return params;
}

}  // namespace host
