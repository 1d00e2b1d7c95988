// The text of the element's beauty property.
#pragma once

#include <cstdint>
#include <string>

namespace blurgst {

// "L1,L2,L3" with each level 0 to 100, as blur-host's --beauty takes them, or "" (or "off")
// for off. False for any other text.
bool ParseBeautyLevels(const std::string& text, bool* on, int32_t levels[3]);
std::string FormatBeautyLevels(bool on, const int32_t levels[3]);

}  // namespace blurgst
