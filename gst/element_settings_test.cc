// The beauty property's text.
#include "gst/element_settings.h"

#include <gtest/gtest.h>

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
    // The flag starts true and the levels at 7, which no row expects, so "" and "off" pass only if
    // the parser overwrites both.
    bool on = true;
    int32_t levels[3] = {7, 7, 7};
    ASSERT_EQ(blurgst::ParseBeautyLevels(test.text, &on, levels), test.accepted) << test.text;
    // The zeros in a refused row are fillers; its outputs are not compared.
    if (!test.accepted) continue;
    EXPECT_EQ(on, test.on) << test.text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], test.levels[i]) << test.text;
    // The round trip is compared as text, so accepted rows must be written without leading zeros:
    // "05,0,0" would come back as "5,0,0". The row "off" comes back as "".
    EXPECT_EQ(blurgst::FormatBeautyLevels(on, levels), test.on ? std::string(test.text) : "")
        << test.text;
  }
}

}  // namespace
