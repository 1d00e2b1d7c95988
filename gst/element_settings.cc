/*
 * Adds an off state around the host's level parser and formatter, which own the grammar.
 */
#include "gst/element_settings.h"

#include "host/effect_settings.h"

namespace blurgst {

bool ParseBeautyProperty(const std::string& text, bool* on, int32_t levels[3], std::string* error) {
  if (text.empty() || text == "off") {
    *on = false;
    levels[0] = levels[1] = levels[2] = 0;
    return true;
  }
  // A refusal returns before on is written, so the caller's switch survives.
  if (host::ParseBeautyLevels(text, levels, error) != 0) return false;
  *on = true;
  return true;
}

std::string FormatBeautyProperty(bool on, const int32_t levels[3]) {
  return on ? host::FormatBeautyLevels(levels) : "";
}

}  // namespace blurgst
