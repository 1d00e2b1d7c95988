/*
 * Feeds whole command lines to ParseHostOptions and checks what lands in HostOptions, or the -1
 * and error text that come back. Accepted settings are followed on through ApplyChange and
 * ToFunctionParams, to the flags and levels that the worker gets.
 */
#include "host/host_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace host {
namespace {

// The vector is a copy, so the program name can go in front as argv has it. No null pointer closes
// the array; argc alone marks its end.
int Parse(std::vector<const char*> arguments, HostOptions* options, std::string* error) {
  arguments.insert(arguments.begin(), "blur-host");
  return ParseHostOptions(static_cast<int>(arguments.size()), const_cast<char**>(arguments.data()),
                          options, error);
}

TEST(HostOptions, SettingsBecomeTheFlagsTheWorkerReads) {
  HostOptions options;
  std::string error;
  ASSERT_EQ(Parse({"--background", "/p/b.jpg", "--beauty", "40,30,20", "--wle", "in.y4m", "-"},
                  &options, &error),
            0)
      << error;
  FunctionParams params = exchange::ToFunctionParams(options.settings);
  // Blur is expected although --blur was not given: a background picture brings it along.
  EXPECT_EQ(params.flags, kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle);
  EXPECT_EQ(params.beautyLevel1, 40);
  EXPECT_EQ(params.beautyLevel2, 30);
  EXPECT_EQ(params.beautyLevel3, 20);
  // The length is 8 without a closing null, hence memcmp rather than a string comparison.
  EXPECT_EQ(params.pathLength, 8u);
  EXPECT_EQ(std::memcmp(params.path, "/p/b.jpg", 8), 0);
  EXPECT_EQ(options.input, "in.y4m");
  EXPECT_EQ(options.output, "-");
  EXPECT_EQ(options.inFlight, 2);

  EXPECT_EQ(exchange::ToFunctionParams(exchange::EffectSettings()).flags, 0u);
}

TEST(HostOptions, ChangesApplyInFrameOrder) {
  HostOptions options;
  std::string error;
  // The frames come as 200, 90, 120 and must end up as 90, 120, 200. In the last change commas
  // part both levels and settings: three numbers go to beauty, then background begins.
  ASSERT_EQ(Parse({"--blur", "--at", "200:blur=off,wle=on", "--at=90:size=641x359", "--at",
                   "120:beauty=10,20,30,background=x.png", "a", "b"},
                  &options, &error),
            0)
      << error;
  ASSERT_EQ(options.changes.size(), 3u);
  EXPECT_EQ(options.changes[0].frame, 90);
  EXPECT_EQ(options.changes[0].width, 641);
  EXPECT_EQ(options.changes[0].height, 359);
  EXPECT_EQ(options.changes[1].frame, 120);
  EXPECT_EQ(options.changes[1].beauty, 1);
  EXPECT_EQ(options.changes[1].beautyLevels[2], 30);
  EXPECT_EQ(options.changes[1].background, "x.png");
  exchange::EffectSettings settings = options.settings;
  for (const SettingChange& change : options.changes) ApplyChange(change, &settings);
  EXPECT_FALSE(settings.blur);
  EXPECT_TRUE(settings.wle);
  EXPECT_TRUE(settings.beauty);
  EXPECT_EQ(settings.background, "x.png");
  // With the picture still on, blur stays on for the worker.
  EXPECT_EQ(exchange::ToFunctionParams(settings).flags & kFunctionBlur, kFunctionBlur);
}

// --beauty and --at beauty= read their levels with the one parser the element uses too.
TEST(HostOptions, BeautyLevelsAreReadByTheSharedParser) {
  // 0100 is refused although its value is 100; the others are above 100, one level short, and
  // negative.
  for (const char* levels : {"0100,0,0", "200,0,0", "50,30", "-1,0,0"}) {
    std::string expected;
    int32_t unused[3];
    ASSERT_EQ(exchange::ParseBeautyLevels(levels, unused, &expected), -1) << levels;
    HostOptions options;
    std::string error;
    EXPECT_EQ(Parse({"--beauty", levels, "a", "b"}, &options, &error), -1) << levels;
    // The wording is taken from the shared parser, so only the option's name in front is fixed
    // here.
    EXPECT_EQ(error, "--beauty: " + expected);
    const std::string change = std::string("5:beauty=") + levels;
    EXPECT_EQ(Parse({"--at", change.c_str(), "a", "b"}, &options, &error), -1) << change;
    EXPECT_EQ(error, "--at: " + expected);
  }
  HostOptions options;
  std::string error;
  // 0 and 100 are both allowed, and wle=on after the third level is read as the next setting.
  ASSERT_EQ(
      Parse({"--beauty", "100,0,7", "--at", "3:beauty=0,100,1,wle=on", "a", "b"}, &options, &error),
      0)
      << error;
  EXPECT_EQ(options.settings.beautyLevels[0], 100);
  EXPECT_EQ(options.settings.beautyLevels[2], 7);
  ASSERT_EQ(options.changes.size(), 1u);
  EXPECT_EQ(options.changes[0].beautyLevels[1], 100);
  EXPECT_EQ(options.changes[0].wle, 1);
}

TEST(HostOptions, BadCommandLinesAreRefusedWithAReason) {
  // Apart from the first two, the lines name two files, so that the option is what gets them
  // refused. 101 is one past the highest level.
  const std::vector<std::vector<const char*>> cases = {
      {"only-input"},
      {"a", "b", "c"},
      {"--beauty", "1,2", "a", "b"},
      {"--beauty", "1,2,101", "a", "b"},
      {"--in-flight", "0", "a", "b"},
      {"--in-flight", "17", "a", "b"},
      {"--at", "x:blur=on", "a", "b"},
      {"--at", "5:blur=maybe", "a", "b"},
      {"--at", "5:size=0x10", "a", "b"},
      {"--at", "5:size=10", "a", "b"},
      {"--at", "5:beauty=1,2", "a", "b"},
      {"--at", "5:", "a", "b"},
      {"--snapshot", "5", "a", "b"},
      {"--channel", "", "a", "b"},
      {"--frobnicate", "a", "b"},
      {"a", "b", "--worker"},
  };
  // Fresh objects for each line, so an error left from the line before cannot pass for this one's.
  for (const auto& arguments : cases) {
    HostOptions options;
    std::string error;
    EXPECT_EQ(Parse(arguments, &options, &error), -1) << arguments[0];
    EXPECT_FALSE(error.empty());
  }
  HostOptions options;
  std::string error;
  // 208 bytes is one too many for a channel name; pop_back leaves 207, which is accepted.
  std::string longName(208, 'n');
  EXPECT_EQ(Parse({"--channel", longName.c_str(), "a", "b"}, &options, &error), -1);
  longName.pop_back();
  EXPECT_EQ(Parse({"--channel", longName.c_str(), "a", "b"}, &options, &error), 0);
}

}  // namespace
}  // namespace host
