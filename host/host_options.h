// The command line of blur-host and the effect settings it turns into FunctionParams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "external/function_params.h"

namespace host {

struct EffectSettings {
  bool blur = false;
  std::string background;  // empty: no background replacement
  bool beauty = false;
  int32_t beautyLevels[3] = {0, 0, 0};
  bool wle = false;
};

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
  EffectSettings settings;
  std::vector<SettingChange> changes;  // in frame order
  std::vector<Snapshot> snapshots;
  int32_t inFlight = 2;
  bool quiet = false;
  bool help = false;
};

// 0 and `options` filled, or -1 and `error` set to one line.
int ParseHostOptions(int argc, char** argv, HostOptions* options, std::string* error);
void ApplyChange(const SettingChange& change, EffectSettings* settings);
FunctionParams ToFunctionParams(const EffectSettings& settings);
extern const char kHostUsage[];

}  // namespace host
