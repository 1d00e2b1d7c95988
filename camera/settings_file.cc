/*
 * Stores each camera's effects in a GLib key file as the same name=value settings that can be
 * changed while the camera runs. Loading gathers a group's keys into one change and lays it over
 * the caller's effects; saving reads the whole file, sets four keys in one group and writes
 * everything back. Both take a missing file as an empty one.
 */
#include "camera/settings_file.h"

#include <errno.h>
#include <glib.h>

#include <memory>

namespace camera {

namespace {

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// Frees the error as well, so the caller must not use it afterwards.
std::string TakeMessage(GError* error) {
  std::string message = error->message;
  g_error_free(error);
  return message;
}

}  // namespace

std::string SettingsFilePath() {
  return std::string(g_get_user_config_dir()) + "/blur/camera.conf";
}

int LoadCameraEffects(const std::string& name, CameraEffects* effects, std::string* error) {
  const std::string path = SettingsFilePath();
  KeyFile file(g_key_file_new());
  GError* failure = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &failure)) {
    if (g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(failure);
      return 0;
    }
    *error = "cannot read the settings file " + path + ": " + TakeMessage(failure);
    return -1;
  }
  const char* group = name.c_str();
  if (!g_key_file_has_group(file.get(), group)) return 0;
  // A bad value is said, and the others are read all the same.
  EffectsChange change;
  int result = 0;
  for (const char* key : {"blur", "background", "beauty", "low-light"}) {
    // A key that is absent leaves the caller's value alone.
    if (!g_key_file_has_key(file.get(), group, key, nullptr)) continue;
    gchar* value = g_key_file_get_string(file.get(), group, key, nullptr);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    std::string why;
    // Testing `result` keeps the first message: of two bad values, the second goes unreported.
    if (ParseEffectSetting(std::string(key) + "=" + text, &change, &why) != 0 && result == 0) {
      *error = path + ", camera \"" + name + "\": " + why;
      result = -1;
    }
  }
  ApplyEffectsChange(change, effects);
  return result;
}

int SaveCameraEffects(const std::string& name, const CameraEffects& effects, std::string* error) {
  const std::string path = SettingsFilePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    *error = "cannot make the folder " + folder + ": " + g_strerror(errno);
    return -1;
  }
  KeyFile file(g_key_file_new());
  GError* failure = nullptr;
  // Comments are kept so that those written by hand survive the rewrite. Any failure but a missing
  // file ends the save, as going on would replace the other cameras' groups with this one alone.
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &failure)) {
    if (!g_error_matches(failure, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      *error = "cannot read the settings file " + path + ": " + TakeMessage(failure);
      return -1;
    }
    g_error_free(failure);
    // GLib wants a null error pointer before the next call that may set it.
    failure = nullptr;
  }
  const char* group = name.c_str();
  g_key_file_set_string(file.get(), group, "blur", effects.blur ? "on" : "off");
  // No picture is an empty path in memory and the word off in the file.
  g_key_file_set_string(file.get(), group, "background",
                        effects.background.empty() ? "off" : effects.background.c_str());
  g_key_file_set_string(file.get(), group, "beauty", BeautyText(effects).c_str());
  g_key_file_set_string(file.get(), group, "low-light", effects.lowLight ? "on" : "off");
  gsize length = 0;
  gchar* text = g_key_file_to_data(file.get(), &length, nullptr);
  // g_file_set_contents writes a temporary file beside it and renames it over the old one.
  gboolean written = g_file_set_contents(path.c_str(), text, static_cast<gssize>(length), &failure);
  g_free(text);
  if (!written) {
    *error = "cannot write the settings file " + path + ": " + TakeMessage(failure);
    return -1;
  }
  return 0;
}

}  // namespace camera
