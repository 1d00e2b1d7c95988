// What a host asks of the worker's effects, as one record: the record the worker reads made
// from it, the text of the face-beauty levels, and the check of a background picture before it
// goes to the worker. blur-host, the GStreamer element and the benchmarks share it, so that
// each setting has one meaning and one spelling in every host.
#pragma once

#include <cstdint>
#include <string>

#include "external/function_params.h"

namespace exchange {

struct EffectSettings {
  bool blur = false;
  std::string background;  // empty: no background replacement
  bool beauty = false;
  int32_t beautyLevels[3] = {0, 0, 0};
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

// Face beauty as a switch with its levels: "" or "off" for off, else the levels as
// ParseBeautyLevels reads them. False with `error` one line, `on` and `levels` untouched.
bool ParseBeautySetting(const std::string& text, bool* on, int32_t levels[3], std::string* error);
// "" when off, else the levels.
std::string FormatBeautySetting(bool on, const int32_t levels[3]);

// A background picture as the worker will take it: the absolute path of a regular file this
// user can read, at most 255 bytes long, that starts as a PNG or a JPEG does (the worker knows
// a picture by its first bytes; anything else it would only log). 0 with `resolved` set; -1
// with `error` one line naming `path` ("the background picture x.txt is not a PNG or JPEG
// file").
int CheckPicture(const std::string& path, std::string* resolved, std::string* error);

}  // namespace exchange
