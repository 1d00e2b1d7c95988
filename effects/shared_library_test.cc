// The shared library as the worker loads it: its C functions with the real models.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "effects/library.h"
#include "effects/segmentation/testing/model_inputs.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace {

using effects::testing::Frame;

// Drives the library's C functions from Init to Deinit on a real picture, then checks the log text
// that a failing Init leaves behind. Log lines reach a test through a callback, which appends them
// to a vector local to that test by way of a file-level pointer. Each test therefore sets the
// pointer before installing its callback, and removes the callback before clearing the pointer.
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

  const std::string path = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
  Frame frame;
  // Run edits the pixels in place, so an untouched copy is kept to compare against.
  ASSERT_TRUE(effects::testing::LoadPngAsI420(path, &frame)) << path;
  const Frame original = frame;

  EffectsInitParams params{frame.width, frame.height, frame.width, frame.height, 0, 0, 0, 0};
  EffectsHandle handle = nullptr;
  ASSERT_EQ(Img_Bgproc_Init(&params, "", &handle), 0);
  ASSERT_NE(handle, nullptr);
  BlfParams blur{1};
  EXPECT_EQ(Img_Bgproc_UpdateBlf(handle, &blur), 0);
  FbParams beauty{1, 20, 30, 40};
  EXPECT_EQ(Img_Bgproc_UpdateFb(handle, &beauty), 0);
  WleParams lowLight{1, 3};
  EXPECT_EQ(Img_Bgproc_UpdateWle(handle, &lowLight), 0);
  EffectImage image = frame.image();
  EXPECT_EQ(Img_Bgproc_Run(handle, &image), 0);
  EXPECT_NE(frame.pixels, original.pixels);
  EXPECT_EQ(Img_Bgproc_Deinit(handle), 0);
  // Deinit cannot clear the caller's variable, so this passes the old, non-null handle and expects
  // an error code.
  EXPECT_NE(Img_Bgproc_Run(handle, &image), 0);
  EXPECT_FALSE(collected.empty());

  img_log_set_callback(nullptr);
  messages = nullptr;
}

// The worker's log bridge drops a line it cannot take whole, so Init's reason must come through
// short whatever BLUR_MODEL_DIR holds: the path cut in the middle, the file named, the reason
// kept.
std::vector<std::string>* whole_messages = nullptr;

// Formats twice, first to measure and then to write, so no line is cut and the length check sees
// its true size. Measuring uses up a va_list, hence the copy. A 5-character line gets 6 bytes, the
// last for the terminator, which the resize drops; a formatting error yields an empty string.
void CollectWhole(void*, int, const char* format, va_list args) {
  va_list measured;
  va_copy(measured, args);
  const int length = vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  std::string text(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(text.size() - 1);
  if (whole_messages) whole_messages->push_back(text);
}

TEST(SharedLibraryTest, InitFailsWithAShortWholeReasonWhateverTheModelFolder) {
  test_support::TemporaryFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string deep = effects::segmentation::testing::MakeDeepFolder(scratch.path(), 3000);
  ASSERT_FALSE(deep.empty());
  // The file exists but holds no model, so the first case fails on content and the second on a
  // missing folder.
  ASSERT_TRUE(test_support::WriteWholeFile(deep + "/selfie_segmentation.tflite",
                                           std::vector<uint8_t>(64, 'x')));
  struct Case {
    std::string folder;
    const char* reason;
  };
  const std::string kept = test_support::Environment("BLUR_MODEL_DIR");
  std::vector<std::string> collected;
  whole_messages = &collected;
  img_log_set_level(32);
  img_log_set_callback(CollectWhole);
  for (const Case& c : {Case{deep, "not a TensorFlow Lite flatbuffer"},
                        Case{deep + "/missing", "No such file or directory"}}) {
    SCOPED_TRACE(c.reason);
    // Leaves just this Init's output, so the count below means one line per failure.
    collected.clear();
    test_support::SetEnvironment("BLUR_MODEL_DIR", c.folder);
    EffectsInitParams params{640, 360, 640, 360, 0, 0, 0, 0};
    EffectsHandle handle = nullptr;
    EXPECT_NE(Img_Bgproc_Init(&params, "", &handle), 0);
    ASSERT_EQ(collected.size(), 1u);
    const std::string& message = collected[0];
    EXPECT_LE(message.size(), 400u) << message;
    // Searching backwards from position 0 can match only at the start, making this a prefix test.
    EXPECT_EQ(message.rfind("Img_Bgproc_Init: cannot use the model " + c.folder.substr(0, 20), 0),
              0u)
        << message;
    // Finding the file name right before the reason shows that the path's end survived the cut.
    EXPECT_NE(message.find("/selfie_segmentation.tflite: " + std::string(c.reason)),
              std::string::npos)
        << message;
  }
  img_log_set_callback(nullptr);
  whole_messages = nullptr;
  test_support::SetEnvironment("BLUR_MODEL_DIR", kept);
}

}  // namespace
