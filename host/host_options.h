// The command line of blur-host: its files, the worker, and the effect settings over time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exchange/host_settings.h"

namespace host {

// What one --at option changes before its frame; unset parts stay as they are.
struct SettingChange {
  int64_t frame = 0;
  int blur = -1;  // -1 unchanged, 0 off, 1 on
  bool setBackground = false;
  std::string background;  // empty: off
  int beauty = -1;
  int32_t beautyLevels[3] = {0, 0, 0};
  int wle = -1;
  int32_t width = 0;  // 0: size unchanged
  int32_t height = 0;
};

struct Snapshot {
  int64_t frame = 0;
  std::string file;
};

struct HostOptions {
  std::string input;
  std::string output;
  std::string worker;  // empty: blur-worker beside blur-host
  std::string logDirectory = "./logs";
  std::string channel;  // empty: a fresh name
  exchange::EffectSettings settings;
  std::vector<SettingChange> changes;  // in frame order
  std::vector<Snapshot> snapshots;
  int32_t inFlight = 2;
  bool quiet = false;
  bool help = false;
};

// A command line read an option at a time, as blur-host and blur-camera take theirs: an option
// of the form "--key=value" carries its value, any other takes the next argument as its value.
class OptionReader {
 public:
  OptionReader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // The next argument into `argument`, an inline value split off; false after the last one.
  bool Next(std::string* argument);
  // The value of the option Next gave last: inline, or the next argument. False with `error`
  // "OPTION needs a value" when there is none.
  bool TakeValue(std::string* value, std::string* error);

 private:
  int argc_;
  char** argv_;
  int next_ = 1;
  std::string option_;
  std::string inlineValue_;
  bool hasInlineValue_ = false;
};

// 0 and `options` filled, or -1 and `error` set to one line.
int ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
// One setting of --at, "KEY=VALUE" with the whole rest as the value: blur=on|off,
// background=FILE|off, beauty=L1,L2,L3|off, wle=on|off (low-light= is the same), size=WxH.
// Sets its part of `change`; 0, or -1 with `error` one line.
int ParseSetting(const std::string& text, SettingChange* change, std::string* error);
void ApplyChange(const SettingChange& change, exchange::EffectSettings* settings);
extern const char kHostUsage[];

}  // namespace host
