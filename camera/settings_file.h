// The cameras' settings file, $XDG_CONFIG_HOME/blur/camera.conf (~/.config when unset): a
// key file with a group per camera name. `set` writes it, the next start reads it.
#pragma once

#include <string>

#include "camera/camera_effects.h"

namespace camera {

std::string SettingsFilePath();

// The stored effects of camera `name` over `effects`: 0 when the file or the group is missing
// or was read; -1 when the file cannot be read or holds a bad value, with `error` one line and
// `effects` holding every value that could be read.
int LoadCameraEffects(const std::string& name, CameraEffects* effects, std::string* error);

// Stores the effects of camera `name`, keeping the other groups: a new file beside the old
// one that replaces it whole. 0, or -1 with `error` one line.
int SaveCameraEffects(const std::string& name, const CameraEffects& effects, std::string* error);

}  // namespace camera
