/*
 * Turns a host's effect choices into the record the worker reads, and vets the text behind them:
 * face-beauty levels and the path of a background picture. The parsers and the picture check store
 * a result only after their tests have passed, and otherwise put the reason in `error`. The beauty
 * switch rests on the level parser and formatter, so both share one spelling. ToFunctionParams
 * refuses nothing: it passes levels through as given and cuts a path that is too long for the
 * record.
 */
#include "exchange/host_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace exchange {

FunctionParams ToFunctionParams(const EffectSettings& settings) {
  FunctionParams params{};
  // The worker shows a background picture only with blur on, so a picture turns both on.
  if (settings.blur || !settings.background.empty()) params.flags |= kFunctionBlur;
  if (!settings.background.empty()) {
    params.flags |= kFunctionBackground;
    // The copy is bounded by the record's field and adds no terminator; pathLength alone marks
    // where the path ends.
    size_t length = std::min(settings.background.size(), kFunctionPathCapacity);
    std::memcpy(params.path, settings.background.data(), length);
    params.pathLength = static_cast<uint32_t>(length);
  }
  if (settings.beauty) {
    params.flags |= kFunctionFaceBeauty;
    params.beautyLevel1 = settings.beautyLevels[0];
    params.beautyLevel2 = settings.beautyLevels[1];
    params.beautyLevel3 = settings.beautyLevels[2];
  }
  if (settings.wle) params.flags |= kFunctionWle;
  return params;
}

int ParseBeautyLevels(const std::string& text, int32_t levels[3], std::string* error) {
  std::vector<std::string> parts;
  // Empty parts are kept, so n commas give n + 1 parts: "50,,20" splits into "50", "" and "20",
  // and an empty text into one empty part.
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) {
    *error = "face beauty takes three levels 0-100 such as 40,30,20, not \"" + text + "\"";
    return -1;
  }
  int32_t parsed[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& part = parts[i];
    // The sign is split off only to choose the message: "-1" is a number out of range, while "-0"
    // and a lone "-" are not numbers in this grammar.
    const bool negative = !part.empty() && part[0] == '-';
    const std::string digits = negative ? part.substr(1) : part;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        (negative && digits == "0")) {
      *error = "the beauty level \"" + part + "\" is not a decimal number 0-100";
      return -1;
    }
    // Tested before the range, so "0100" is refused for its zero and not read as 100.
    if (digits.size() > 1 && digits[0] == '0') {
      *error = "the beauty level \"" + part + "\" has a leading zero";
      return -1;
    }
    // Longer texts are out of range before they could overflow.
    const int32_t value = digits.size() <= 3 ? std::stoi(digits) : kMaxBeautyLevel + 1;
    if (negative || value > kMaxBeautyLevel) {
      *error = "the beauty level " + part + " is outside 0-100";
      return -1;
    }
    parsed[i] = value;
  }
  std::copy(parsed, parsed + 3, levels);
  return 0;
}

std::string FormatBeautyLevels(const int32_t levels[3]) {
  return std::to_string(levels[0]) + "," + std::to_string(levels[1]) + "," +
         std::to_string(levels[2]);
}

bool ParseBeautySetting(const std::string& text, bool* on, int32_t levels[3], std::string* error) {
  if (text.empty() || text == "off") {
    *on = false;
    levels[0] = levels[1] = levels[2] = 0;
    return true;
  }
  // Any other word, "Off" included, is read as levels and refused there.
  if (ParseBeautyLevels(text, levels, error) != 0) return false;
  *on = true;
  return true;
}

std::string FormatBeautySetting(bool on, const int32_t levels[3]) {
  return on ? FormatBeautyLevels(levels) : "";
}

int CheckPicture(const std::string& path, std::string* resolved, std::string* error) {
  std::string absolute, why;
  int found = platform::ResolveReadableFile(path, &absolute, &why);
  if (found == platform::kNotARegularFile) {
    *error = "the background picture " + path + " is not a file";
    return -1;
  }
  if (found != 0) {
    *error = "cannot find the background picture " + path + ": " + why;
    return -1;
  }
  // The limit applies to the resolved path, so a short relative path can still be refused.
  if (absolute.size() > 255) {
    *error = "the path of the background picture " + path + " is longer than 255 bytes";
    return -1;
  }
  static const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
  static const unsigned char kJpeg[] = {0xFF, 0xD8};
  unsigned char start[sizeof(kPng)] = {};
  size_t read = 0;
  // A file that cannot be opened leaves `read` at 0 and is refused below as neither format.
  if (FILE* file = platform::OpenFile(absolute, "rb")) {
    read = std::fread(start, 1, sizeof(start), file);
    std::fclose(file);
  }
  if (!(read >= sizeof(kPng) && std::memcmp(start, kPng, sizeof(kPng)) == 0) &&
      !(read >= sizeof(kJpeg) && std::memcmp(start, kJpeg, sizeof(kJpeg)) == 0)) {
    *error = "the background picture " + path + " is not a PNG or JPEG file";
    return -1;
  }
  *resolved = absolute;
  return 0;
}

}  // namespace exchange
