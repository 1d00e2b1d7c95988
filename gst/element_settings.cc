#include "gst/element_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace blurgst {

bool ParseBeautyLevels(const std::string& text, bool* on, int32_t levels[3]) {
  if (text.empty() || text == "off") {
    *on = false;
    levels[0] = levels[1] = levels[2] = 0;
    return true;
  }
  int32_t parsed[3];
  size_t position = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find(',', position);
    if ((i < 2) != (end != std::string::npos)) return false;
    std::string part = text.substr(position, end == std::string::npos ? end : end - position);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    parsed[i] = std::atoi(part.c_str());
    if (parsed[i] > 100) return false;
    position = end + 1;
  }
  *on = true;
  std::copy(parsed, parsed + 3, levels);
  return true;
}

std::string FormatBeautyLevels(bool on, const int32_t levels[3]) {
  if (!on) return "";
  return std::to_string(levels[0]) + "," + std::to_string(levels[1]) + "," +
         std::to_string(levels[2]);
}

FunctionParams ToFunctionParams(const EffectProperties& properties) {
  FunctionParams params{};
  if (properties.blur || !properties.background.empty()) params.flags |= kFunctionBlur;
  if (!properties.background.empty()) {
    params.flags |= kFunctionBackground;
    size_t length = std::min(properties.background.size(), kFunctionPathCapacity);
    std::memcpy(params.path, properties.background.data(), length);
    params.pathLength = static_cast<uint32_t>(length);
  }
  if (properties.beauty) {
    params.flags |= kFunctionFaceBeauty;
    params.beautyLevel1 = properties.beautyLevels[0];
    params.beautyLevel2 = properties.beautyLevels[1];
    params.beautyLevel3 = properties.beautyLevels[2];
  }
  if (properties.lowLight) params.flags |= kFunctionWle;
  return params;
}

}  // namespace blurgst
