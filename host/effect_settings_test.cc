// The effect settings a host chooses, as the worker reads them.
#include "host/effect_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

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
  EXPECT_EQ(params.pathLength, settings.background.size());
  EXPECT_EQ(std::string(params.path, params.pathLength), settings.background);
  EXPECT_EQ(params.beautyLevel1, 10);
  EXPECT_EQ(params.beautyLevel2, 20);
  EXPECT_EQ(params.beautyLevel3, 30);
}

}  // namespace
}  // namespace host
