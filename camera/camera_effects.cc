// The only file of the camera that reads the host's effect grammar.
#include "camera/camera_effects.h"

#include <algorithm>

#include "exchange/host_settings.h"
#include "host/host_options.h"

namespace camera {

// Levels count even while beauty is off: two cameras with beauty off but levels 60,40,30 and 0,0,0
// are unequal, though BeautyText gives "off" for both.
bool operator==(const CameraEffects& a, const CameraEffects& b) {
  return a.blur == b.blur && a.background == b.background && a.beauty == b.beauty &&
         std::equal(a.beautyLevels, a.beautyLevels + 3, b.beautyLevels) && a.lowLight == b.lowLight;
}

namespace {

std::string RefusedSetting(const std::string& text) {
  return "cannot use the setting \"" + text +
         "\" (blur=on|off, background=FILE|off, beauty=L1,L2,L3|off, low-light=on|off)";
}

}  // namespace

// Works on a local `parsed`, so a refused setting leaves `change` untouched. Calls add up in one
// `change`, and a later setting of the same effect wins.
int ParseEffectSetting(const std::string& text, EffectsChange* change, std::string* error) {
  // The frame size is the camera's own, chosen when it starts.
  if (text.rfind("size=", 0) == 0 || text.rfind("wle=", 0) == 0) {
    *error = RefusedSetting(text);
    return -1;
  }
  host::SettingChange parsed;
  if (host::ParseSetting(text, &parsed, error) != 0) {
    // The host parser's general refusal is replaced by one listing this camera's settings; its
    // more specific messages pass through.
    if (error->rfind("cannot use the setting", 0) == 0) *error = RefusedSetting(text);
    return -1;
  }
  // A negative value means the setting did not name that effect.
  if (parsed.blur >= 0) change->blur = parsed.blur;
  if (parsed.wle >= 0) change->lowLight = parsed.wle;
  if (parsed.setBackground) {
    change->setBackground = true;
    change->background = parsed.background;
  }
  if (parsed.beauty >= 0) {
    change->beauty = parsed.beauty;
    std::copy(parsed.beautyLevels, parsed.beautyLevels + 3, change->beautyLevels);
  }
  return 0;
}

void ApplyEffectsChange(const EffectsChange& change, CameraEffects* effects) {
  if (change.blur >= 0) effects->blur = change.blur == 1;
  if (change.lowLight >= 0) effects->lowLight = change.lowLight == 1;
  if (change.setBackground) effects->background = change.background;
  if (change.beauty >= 0) {
    effects->beauty = change.beauty == 1;
    // Switching beauty off keeps the old levels: 60,40,30 followed by beauty=off leaves beauty
    // false and the levels 60,40,30.
    if (effects->beauty) {
      std::copy(change.beautyLevels, change.beautyLevels + 3, effects->beautyLevels);
    }
  }
}

int ParseBeauty(const std::string& text, int32_t levels[3], std::string* error) {
  return exchange::ParseBeautyLevels(text, levels, error);
}

std::string BeautyText(const CameraEffects& effects) {
  return effects.beauty ? exchange::FormatBeautyLevels(effects.beautyLevels) : "off";
}

}  // namespace camera
