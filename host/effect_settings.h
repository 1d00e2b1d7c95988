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

}  // namespace host
