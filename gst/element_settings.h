// The element's effect properties and the settings record the worker takes from them.
#pragma once

#include <cstdint>
#include <string>

#include "external/function_params.h"

namespace blurgst {

struct EffectProperties {
  bool blur = false;
  std::string background;  // absolute path of a PNG or JPEG; empty for none
  bool beauty = false;
  int32_t beautyLevels[3] = {0, 0, 0};  // smoothing, brightening, warmth, 0-100
  bool lowLight = false;
};

// "L1,L2,L3" with each level 0 to 100, as blur-host's --beauty takes them, or "" (or "off")
// for off. False for any other text.
bool ParseBeautyLevels(const std::string& text, bool* on, int32_t levels[3]);
std::string FormatBeautyLevels(bool on, const int32_t levels[3]);

// A background picture always switches the blur on as well: the worker shows a picture only
// with blur on.
FunctionParams ToFunctionParams(const EffectProperties& properties);

}  // namespace blurgst
