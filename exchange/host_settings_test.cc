// The effect settings a host chooses, as the worker reads them, the text of the face-beauty
// levels, and the check of a background picture.
#include "exchange/host_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace exchange {
namespace {

TEST(EffectSettings, BecomeTheWorkersSettings) {
  EffectSettings settings;
  EXPECT_EQ(ToFunctionParams(settings).flags, 0u);

  settings.background = "/pictures/beach.jpg";
  settings.wle = true;
  settings.beauty = true;
  // Three different levels, so that two swapped fields would show.
  settings.beautyLevels[0] = 10;
  settings.beautyLevels[1] = 20;
  settings.beautyLevels[2] = 30;
  FunctionParams params = ToFunctionParams(settings);
  // A picture is shown only with blur on, so it switches the blur on too.
  EXPECT_EQ(params.flags, kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle);
  EXPECT_EQ(params.pathLength, settings.background.size());
  // The string is built from pathLength because the record's path need not end in a zero byte.
  EXPECT_EQ(std::string(params.path, params.pathLength), settings.background);
  EXPECT_EQ(params.beautyLevel1, 10);
  EXPECT_EQ(params.beautyLevel2, 20);
  EXPECT_EQ(params.beautyLevel3, 30);
}

// Rows with more than one fault pin the order of the checks: the number of parts comes first
// ("200,x" is refused for having two), then the digits, then a leading zero ("0100"), then the
// range. The row of many nines is too large for int32_t and must be refused by its length, without
// being converted.
TEST(BeautyLevels, TextsAreReadOrRefusedWithTheTextAtFault) {
  struct Case {
    const char* text;
    int32_t levels[3];  // when read
    const char* error;  // when refused
  };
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
    // No accepted row contains a 7, so a level still at 7 was not written: wrong after a success,
    // required after a refusal.
    int32_t levels[3] = {7, 7, 7};
    std::string error;
    const int result = ParseBeautyLevels(test.text, levels, &error);
    if (test.error == nullptr) {
      // ASSERT leaves the whole test here, since the levels mean nothing after an unexpected
      // refusal; the refusal branch uses EXPECT and goes on to the next row.
      ASSERT_EQ(result, 0) << test.text << ": " << error;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(levels[i], test.levels[i]) << test.text;
      // The round trip holds only because the grammar allows one spelling for each level.
      EXPECT_EQ(FormatBeautyLevels(levels), test.text);
    } else {
      EXPECT_EQ(result, -1) << test.text;
      EXPECT_EQ(error, test.error) << test.text;
      for (int32_t level : levels) EXPECT_EQ(level, 7) << test.text;
    }
  }
}

// The element's property: off, or the levels in the same grammar and with the same words.
TEST(BeautySetting, IsOffOrTheLevelsOfTheOneParser) {
  for (const char* off : {"", "off"}) {
    // Starts switched on with nonzero levels, so the parser has to turn the switch off itself.
    // Both spellings of off are then written back as the empty text.
    bool on = true;
    int32_t levels[3] = {7, 7, 7};
    std::string error;
    ASSERT_TRUE(ParseBeautySetting(off, &on, levels, &error)) << off;
    EXPECT_FALSE(on);
    EXPECT_EQ(FormatBeautySetting(on, levels), "");
  }
  bool on = false;
  int32_t levels[3] = {};
  std::string error;
  // The 0 in the middle shows that the switch follows from levels being given, not from their
  // values.
  ASSERT_TRUE(ParseBeautySetting("100,0,50", &on, levels, &error)) << error;
  EXPECT_TRUE(on);
  EXPECT_EQ(FormatBeautySetting(on, levels), "100,0,50");
  // The expected message comes from ParseBeautyLevels itself, so the two parsers cannot drift
  // apart in wording. "Off" is here because the switch word is matched exactly, in lower case.
  for (const char* refused : {"0100,0,0", "200,x", "200,0,0", "1,2,3,4", "Off"}) {
    std::string expected;
    int32_t unused[3];
    ASSERT_EQ(ParseBeautyLevels(refused, unused, &expected), -1) << refused;
    // Set again for each text, to values a mistaken write would change: a refusal must neither
    // switch beauty off nor clear the first level.
    on = true;
    levels[0] = 9;
    EXPECT_FALSE(ParseBeautySetting(refused, &on, levels, &error)) << refused;
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(on);
    EXPECT_EQ(levels[0], 9);
  }
}

// A picture goes to the worker as an absolute path to a PNG or JPEG file of at most 255 bytes;
// anything else is refused with one line that names it.
TEST(CheckPicture, TakesAPictureFileAndRefusesTheRestWithTheNameAtFault) {
  test_support::TemporaryFolder folder;
  const std::string png = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
  const std::string jpeg = std::string(BLUR_TEST_PICTURES_DIR) + "/rocket.jpg";
  ASSERT_TRUE(test_support::WriteWholeFile(folder.File("notes.txt"), "a picture, honestly"));
  // The first byte of a JPEG and nothing after it: the name and the start look right, but the
  // check needs two bytes to know the format.
  ASSERT_TRUE(test_support::WriteWholeFile(folder.File("one.jpg"), std::string("\xFF", 1)));
  ASSERT_TRUE(test_support::MakeFolder(folder.File("album")));
  // A path of more than 255 bytes to a real picture.
  std::string deep = folder.path();
  // Each pass adds 61 bytes, a slash and sixty letters, so the path passes the limit whatever the
  // temporary folder is called: from 20 bytes it grows to 81, 142, 203 and 264. Many short names
  // are used because file systems commonly limit a single name to 255 bytes.
  while (deep.size() <= 255) {
    deep += "/" + std::string(60, 'd');
    ASSERT_TRUE(test_support::MakeFolder(deep));
  }
  deep += "/deep.jpg";
  // The content is a real JPEG, so only the length of the path can be the reason for refusing it.
  ASSERT_TRUE(test_support::WriteWholeFile(deep, test_support::ReadWholeFileBytes(jpeg)));

  struct Case {
    std::string path;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {png, ""},
      {jpeg, ""},
      {folder.File("notes.txt"),
       "the background picture " + folder.File("notes.txt") + " is not a PNG or JPEG file"},
      {folder.File("one.jpg"),
       "the background picture " + folder.File("one.jpg") + " is not a PNG or JPEG file"},
      {folder.File("album"), "the background picture " + folder.File("album") + " is not a file"},
      {folder.File("none.png"), "cannot find the background picture " + folder.File("none.png")},
      {deep, "the path of the background picture " + deep + " is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    std::string resolved = "untouched", error;
    const int result = CheckPicture(c.path, &resolved, &error);
    if (c.error.empty()) {
      EXPECT_EQ(result, 0) << c.path << ": " << error;
      // Compared as paths, not as strings, so that a different separator on Windows does not count
      // as a difference.
      EXPECT_EQ(std::filesystem::u8path(resolved),
                std::filesystem::canonical(std::filesystem::u8path(c.path)));
    } else {
      EXPECT_EQ(result, -1) << c.path;
      // Only the start is compared, because the message for a missing file ends with the
      // platform's own reason.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.path;
      EXPECT_EQ(resolved, "untouched") << c.path;
    }
  }
}

}  // namespace
}  // namespace exchange
