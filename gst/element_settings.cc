/*
 * Converts between the beauty property's text and an on/off flag with three levels; text formatted
 * from an enabled setting parses back to the same levels as long as each is 0 to 100.
 */
#include "gst/element_settings.h"

#include <algorithm>
#include <cstdlib>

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
    // The first two numbers need a comma after them and the third must have none: "50,30" fails at
    // i = 1, "50,30,20,10" at i = 2.
    if ((i < 2) != (end != std::string::npos)) return false;
    std::string part = text.substr(position, end == std::string::npos ? end : end - position);
    // At most three digits and nothing else, so signs and spaces are refused and atoi cannot
    // overflow.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    parsed[i] = std::atoi(part.c_str());
    if (parsed[i] > 100) return false;
    position = end + 1;
  }
  *on = true;
  // Written only once all three levels have passed, so refused text leaves the caller's values as
  // they were.
  std::copy(parsed, parsed + 3, levels);
  return true;
}

std::string FormatBeautyLevels(bool on, const int32_t levels[3]) {
  if (!on) return "";
  return std::to_string(levels[0]) + "," + std::to_string(levels[1]) + "," +
         std::to_string(levels[2]);
}

}  // namespace blurgst
