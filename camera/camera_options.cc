/*
 * Turns the command line of blur-camera into a CameraOptions and refuses what does not fit, with
 * one line of error text. A single loop reads the arguments in any order, so options may stand
 * before or after the command. Rules that depend on the command, such as which options belong to
 * run, are therefore checked only after the loop. Effects go into an EffectsChange, where what is
 * not mentioned stays marked as unchanged.
 */
#include "camera/camera_options.h"

#include <cstdlib>

#include "camera/camera_name.h"
#include "host/host_options.h"

namespace camera {

const char kCameraUsage[] =
    "usage: blur-camera [run] [options]     a camera with background effects\n"
    "       blur-camera [--name NAME] set SETTING...   changes a running camera's effects\n"
    "       blur-camera [--name NAME] status           what a running camera does\n"
    "  --source SOURCE     /dev/videoN (a webcam), a video FILE played as a camera in a loop,\n"
    "                      or test (a test pattern); default: the first webcam\n"
    "  --sink SINK         pipewire (a PipeWire camera node, the default) or\n"
    "                      v4l2loopback[:DEVICE] (default: the first v4l2loopback device)\n"
    "  --name NAME         the camera's name (default blur-camera): its PipeWire node, its\n"
    "                      session-bus name and its settings; one camera a name\n"
    "  --size WxH          frame size (default 1280x720, or the webcam's nearest)\n"
    "  --fps N             frames per second (default 30, or the webcam's nearest)\n"
    "  --blur              background blur on\n"
    "  --background FILE   replace the background by a PNG or JPEG picture\n"
    "  --beauty L1,L2,L3   face beauty: smoothing, brightening, warmth, 0-100 each\n"
    "  --low-light         low-light enhancement on\n"
    "  SETTING of set: blur=on|off background=FILE|off beauty=L1,L2,L3|off low-light=on|off\n"
    "  Settings made with set are kept in $XDG_CONFIG_HOME/blur/camera.conf for the next start.\n";

namespace {

// Takes plain decimal digits only: no sign, no spaces and no leading zero, so "030" and "+30" are
// refused. `value` is written only on success, which keeps the default after a refusal.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int32_t* value) {
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // At most six digits reach this line, so the conversion cannot overflow and the result fits in
  // 32 bits.
  int64_t parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (parsed < low || parsed > high) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// The largest frame a worker's channel carries on a side.
constexpr int64_t kMaxSide = 8192;

}  // namespace

int ParseCameraOptions(int argc, char** argv, CameraOptions* options, std::string* error) {
  // The default is set here because the field itself starts empty; --name overwrites it.
  options->name = kDefaultCameraName;
  bool commandGiven = false;
  std::vector<std::string> runOnly;  // options that only `run` takes, for the refusal
  host::OptionReader reader(argc, argv);
  std::string argument;
  while (reader.Next(&argument)) {
    // A setting never starts with "--", so the reader has left it whole.
    if (commandGiven && options->command == Command::kSet && argument.rfind("--", 0) != 0) {
      // The text is only collected here; the loop at the end checks its grammar.
      options->settings.push_back(argument);
      continue;
    }
    auto takeValue = [&](std::string* out) { return reader.TakeValue(out, error); };
    std::string text;
    if (argument == "-h" || argument == "--help") {
      options->command = Command::kHelp;
      // Help ends the parsing at once: later arguments are not read, and the checks after the loop
      // do not run.
      return 0;
    } else if (argument == "--name") {
      if (!takeValue(&options->name)) return -1;
      // Checked before anything is built from the name, since it goes on to become bus names and a
      // settings group.
      std::string why = CheckCameraName(options->name);
      if (!why.empty()) {
        *error = "--name: " + why;
        return -1;
      }
    } else if (argument == "--source") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      if (text.empty()) {
        *error = "--source needs /dev/videoN, a video file or test";
        return -1;
      }
      options->sourcePath = text;
      // Only the exact word selects the pattern, so a file called test can still be played as
      // ./test.
      if (text == "test") {
        options->source = SourceKind::kTestPattern;
        options->sourcePath.clear();
      } else if (text.rfind("/dev/", 0) == 0) {
        options->source = SourceKind::kWebcam;
      } else {
        options->source = SourceKind::kFile;
      }
    } else if (argument == "--sink") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      if (text == "pipewire") {
        options->sink = SinkKind::kPipeWire;
      } else if (text == "v4l2loopback") {
        // Without a device the field stays as it is, and an empty one makes the pipeline look for
        // the first loopback device.
        options->sink = SinkKind::kLoopback;
      } else if (text.rfind("v4l2loopback:", 0) == 0 && text.size() > 13) {
        options->sink = SinkKind::kLoopback;
        // The prefix "v4l2loopback:" is 13 characters long. The size test above refuses it with
        // nothing after it, so the device is never empty here.
        options->loopbackDevice = text.substr(13);
      } else {
        *error = "--sink takes pipewire or v4l2loopback[:DEVICE], not \"" + text + "\"";
        return -1;
      }
    } else if (argument == "--size") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      size_t x = text.find('x');
      // Splits at the first x: "1280x720" gives 1280 and 720. In "1280x720x2" the second part is
      // "720x2", which ParseNumber refuses.
      if (x == std::string::npos || !ParseNumber(text.substr(0, x), 2, kMaxSide, &options->width) ||
          !ParseNumber(text.substr(x + 1), 2, kMaxSide, &options->height)) {
        *error = "--size takes WxH, 2 to 8192 each, not \"" + text + "\"";
        return -1;
      }
    } else if (argument == "--fps") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      if (!ParseNumber(text, 1, kMaxFramesPerSecond, &options->framesPerSecond)) {
        *error = "--fps takes a number from 1 to " + std::to_string(kMaxFramesPerSecond) +
                 ", not \"" + text + "\"";
        return -1;
      }
    } else if (argument == "--blur") {
      runOnly.push_back(argument);
      // The option can only switch blur on. Left out, the field stays -1 and does not override
      // what is stored.
      options->effects.blur = 1;
    } else if (argument == "--low-light") {
      runOnly.push_back(argument);
      options->effects.lowLight = 1;
    } else if (argument == "--background") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      if (text.empty()) {
        *error = "--background needs a picture file";
        return -1;
      }
      options->effects.setBackground = true;
      options->effects.background = text;
    } else if (argument == "--beauty") {
      runOnly.push_back(argument);
      if (!takeValue(&text)) return -1;
      std::string why;
      if (ParseBeauty(text, options->effects.beautyLevels, &why) != 0) {
        *error = "--beauty: " + why;
        return -1;
      }
      // Set only after the levels have parsed, so an active beauty change always carries valid
      // levels.
      options->effects.beauty = 1;
    } else if (!commandGiven && (argument == "run" || argument == "set" || argument == "status")) {
      // Only the first command word counts. A second one after run or status falls through to the
      // unknown-command error.
      commandGiven = true;
      options->command = argument == "run"   ? Command::kRun
                         : argument == "set" ? Command::kSet
                                             : Command::kStatus;
    } else if (argument.size() > 1 && argument[0] == '-') {
      *error = "unknown option " + argument;
      return -1;
    } else {
      *error = "unknown command \"" + argument + "\" (run, set or status)";
      return -1;
    }
  }
  // This waits until all arguments are read because the command may follow the options: in "--blur
  // set blur=on" the command is still run when --blur is met. The first such option is named.
  if (options->command != Command::kRun && !runOnly.empty()) {
    *error = runOnly.front() + " is an option of run";
    return -1;
  }
  if (options->command == Command::kSet) {
    if (options->settings.empty()) {
      *error = "set needs a SETTING such as blur=on";
      return -1;
    }
    // A trial run: the settings are parsed for their errors alone and the result is dropped, so a
    // bad one is refused here. The texts themselves stay in options->settings.
    EffectsChange unused;
    for (const std::string& setting : options->settings) {
      if (ParseEffectSetting(setting, &unused, error) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace camera
