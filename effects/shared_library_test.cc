// The shared library as the worker loads it: its C functions with the real models.
#include <gtest/gtest.h>
#include <libyuv/convert.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "effects/img_bg_blur.h"
#include "effects/segmentation/test_support.h"
#include "effects/testing/scenes.h"

namespace {

using effects::testing::Frame;

std::vector<std::string>* messages = nullptr;

void Collect(void*, int, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  if (messages) messages->push_back(text);
}

TEST(SharedLibraryTest, BlursAPortraitThroughTheCFunctions) {
  std::vector<std::string> collected;
  messages = &collected;
  img_log_set_level(32);
  img_log_set_callback(Collect);

  segmentation::testing::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(segmentation::testing::DecodePng(
      std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png", &picture, &error))
      << error;
  Frame frame(picture.width, picture.height);
  libyuv::RAWToI420(picture.pixels.data(), picture.width * 3, frame.y(), frame.width, frame.u(),
                    frame.chroma_width(), frame.v(), frame.chroma_width(), frame.width,
                    frame.height);
  const Frame original = frame;

  EffectsInitParams params{frame.width, frame.height, frame.width, frame.height, 0, 0, 0, 0};
  EffectsHandle handle = nullptr;
  ASSERT_EQ(Img_Bgproc_Init(&params, "", &handle), 0);
  ASSERT_NE(handle, nullptr);
  BlfParams blur{1};
  EXPECT_EQ(Img_Bgproc_UpdateBlf(handle, &blur), 0);
  FbParams beauty{1, 20, 30, 40};
  EXPECT_EQ(Img_Bgproc_UpdateFb(handle, &beauty), 0);
  WleParams low_light{1, 3};
  EXPECT_EQ(Img_Bgproc_UpdateWle(handle, &low_light), 0);
  EffectImage image = frame.image();
  EXPECT_EQ(Img_Bgproc_Run(handle, &image), 0);
  EXPECT_NE(frame.pixels, original.pixels);
  EXPECT_EQ(Img_Bgproc_Deinit(handle), 0);
  EXPECT_NE(Img_Bgproc_Run(handle, &image), 0);
  EXPECT_FALSE(collected.empty());

  img_log_set_callback(nullptr);
  messages = nullptr;
}

}  // namespace
