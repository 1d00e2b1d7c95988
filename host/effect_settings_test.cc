// The effect settings a host chooses, as the worker reads them, and the text of the face-beauty
// levels.
#include "host/effect_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// The blur field stays false throughout, so the kFunctionBlur bit expected below can come only
// from the background path.
TEST(EffectSettings, BecomeTheWorkersSettings) {
  EffectSettings settings;
  EXPECT_EQ(ToFunctionParams(settings).flags, 0u);

  settings.background = "/pictures/beach.jpg";
  settings.wle = true;
  settings.beauty = true;
  settings.beauty_levels[0] = 10;
  settings.beauty_levels[1] = 20;
  settings.beauty_levels[2] = 30;
  FunctionParams params = ToFunctionParams(settings);
  // A picture is shown only with blur on, so it switches the blur on too.
  EXPECT_EQ(params.flags, kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle);
  // ToFunctionParams copies the path's bytes and stores their count, 19 here, without adding a
  // terminator of its own, so the path is compared through pathLength and not as a C string.
  EXPECT_EQ(params.pathLength, settings.background.size());
  EXPECT_EQ(std::string(params.path, params.pathLength), settings.background);
  // Three different numbers make a swapped pair of levels show up.
  EXPECT_EQ(params.beautyLevel1, 10);
  EXPECT_EQ(params.beautyLevel2, 20);
  EXPECT_EQ(params.beautyLevel3, 30);
}

TEST(BeautyLevels, TextsAreReadOrRefusedWithTheTextAtFault) {
  struct Case {
    const char* text;
    int32_t levels[3];  // when read
    const char* error;  // when refused
  };
  // The refused rows also fix which check comes first. "200,x" is refused for its count of parts
  // before 200 is looked at, and "0100" for its leading zero and not its range. "-1" counts as a
  // number outside the range, while "-0" is no number at all. The twenty-digit row does not fit 64
  // bits, yet its digits must come back unchanged in the message.
  const Case cases[] = {
      {"50,30,20", {50, 30, 20}, nullptr},
      {"0,0,100", {0, 0, 100}, nullptr},
      {"100,100,100", {100, 100, 100}, nullptr},
      {"0,0,0", {0, 0, 0}, nullptr},
      {"0100,0,0", {}, "the beauty level \"0100\" has a leading zero"},
      {"7,08,9", {}, "the beauty level \"08\" has a leading zero"},
      {"200,0,0", {}, "the beauty level 200 is outside 0-100"},
      {"101,0,0", {}, "the beauty level 101 is outside 0-100"},
      {"0,0,99999999999999999999", {}, "the beauty level 99999999999999999999 is outside 0-100"},
      {"-1,0,0", {}, "the beauty level -1 is outside 0-100"},
      {"-0,0,0", {}, "the beauty level \"-0\" is not a decimal number 0-100"},
      {"+5,0,0", {}, "the beauty level \"+5\" is not a decimal number 0-100"},
      {" 5,0,0", {}, "the beauty level \" 5\" is not a decimal number 0-100"},
      {"5,0,0 ", {}, "the beauty level \"0 \" is not a decimal number 0-100"},
      {"0x10,0,0", {}, "the beauty level \"0x10\" is not a decimal number 0-100"},
      {"50,,20", {}, "the beauty level \"\" is not a decimal number 0-100"},
      {"200,x", {}, "face beauty takes three levels 0-100 such as 40,30,20, not \"200,x\""},
      {"50,30", {}, "face beauty takes three levels 0-100 such as 40,30,20, not \"50,30\""},
      {"1,2,3,4", {}, "face beauty takes three levels 0-100 such as 40,30,20, not \"1,2,3,4\""},
      {"", {}, "face beauty takes three levels 0-100 such as 40,30,20, not \"\""},
  };
  for (const Case& test : cases) {
    // The sevens are a marker: a refusal of "50,,20" that had already stored 50 would be caught
    // below.
    int32_t levels[3] = {7, 7, 7};
    std::string error;
    const int result = ParseBeautyLevels(test.text, levels, &error);
    if (test.error == nullptr) {
      // ASSERT ends the whole table here, since levels that were not read are not worth comparing.
      ASSERT_EQ(result, 0) << test.text << ": " << error;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], test.levels[i]) << test.text;
      EXPECT_EQ(FormatBeautyLevels(levels), test.text);
    } else {
      EXPECT_EQ(result, -1) << test.text;
      EXPECT_EQ(error, test.error) << test.text;
      for (int32_t level : levels) EXPECT_EQ(level, 7) << test.text;
    }
  }
}

}  // namespace
}  // namespace host
