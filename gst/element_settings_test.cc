// The beauty property's text and the settings record the worker gets from the properties.
#include "gst/element_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BeautyLevels, TextsAreReadOrRefused) {
  struct Case {
    const char* text;
    bool accepted;
    bool on;
    int32_t levels[3];
  };
  const Case cases[] = {
      {"", true, false, {0, 0, 0}},
      {"off", true, false, {0, 0, 0}},
      {"50,30,20", true, true, {50, 30, 20}},
      {"0,0,100", true, true, {0, 0, 100}},
      {"100,100,100", true, true, {100, 100, 100}},
      {"150,0,0", false, false, {0, 0, 0}},
      {"50,30", false, false, {0, 0, 0}},
      {"50,30,20,10", false, false, {0, 0, 0}},
      {"50,,20", false, false, {0, 0, 0}},
      {"-1,0,0", false, false, {0, 0, 0}},
      {"a,b,c", false, false, {0, 0, 0}},
      {"1000,0,0", false, false, {0, 0, 0}},
      {" 5,0,0", false, false, {0, 0, 0}},
  };
  for (const Case& test : cases) {
    bool on = true;
    int32_t levels[3] = {7, 7, 7};
    ASSERT_EQ(blurgst::ParseBeautyLevels(test.text, &on, levels), test.accepted) << test.text;
    if (!test.accepted) continue;
    EXPECT_EQ(on, test.on) << test.text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], test.levels[i]) << test.text;
    EXPECT_EQ(blurgst::FormatBeautyLevels(on, levels), test.on ? std::string(test.text) : "")
        << test.text;
  }
}

TEST(EffectProperties, BecomeTheWorkersSettings) {
  blurgst::EffectProperties properties;
  EXPECT_EQ(blurgst::ToFunctionParams(properties).flags, 0u);

  properties.background = "/pictures/beach.jpg";
  properties.lowLight = true;
  properties.beauty = true;
  properties.beautyLevels[0] = 10;
  properties.beautyLevels[1] = 20;
  properties.beautyLevels[2] = 30;
  FunctionParams params = blurgst::ToFunctionParams(properties);
  // A picture is shown only with blur on, so it switches the blur on too.
  EXPECT_EQ(params.flags, kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle);
  EXPECT_EQ(params.pathLength, properties.background.size());
  EXPECT_EQ(std::string(params.path, params.pathLength), properties.background);
  EXPECT_EQ(params.beautyLevel1, 10);
  EXPECT_EQ(params.beautyLevel2, 20);
  EXPECT_EQ(params.beautyLevel3, 30);
}

}  // namespace
