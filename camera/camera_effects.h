// The effects of a camera, as the blurworker element takes them, and their text: options of
// `run`, settings of `set` and of the settings file, in the grammar blur-host reads.
#pragma once

#include <cstdint>
#include <string>

namespace camera {

struct CameraEffects {
  bool blur = false;
  std::string background;  // an absolute path; empty: no replacement
  bool beauty = false;
  int32_t beautyLevels[3] = {0, 0, 0};
  bool lowLight = false;
};

bool operator==(const CameraEffects& a, const CameraEffects& b);

// What one `set` changes; unset parts stay as they are.
struct EffectsChange {
  int blur = -1;  // -1 unchanged, 0 off, 1 on
  bool setBackground = false;
  std::string background;  // empty: off
  int beauty = -1;
  int32_t beautyLevels[3] = {0, 0, 0};
  int lowLight = -1;
};

// One setting of `set`: blur=on|off, background=FILE|off, beauty=L1,L2,L3|off,
// low-light=on|off. Adds it to `change`; 0, or -1 with `error` one line.
int ParseEffectSetting(const std::string& text, EffectsChange* change, std::string* error);
void ApplyEffectsChange(const EffectsChange& change, CameraEffects* effects);

// Face-beauty levels "L1,L2,L3", 0-100 each; 0, or -1 with `error` one line.
int ParseBeauty(const std::string& text, int32_t levels[3], std::string* error);
// "L1,L2,L3" when face beauty is on, else "off".
std::string BeautyText(const CameraEffects& effects);

}  // namespace camera
