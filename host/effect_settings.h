// The effects a host switches on, and the settings record the worker reads from them.
#pragma once

#include <cstdint>
#include <string>

#include "external/function_params.h"

namespace host {

struct EffectSettings {
  bool blur = false;
  std::string background;  // empty: no background replacement
  bool beauty = false;
  int32_t beauty_levels[3] = {0, 0, 0};
  bool wle = false;
};

FunctionParams ToFunctionParams(const EffectSettings& settings);

// The highest face-beauty level a host's text may give; the effects library clamps what an API
// host sends beyond it.
constexpr int32_t kMaxBeautyLevel = 100;

// Face-beauty levels as text, one grammar for blur-host (--beauty, --at beauty=) and the
// element's beauty property: "L1,L2,L3" (smoothing, brightening, warmth), three plain decimal
// integers from 0 to 100 with no sign, blank or leading zero ("0" itself aside), so that a
// level has one spelling: the element reads back the text it was given, and no reader takes
// "010" for octal 8. 0 with `levels` set; -1 with `error` one line naming the text at fault,
// `levels` untouched.
int ParseBeautyLevels(const std::string& text, int32_t levels[3], std::string* error);
// "L1,L2,L3", as ParseBeautyLevels reads it.
std::string FormatBeautyLevels(const int32_t levels[3]);

}  // namespace host
