// The text of the element's beauty property.
#pragma once

#include <cstdint>
#include <string>

namespace blurgst {

// "L1,L2,L3" in the grammar of blur-host's --beauty (host::ParseBeautyLevels), or "" (or
// "off") for off. False with `error` one line for any other text.
bool ParseBeautyProperty(const std::string& text, bool* on, int32_t levels[3], std::string* error);
std::string FormatBeautyProperty(bool on, const int32_t levels[3]);

}  // namespace blurgst
