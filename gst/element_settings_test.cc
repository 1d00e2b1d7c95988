// The beauty property's text: off, or the levels in blur-host's grammar.
#include "gst/element_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "host/effect_settings.h"

namespace {

TEST(BeautyProperty, IsOffOrTheLevelsOfTheSharedParser) {
  for (const char* off : {"", "off"}) {
    // Starting from true makes the check below prove that parsing wrote the switch.
    bool on = true;
    int32_t levels[3] = {7, 7, 7};
    std::string error;
    ASSERT_TRUE(blurgst::ParseBeautyProperty(off, &on, levels, &error)) << off;
    EXPECT_FALSE(on);
    // With the switch off the text is empty whatever the levels hold, so "off" reads back as "".
    EXPECT_EQ(blurgst::FormatBeautyProperty(on, levels), "");
  }
  bool on = false;
  int32_t levels[3] = {};
  std::string error;
  ASSERT_TRUE(blurgst::ParseBeautyProperty("100,0,50", &on, levels, &error)) << error;
  EXPECT_TRUE(on);
  EXPECT_EQ(blurgst::FormatBeautyProperty(on, levels), "100,0,50");
  // What blur-host refuses, the element refuses with the same words.
  for (const char* refused : {"0100,0,0", "200,x", "200,0,0", "1,2,3,4"}) {
    // The expected words come from the shared parser itself, so rewording them there keeps this
    // test valid.
    std::string expected;
    int32_t unused[3];
    ASSERT_EQ(host::ParseBeautyLevels(refused, unused, &expected), -1) << refused;
    on = true;
    // 9 is a marker: "200,x" begins with a readable number, yet levels[0] must still be 9 after
    // the refusal.
    levels[0] = 9;
    EXPECT_FALSE(blurgst::ParseBeautyProperty(refused, &on, levels, &error)) << refused;
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(on);
    EXPECT_EQ(levels[0], 9);
  }
}

}  // namespace
