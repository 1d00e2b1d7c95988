/*
 * Turns blur-host's arguments into a HostOptions and lays timed changes over effect settings.
 * ParseHostOptions pulls arguments one by one through an OptionReader, which keeps the read
 * position and any inline value, so TakeValue has to follow the Next that gave its option. The
 * text of an --at option goes through ParseChange, which cuts it up and lets ParseSetting fold
 * each piece into one SettingChange. The collected changes are sorted by frame at the end, and
 * ApplyChange later puts one onto a settings record. Failures travel up as -1 with one line in
 * `error`.
 */
#include "host/host_options.h"

#include <algorithm>
#include <cstdlib>

#include "exchange/frame_layout.h"

namespace host {

// The limits in this text are written out again in ParseHostOptions (207 bytes for --channel, 1 to
// 16 for --in-flight) and the defaults in HostOptions, so they have to be changed together.
const char kHostUsage[] =
    "usage: blur-host [options] INPUT OUTPUT\n"
    "  INPUT, OUTPUT: YUV4MPEG2 files with 4:2:0 chroma, or - for stdin/stdout\n"
    "  --worker PATH           blur-worker to start (default: the one beside blur-host)\n"
    "  --log-dir DIR           the worker's log directory (default: ./logs, made if missing)\n"
    "  --channel NAME          channel name, 1 to 207 bytes (default: a fresh unique one)\n"
    "  --blur                  background blur on\n"
    "  --background FILE       replace the background by a PNG or JPEG picture\n"
    "  --beauty L1,L2,L3       face beauty on: L1 smoothing, L2 brightening, L3 warmth, 0-100\n"
    "                          each, plain decimal (no sign, no leading zero)\n"
    "  --wle                   low-light enhancement on (the worker picks its level)\n"
    "  --at N:SETTING[,...]    change settings before frame N (frames count from 0):\n"
    "                            blur=on|off  background=FILE|off  beauty=L1,L2,L3|off\n"
    "                            wle=on|off  size=WxH (frames are scaled to WxH for the\n"
    "                            worker and back to the input's size for the output)\n"
    "  --snapshot N:FILE.png   write frame N before and after processing side by side\n"
    "  --in-flight K           frames handed over before the first comes back (1-16, default 2)\n"
    "  -q, --quiet             no progress display\n"
    "  -h, --help              this text\n";

namespace {

// Takes bare decimal digits only, so a sign, a blank or a unit fails, while leading zeros pass
// ("007" is 7). `value` is written even when the range check then fails.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* value) {
  // Twelve digits at most, 999999999999, fit an int64_t easily, so strtoll below cannot overflow.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoll(text.c_str(), nullptr, 10);
  return *value >= low && *value <= high;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so the
// result has at least one entry.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    // Without a further separator `end` is npos, and substr cuts the oversized length down to the
    // rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Any other word leaves `result` untouched, so a field of a SettingChange keeps its -1 for
// "unchanged".
int OnOff(const std::string& value, int* result) {
  if (value == "on") {
    *result = 1;
  } else if (value == "off") {
    *result = 0;
  } else {
    return -1;
  }
  return 0;
}

// "N:rest" with N a frame number.
int SplitFrame(const std::string& text, int64_t* frame, std::string* rest) {
  // Only the first colon separates, so a file name may hold more of them: "12:a:b.png" gives frame
  // 12 and "a:b.png".
  size_t colon = text.find(':');
  if (colon == std::string::npos) return -1;
  if (!ParseNumber(text.substr(0, colon), 0, int64_t{1} << 40, frame)) return -1;
  *rest = text.substr(colon + 1);
  return rest->empty() ? -1 : 0;
}

// All settings of one --at land in the same `change`; when a key is repeated, the later one wins.
int ParseChange(const std::string& text, SettingChange* change, std::string* error) {
  std::string rest;
  if (SplitFrame(text, &change->frame, &rest) != 0) {
    *error = "--at takes N:SETTING[,...], not \"" + text + "\"";
    return -1;
  }
  std::vector<std::string> parts = Split(rest, ',');
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string setting = parts[i];
    // Face-beauty levels are three comma-separated numbers: the two parts that follow belong
    // to them.
    if (setting.rfind("beauty=", 0) == 0 && setting != "beauty=off") {
      for (size_t more = i + 1; more < parts.size() && more <= i + 2; ++more) {
        setting += "," + parts[more];
      }
      // With "3:beauty=40,30,20,blur=on" the parts 30 and 20 are joined on, and this step plus the
      // loop's own increment goes on at "blur=on". If parts are missing, the index just passes the
      // end and the short list is left for ParseBeautyLevels to refuse.
      i += 2;
    }
    if (ParseSetting(setting, change, error) != 0) {
      *error = "--at: " + *error;
      return -1;
    }
  }
  return 0;
}

}  // namespace

// `change` may be partly written when this returns -1, for instance by "background=", so a caller
// has to drop it then.
int ParseSetting(const std::string& text, SettingChange* change, std::string* error) {
  size_t equals = text.find('=');
  std::string key = text.substr(0, equals);
  std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
  bool good = equals != std::string::npos;
  // A text without "=" skips every key and goes straight to the common error below.
  if (!good) {
  } else if (key == "blur") {
    good = OnOff(value, &change->blur) == 0;
  } else if (key == "wle" || key == "low-light") {
    good = OnOff(value, &change->wle) == 0;
  } else if (key == "background") {
    // The flag tells "off", stored as an empty path, from a background that was not mentioned. An
    // empty value is refused and does not count as "off".
    change->setBackground = true;
    change->background = value == "off" ? "" : value;
    good = !value.empty();
  } else if (key == "beauty") {
    if (value == "off") {
      change->beauty = 0;
    } else {
      // Returns at once to keep the exact message about the levels, which the general one below
      // would overwrite.
      if (exchange::ParseBeautyLevels(value, change->beautyLevels, error) != 0) return -1;
      change->beauty = 1;
    }
  } else if (key == "size") {
    // "1280x720" splits at its first x. The lower bound of 1 matters because a width of 0 means
    // that the size is unchanged.
    size_t x = value.find('x');
    int64_t width = 0, height = 0;
    good = x != std::string::npos &&
           ParseNumber(value.substr(0, x), 1, exchange::kMaxFrameDimension, &width) &&
           ParseNumber(value.substr(x + 1), 1, exchange::kMaxFrameDimension, &height);
    change->width = static_cast<int32_t>(width);
    change->height = static_cast<int32_t>(height);
  } else {
    good = false;
  }
  if (!good) {
    *error = "cannot use the setting \"" + text +
             "\" (blur=on|off, background=FILE|off, beauty=L1,L2,L3|off, wle=on|off, "
             "size=WxH)";
    return -1;
  }
  return 0;
}

bool OptionReader::Next(std::string* argument) {
  if (next_ >= argc_) return false;
  option_ = argv_[next_++];
  // Cleared for each argument, or TakeValue would hand an earlier option's inline value to this
  // one.
  hasInlineValue_ = false;
  if (option_.size() > 2 && option_.compare(0, 2, "--") == 0) {
    // Splits at the first "=", so "--log-dir=a=b" has the value "a=b". Short options and file
    // names are passed on whole.
    size_t equals = option_.find('=');
    if (equals != std::string::npos) {
      inlineValue_ = option_.substr(equals + 1);
      option_.resize(equals);
      hasInlineValue_ = true;
    }
  }
  *argument = option_;
  return true;
}

// An inline value may be empty and still counts as given, so callers that need text check for it
// themselves. Otherwise the next argument is consumed whatever it looks like, even with a leading
// dash.
bool OptionReader::TakeValue(std::string* value, std::string* error) {
  if (hasInlineValue_) {
    *value = inlineValue_;
    return true;
  }
  if (next_ >= argc_) {
    *error = option_ + " needs a value";
    return false;
  }
  *value = argv_[next_++];
  return true;
}

int ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  std::vector<std::string> positional;
  OptionReader reader(argc, argv);
  std::string argument;
  while (reader.Next(&argument)) {
    auto takeValue = [&](std::string* out) { return reader.TakeValue(out, error); };
    std::string text;
    if (argument == "-h" || argument == "--help") {
      options->help = true;
    } else if (argument == "-q" || argument == "--quiet") {
      options->quiet = true;
    } else if (argument == "--blur") {
      options->settings.blur = true;
    } else if (argument == "--wle") {
      options->settings.wle = true;
    } else if (argument == "--worker") {
      if (!takeValue(&options->worker)) return -1;
    } else if (argument == "--log-dir") {
      if (!takeValue(&options->logDirectory)) return -1;
      if (options->logDirectory.empty()) {
        *error = "--log-dir needs a directory";
        return -1;
      }
    } else if (argument == "--channel") {
      if (!takeValue(&options->channel)) return -1;
      if (options->channel.empty() || options->channel.size() > 207) {
        *error = "--channel takes a name of 1 to 207 bytes";
        return -1;
      }
    } else if (argument == "--background") {
      if (!takeValue(&options->settings.background)) return -1;
      if (options->settings.background.empty()) {
        *error = "--background needs a picture file";
        return -1;
      }
    } else if (argument == "--beauty") {
      if (!takeValue(&text)) return -1;
      std::string why;
      if (exchange::ParseBeautyLevels(text, options->settings.beautyLevels, &why) != 0) {
        *error = "--beauty: " + why;
        return -1;
      }
      options->settings.beauty = true;
    } else if (argument == "--at") {
      if (!takeValue(&text)) return -1;
      // A fresh object for each --at, so that parts it does not name keep their "unchanged"
      // defaults.
      SettingChange change;
      if (ParseChange(text, &change, error) != 0) return -1;
      options->changes.push_back(change);
    } else if (argument == "--snapshot") {
      if (!takeValue(&text)) return -1;
      Snapshot snapshot;
      if (SplitFrame(text, &snapshot.frame, &snapshot.file) != 0) {
        *error = "--snapshot takes N:FILE.png, not \"" + text + "\"";
        return -1;
      }
      options->snapshots.push_back(snapshot);
    } else if (argument == "--in-flight") {
      if (!takeValue(&text)) return -1;
      int64_t count;
      if (!ParseNumber(text, 1, 16, &count)) {
        *error = "--in-flight takes a number from 1 to 16";
        return -1;
      }
      options->inFlight = static_cast<int32_t>(count);
    } else if (argument.size() > 1 && argument[0] == '-') {
      *error = "unknown option " + argument;
      return -1;
    } else {
      // A lone "-" also ends up here, because the test for unknown options wants more than one
      // character; that is how stdin and stdout are given.
      positional.push_back(argument);
    }
  }
  // Help lifts the demand for two files, but a bad option anywhere on the line has already failed
  // in the loop.
  if (options->help) return 0;
  if (positional.size() != 2) {
    *error = "give an INPUT and an OUTPUT (see --help)";
    return -1;
  }
  options->input = positional[0];
  options->output = positional[1];
  // The sort must be stable: with "--at 5:blur=on --at 5:blur=off" both changes keep their order,
  // so applying them in turn leaves blur off.
  std::stable_sort(
      options->changes.begin(), options->changes.end(),
      [](const SettingChange& a, const SettingChange& b) { return a.frame < b.frame; });
  return 0;
}

// Fields at -1 leave the setting alone. A change's width and height are not effect settings and
// are not handled here.
void ApplyChange(const SettingChange& change, exchange::EffectSettings* settings) {
  if (change.blur >= 0) settings->blur = change.blur == 1;
  if (change.wle >= 0) settings->wle = change.wle == 1;
  if (change.setBackground) settings->background = change.background;
  if (change.beauty >= 0) {
    settings->beauty = change.beauty == 1;
    // Switching beauty off leaves the old levels in the record.
    if (settings->beauty)
      std::copy(change.beautyLevels, change.beautyLevels + 3, settings->beautyLevels);
  }
}

}  // namespace host
