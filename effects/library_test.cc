// The C functions and the engine, with a stand-in segmenter that takes red for the person.
#include "effects/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "effects/engine.h"
#include "effects/library_log.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/scenes.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace effects {
namespace {

using testing::Frame;
using testing::MakeGradient;
using testing::MakeScene;

struct LogRecord {
  int level;
  std::string format;
  std::string text;
};
std::vector<LogRecord>* log_records = nullptr;

// Keeps the whole text, however long, so that a message the library failed to shorten shows.
void RecordLog(void*, int level, const char* format, va_list args) {
  va_list measured;
  va_copy(measured, args);
  const int length = std::vsnprintf(nullptr, 0, format, measured);
  va_end(measured);
  std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(text.size() - 1);
  if (log_records) log_records->push_back({level, format, text});
}

void SetModelDirectory(const std::string& folder) {
  test_support::SetEnvironment("BLUR_MODEL_DIR", folder);
}

// A model folder with the stand-in's two files; BLUR_MODEL_DIR points at it.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = std::make_unique<test_support::TemporaryFolder>();
    folder_ = models_->path();
    WriteModel(segmentation::kSquareModelFile, "model");
    WriteModel(segmentation::kLandscapeModelFile, "model");
    SetModelDirectory(folder_);
    log_records = &records_;
    img_log_set_callback(RecordLog);
    img_log_set_level(32);
  }
  void TearDown() override {
    for (EffectsHandle handle : handles_) Img_Bgproc_Deinit(handle);
    img_log_set_callback(nullptr);
    log_records = nullptr;
    models_.reset();
    SetModelDirectory("");
  }
  void WriteModel(const char* file, const char* content) {
    std::ofstream(folder_ + "/" + file) << content;
  }
  EffectsHandle Start(int width, int height) {
    EffectsInitParams params{};
    params.width = params.processWidth = width;
    params.height = params.processHeight = height;
    EffectsHandle handle = nullptr;
    EXPECT_EQ(Img_Bgproc_Init(&params, "", &handle), 0);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  static void Blur(EffectsHandle handle, int enable) {
    BlfParams params{enable};
    EXPECT_EQ(Img_Bgproc_UpdateBlf(handle, &params), 0);
  }
  static int Run(EffectsHandle handle, Frame* frame) {
    EffectImage image = frame->image();
    return Img_Bgproc_Run(handle, &image);
  }
  bool Logged(int level, const char* fragment) const {
    for (const LogRecord& record : records_) {
      if (record.level == level && record.text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<test_support::TemporaryFolder> models_;
  std::string folder_;
  std::vector<LogRecord> records_;
  std::vector<EffectsHandle> handles_;
};

TEST_F(LibraryTest, InitRefusesUnusableSizesAndModels) {
  struct Case {
    int width, height;
    const char* squareModel;
    const char* expectedLog;
  };
  const Case cases[] = {
      {0, 360, "model", "unusable frame size 0x360"},
      {640, -2, "model", "unusable frame size 640x-2"},
      {9000, 360, "model", "unusable frame size 9000x360"},
      {640, 360, nullptr, "cannot use the model"},
      {640, 360, "unusable", "not a model"},
  };
  for (const Case& c : cases) {
    records_.clear();
    const std::string square = folder_ + "/" + segmentation::kSquareModelFile;
    std::remove(square.c_str());
    if (c.squareModel) WriteModel(segmentation::kSquareModelFile, c.squareModel);
    EffectsInitParams params{};
    params.width = params.processWidth = c.width;
    params.height = params.processHeight = c.height;
    EffectsHandle handle = reinterpret_cast<EffectsHandle>(0x1);
    EXPECT_NE(Img_Bgproc_Init(&params, "", &handle), 0) << c.expectedLog;
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Logged(16, c.expectedLog)) << c.expectedLog;
  }
  EffectsHandle handle = nullptr;
  EXPECT_NE(Img_Bgproc_Init(nullptr, "", &handle), 0);
  EffectsInitParams params{640, 360, 640, 360, 0, 0, 0, 0};
  EXPECT_NE(Img_Bgproc_Init(&params, "", nullptr), 0);
}

TEST_F(LibraryTest, NullAndUnknownHandlesAreRefusedByEveryCall) {
  const EffectsHandle released = Start(64, 48);
  handles_.clear();
  ASSERT_EQ(Img_Bgproc_Deinit(released), 0);
  Frame frame = MakeScene(64, 48, true);
  const Frame original = frame;
  for (EffectsHandle handle :
       {static_cast<EffectsHandle>(nullptr), reinterpret_cast<EffectsHandle>(0x1234), released}) {
    BlfParams blf{1};
    FbParams fb{1, 50, 50, 50};
    WleParams wle{1, 3};
    EffectImage image = frame.image();
    EXPECT_NE(Img_Bgproc_UpdateBlf(handle, &blf), 0);
    EXPECT_NE(Img_Bgproc_UpdateFb(handle, &fb), 0);
    EXPECT_NE(Img_Bgproc_UpdateWle(handle, &wle), 0);
    EXPECT_NE(Img_Bgproc_UpdateBg(handle, &image), 0);
    EXPECT_NE(Img_Bgproc_Run(handle, &image), 0);
    EXPECT_NE(Img_Bgproc_Deinit(handle), 0);
  }
  EXPECT_EQ(frame.pixels, original.pixels);
  // A live handle with null records.
  const EffectsHandle live = Start(64, 48);
  EXPECT_NE(Img_Bgproc_UpdateBlf(live, nullptr), 0);
  EXPECT_NE(Img_Bgproc_UpdateFb(live, nullptr), 0);
  EXPECT_NE(Img_Bgproc_UpdateWle(live, nullptr), 0);
  EXPECT_NE(Img_Bgproc_Run(live, nullptr), 0);
}

TEST_F(LibraryTest, NothingSwitchedOnLeavesTheFrameBitExact) {
  const EffectsHandle handle = Start(640, 360);
  Frame frame = MakeScene(640, 360, true);
  const Frame original = frame;
  EXPECT_EQ(Run(handle, &frame), 0);
  EXPECT_EQ(frame.pixels, original.pixels);
  // On and off again, with a picture set and the other effects sent as off.
  Blur(handle, 1);
  Frame picture = MakeGradient(640, 360);
  EffectImage pictureImage = picture.image();
  EXPECT_EQ(Img_Bgproc_UpdateBg(handle, &pictureImage), 0);
  FbParams fb{0, 30, 30, 30};
  WleParams wle{0, 0};
  EXPECT_EQ(Img_Bgproc_UpdateFb(handle, &fb), 0);
  EXPECT_EQ(Img_Bgproc_UpdateWle(handle, &wle), 0);
  Blur(handle, 0);
  EXPECT_EQ(Run(handle, &frame), 0);
  EXPECT_EQ(frame.pixels, original.pixels);
}

TEST_F(LibraryTest, LowLightLiftsANoisyDarkClipWithoutLiftingItsGrain) {
  // A still dark room with fresh camera noise each frame.
  constexpr int kWidth = 640, kHeight = 360;
  const EffectsHandle handle = Start(kWidth, kHeight);
  WleParams wle{1, 6};
  ASSERT_EQ(Img_Bgproc_UpdateWle(handle, &wle), 0);
  std::mt19937 random(12);
  std::normal_distribution<double> noise(0.0, 4.0);
  std::vector<Frame> inputs, outputs;
  for (int n = 0; n < 12; ++n) {
    Frame frame(kWidth, kHeight);
    std::fill(frame.pixels.begin(), frame.pixels.end(), 128);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double level = 30 + x / 64 + (x / 80 % 2) * 8 + noise(random);
        frame.y()[y * kWidth + x] = static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
      }
    }
    inputs.push_back(frame);
    ASSERT_EQ(Run(handle, &frame), 0);
    outputs.push_back(frame);
  }
  auto frameToFrame = [&](const Frame& a, const Frame& b) {
    double squares = 0.0;
    for (int i = 0; i < kWidth * kHeight; ++i) {
      const double d = a.y()[i] - b.y()[i];
      squares += d * d;
    }
    return std::sqrt(squares / (kWidth * kHeight));
  };
  auto mean = [&](const Frame& frame) {
    double sum = 0.0;
    for (int i = 0; i < kWidth * kHeight; ++i) sum += frame.y()[i];
    return sum / (kWidth * kHeight);
  };
  const double gain = (mean(outputs[11]) - 16.0) / (mean(inputs[11]) - 16.0);
  EXPECT_GT(gain, 1.5);
  EXPECT_LT(frameToFrame(outputs[11], outputs[10]),
            0.6 * gain * frameToFrame(inputs[11], inputs[10]));
  // Switched off, the frames pass untouched again.
  wle = {0, 0};
  ASSERT_EQ(Img_Bgproc_UpdateWle(handle, &wle), 0);
  Frame frame = inputs[3];
  ASSERT_EQ(Run(handle, &frame), 0);
  EXPECT_EQ(frame.pixels, inputs[3].pixels);
}

TEST_F(LibraryTest, RunRefusesFramesThatAreNotI420) {
  const EffectsHandle handle = Start(64, 48);
  Blur(handle, 1);
  Frame frame = MakeScene(64, 48, true);
  const Frame original = frame;
  struct Case {
    int format, width, height, stride;
    bool pixels;
  };
  const Case cases[] = {{1, 64, 48, 64, true}, {0, 64, 48, 64, false}, {0, 0, 48, 64, true},
                        {0, 64, -1, 64, true}, {0, 64, 48, 63, true},  {0, 9000, 48, 9000, true}};
  for (const Case& c : cases) {
    EffectImage image = frame.image();
    image.format = c.format;
    image.width = c.width;
    image.height = c.height;
    image.stride = c.stride;
    if (!c.pixels) image.pixels = nullptr;
    EXPECT_NE(Img_Bgproc_Run(handle, &image), 0);
  }
  EXPECT_EQ(frame.pixels, original.pixels);
}

// Blur on the red person: the background loses its fine pattern, the person keeps theirs,
// and the band just outside the outline is not tinted red.
void ExpectBlurred(const Frame& original, const Frame& result) {
  const double before = testing::DetailEnergy(original, 6.0, 1e9);
  const double after = testing::DetailEnergy(result, 6.0, 1e9);
  EXPECT_LT(after, 0.05 * before) << result.width << "x" << result.height;
  EXPECT_LT(testing::MeanLumaDifference(original, result, -1e9, -6.0), 2.0);
  // Halo: the background's chroma is uniform, so red next to the person is bleeding.
  const int cw = result.chroma_width();
  double nearMax = 0.0;
  for (int y = 0; y < result.chroma_height(); ++y) {
    for (int x = 0; x < cw; ++x) {
      const double d = testing::OutsideDistance(2 * x, 2 * y, result.width, result.height);
      if (d >= 4.0)
        nearMax = std::max(nearMax, result.v()[y * cw + x] - double(testing::kGreen[2]));
    }
  }
  EXPECT_LT(nearMax, 6.0) << "red halo around the person at " << result.width << "x"
                          << result.height;
}

TEST_F(LibraryTest, BlurSmoothsTheBackgroundWithoutAHalo) {
  const EffectsHandle handle = Start(640, 360);
  Blur(handle, 1);
  const Frame original = MakeScene(640, 360, true);
  Frame frame = original;
  ASSERT_EQ(Run(handle, &frame), 0);
  ExpectBlurred(original, frame);
}

TEST_F(LibraryTest, FollowsFrameSizeChanges) {
  const EffectsHandle handle = Start(640, 360);
  Blur(handle, 1);
  const int sizes[][2] = {{640, 360}, {320, 240}, {641, 361}, {1280, 720}, {97, 55},
                          {1, 1},     {2, 1},     {1, 3},     {8192, 4},   {640, 360}};
  for (const auto& size : sizes) {
    const Frame original = MakeScene(size[0], size[1], true);
    Frame frame = original;
    ASSERT_EQ(Run(handle, &frame), 0);
    if (size[0] >= 320 && size[1] >= 180) ExpectBlurred(original, frame);
  }
}

TEST_F(LibraryTest, PaddedRowsGiveTheSamePicture) {
  // A luma stride beyond the width (chroma stride half of it) changes nothing visible and
  // leaves the padding alone.
  const EffectsHandle handle = Start(320, 180);
  Blur(handle, 1);
  Frame packed = MakeScene(320, 180, true);
  ASSERT_EQ(Run(handle, &packed), 0);
  const int stride = 328;
  const int chromaStride = stride / 2;
  Frame source = MakeScene(320, 180, true);
  std::vector<uint8_t> padded(stride * 180 + 2 * chromaStride * 90, 7);
  for (int y = 0; y < 180; ++y) std::copy_n(source.y() + y * 320, 320, &padded[y * stride]);
  for (int y = 0; y < 90; ++y) {
    std::copy_n(source.u() + y * 160, 160, &padded[stride * 180 + y * chromaStride]);
    std::copy_n(source.v() + y * 160, 160, &padded[stride * 180 + (90 + y) * chromaStride]);
  }
  const EffectsHandle second = Start(320, 180);
  Blur(second, 1);
  EffectImage image{kEffectImageFormatI420, 0, padded.data(), 320, 180, stride};
  ASSERT_EQ(Img_Bgproc_Run(second, &image), 0);
  for (int y = 0; y < 180; ++y) {
    ASSERT_TRUE(std::equal(packed.y() + y * 320, packed.y() + y * 320 + 320, &padded[y * stride]));
    EXPECT_EQ(padded[y * stride + 320], 7);
  }
  for (int y = 0; y < 90; ++y) {
    ASSERT_TRUE(std::equal(packed.v() + y * 160, packed.v() + y * 160 + 160,
                           &padded[stride * 180 + (90 + y) * chromaStride]));
  }
}

TEST_F(LibraryTest, ReplacementShowsThePictureAndKeepsThePerson) {
  const EffectsHandle handle = Start(640, 360);
  Blur(handle, 1);
  for (const auto& pictureSize : {std::make_pair(640, 360), std::make_pair(1280, 720)}) {
    Frame picture = MakeGradient(pictureSize.first, pictureSize.second);
    EffectImage pictureImage = picture.image();
    ASSERT_EQ(Img_Bgproc_UpdateBg(handle, &pictureImage), 0);
    std::fill(picture.pixels.begin(), picture.pixels.end(), 0);  // the library kept a copy
    const Frame expected = MakeGradient(640, 360);

    Frame empty = MakeScene(640, 360, false);
    ASSERT_EQ(Run(handle, &empty), 0);
    EXPECT_GT(testing::Psnr(empty, expected), 40.0) << pictureSize.first;

    const Frame portrait = MakeScene(640, 360, true);
    Frame frame = portrait;
    ASSERT_EQ(Run(handle, &frame), 0);
    EXPECT_LT(testing::MeanLumaDifference(portrait, frame, -1e9, -6.0), 2.0);
    EXPECT_LT(testing::MeanLumaDifference(expected, frame, 6.0, 1e9), 2.0);
  }
  // Withdrawn: blur again.
  ASSERT_EQ(Img_Bgproc_UpdateBg(handle, nullptr), 0);
  const Frame portrait = MakeScene(640, 360, true);
  Frame frame = portrait;
  ASSERT_EQ(Run(handle, &frame), 0);
  ExpectBlurred(portrait, frame);
  // A picture that is not I420 is refused.
  Frame picture = MakeGradient(64, 36);
  EffectImage bad = picture.image();
  bad.format = 3;
  EXPECT_NE(Img_Bgproc_UpdateBg(handle, &bad), 0);
}

TEST_F(LibraryTest, ReplacementNeedsBlurOn) {
  const EffectsHandle handle = Start(320, 240);
  Frame picture = MakeGradient(320, 240);
  EffectImage pictureImage = picture.image();
  ASSERT_EQ(Img_Bgproc_UpdateBg(handle, &pictureImage), 0);
  Frame frame = MakeScene(320, 240, true);
  const Frame original = frame;
  ASSERT_EQ(Run(handle, &frame), 0);
  EXPECT_EQ(frame.pixels, original.pixels);
}

TEST_F(LibraryTest, LogLevelFiltersAndTheCallbackGetsTheFormat) {
  img_log_set_level(16);
  Start(64, 48);  // logs at 32 on success
  EXPECT_TRUE(records_.empty());
  EffectsInitParams params{0, 0, 0, 0, 0, 0, 0, 0};
  EffectsHandle handle = nullptr;
  EXPECT_NE(Img_Bgproc_Init(&params, "", &handle), 0);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, 16);
  EXPECT_NE(records_[0].format.find('%'), std::string::npos);  // given unformatted
  EXPECT_NE(records_[0].text.find("unusable frame size 0x0"), std::string::npos);
  img_log_set_level(8);
  EXPECT_NE(Img_Bgproc_Init(&params, "", &handle), 0);
  EXPECT_EQ(records_.size(), 1u);
  img_log_set_level(48);
  Start(64, 48);
  EXPECT_TRUE(Logged(32, "Img_Bgproc_Init: 64x48"));
}

// A host may drop a line it cannot take whole, so no message may outgrow kLongestMessage: a
// longer one keeps its start and end around "...", never cutting a UTF-8 sequence.
TEST_F(LibraryTest, OverlongMessagesAreCutInTheMiddle) {
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string middle;
    bool cut;
  };
  const size_t fits = static_cast<size_t>(kLongestMessage) - 11;  // with "start " and " end."
  for (const Case& c :
       {Case{std::string(fits, 'x'), false}, Case{std::string(fits + 1, 'x'), true},
        Case{std::string(5000, 'x'), true}, Case{accents, true}, Case{"x" + accents, true}}) {
    SCOPED_TRACE(c.middle.size());
    records_.clear();
    Log(kLogError, "start %s end.", c.middle.c_str());
    ASSERT_EQ(records_.size(), 1u);
    const std::string& text = records_[0].text;
    EXPECT_EQ(records_[0].level, kLogError);
    EXPECT_LE(text.size(), static_cast<size_t>(kLongestMessage));
    EXPECT_EQ(text.substr(0, 6), "start ");
    EXPECT_EQ(text.substr(text.size() - 5), " end.");
    if (!c.cut) {
      EXPECT_EQ(text, "start " + c.middle + " end.");
      EXPECT_EQ(records_[0].format, "start %s end.");  // short ones still come unformatted
      continue;
    }
    EXPECT_GE(text.size(), static_cast<size_t>(kLongestMessage) - 1);
    EXPECT_NE(text.find("..."), std::string::npos);
    for (size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<uint8_t>(text[i]);
      if (byte == 0xc3) {
        EXPECT_EQ(static_cast<uint8_t>(text[i + 1]), 0xa9) << i;
      } else if (byte == 0xa9) {
        EXPECT_EQ(static_cast<uint8_t>(text[i - 1]), 0xc3) << i;
      }
    }
  }
}

TEST_F(LibraryTest, StaticNoisySceneGivesAStableMask) {
  EngineSettings settings;
  settings.modelDirectory = folder_;
  std::string error;
  auto engine = Engine::Create(640, 360, settings, &error);
  ASSERT_TRUE(engine) << error;
  engine->SetBlur(true);
  const Frame scene = MakeScene(640, 360, true);
  std::mt19937 random(5);
  std::vector<uint8_t> previous;
  double worst = 0.0;
  for (int i = 0; i < 12; ++i) {
    Frame frame = scene;
    testing::AddNoise(&frame, 6.0, &random);
    EffectImage image = frame.image();
    ASSERT_EQ(engine->Run(&image), 0);
    std::vector<uint8_t> mask(engine->mask(), engine->mask() + 640 * 360);
    if (!previous.empty()) {
      double sum = 0.0;
      for (size_t k = 0; k < mask.size(); ++k) sum += std::abs(mask[k] - previous[k]);
      worst = std::max(worst, sum / mask.size());
    }
    previous = mask;
  }
  EXPECT_LT(worst, 0.5);
}

// Red people (upright ellipses) on the green checkerboard.
struct Person {
  double centreX, centreY, radiusX, radiusY;
  bool Covers(int x, int y) const {
    const double dx = (x + 0.5 - centreX) / radiusX;
    const double dy = (y + 0.5 - centreY) / radiusY;
    return dx * dx + dy * dy <= 1.0;
  }
};

Frame MakePeople(int width, int height, const std::vector<Person>& people) {
  Frame frame = MakeScene(width, height, false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (const Person& person : people) {
        if (!person.Covers(x, y)) continue;
        frame.y()[y * width + x] = testing::kRed[0];
        frame.u()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[1];
        frame.v()[(y / 2) * frame.chroma_width() + x / 2] = testing::kRed[2];
      }
    }
  }
  return frame;
}

// Sum over the frame of |mask - person| in units of whole pixels.
double MaskError(const Engine& engine, const std::vector<Person>& people) {
  double error = 0.0;
  for (int y = 0; y < engine.mask_height(); ++y) {
    for (int x = 0; x < engine.mask_width(); ++x) {
      bool in = false;
      for (const Person& person : people) in |= person.Covers(x, y);
      error += std::abs(engine.mask()[y * engine.mask_width() + x] / 255.0 - (in ? 1.0 : 0.0));
    }
  }
  return error;
}

class PersonCropEngineTest : public LibraryTest {
 protected:
  std::unique_ptr<Engine> Make(int width, int height, bool crop, bool everyFrame = false) {
    EngineSettings settings;
    settings.modelDirectory = folder_;
    settings.personCrop = crop;
    settings.modelOnEveryFrame = everyFrame;
    std::string error;
    auto engine = Engine::Create(width, height, settings, &error);
    EXPECT_TRUE(engine) << error;
    if (engine) engine->SetBlur(true);
    return engine;
  }
  static int Run(Engine* engine, const Frame& source) {
    Frame frame = source;
    EffectImage image = frame.image();
    return engine->Run(&image);
  }
};

TEST_F(PersonCropEngineTest, SmallPersonGetsATighterMaskWithTheCrop) {
  const std::vector<Person> people = {{640, 420, 40, 110}};
  const Frame scene = MakePeople(1280, 720, people);
  auto cropped = Make(1280, 720, true);
  auto whole = Make(1280, 720, false);
  ASSERT_TRUE(cropped && whole);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Run(cropped.get(), scene), 0);
    ASSERT_EQ(Run(whole.get(), scene), 0);
  }
  const double withCrop = MaskError(*cropped, people);
  const double without = MaskError(*whole, people);
  EXPECT_LT(withCrop, 0.6 * without) << withCrop << " against " << without;
  // Nothing far from the person.
  EXPECT_EQ(cropped->mask()[100 * 1280 + 100], 0);
  EXPECT_EQ(cropped->mask()[600 * 1280 + 1200], 0);
}

TEST_F(PersonCropEngineTest, PersonEnteringFromTheSideIsFoundWithinAFewFrames) {
  auto engine = Make(1280, 720, true);
  ASSERT_TRUE(engine);
  const Person sitting{640, 420, 40, 110};
  // Settled on the one person: the model looks at a crop around them.
  const Frame alone = MakePeople(1280, 720, {sitting});
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Run(engine.get(), alone), 0);
  // Someone walks in at the left edge, 10 pixels a frame.
  int foundAfter = -1;
  for (int step = 0; step < 30 && foundAfter < 0; ++step) {
    const Person walker{-40.0 + 10 * step, 420, 45, 110};
    ASSERT_EQ(Run(engine.get(), MakePeople(1280, 720, {sitting, walker})), 0);
    // Fully in the frame from step 9; counted from there.
    if (step >= 9 && engine->mask()[420 * 1280 + static_cast<int>(walker.centreX)] > 200) {
      foundAfter = step - 9;
    }
  }
  ASSERT_GE(foundAfter, 0);
  EXPECT_LE(foundAfter, 12);
  // And the first person is still there.
  EXPECT_GT(engine->mask()[420 * 1280 + 640], 200);
}

TEST_F(PersonCropEngineTest, StaticNoisyClipChangesNoMoreWithTheCrop) {
  const Frame scene = MakePeople(1280, 720, {{640, 420, 40, 110}});
  double change[2] = {0.0, 0.0};
  for (int crop = 0; crop < 2; ++crop) {
    auto engine = Make(1280, 720, crop == 1);
    ASSERT_TRUE(engine);
    std::mt19937 random(7);
    std::vector<uint8_t> previous;
    for (int i = 0; i < 24; ++i) {
      Frame frame = scene;
      testing::AddNoise(&frame, 6.0, &random);
      ASSERT_EQ(Run(engine.get(), frame), 0);
      std::vector<uint8_t> mask(engine->mask(), engine->mask() + 1280 * 720);
      if (i >= 2) {
        for (size_t k = 0; k < mask.size(); ++k) change[crop] += std::abs(mask[k] - previous[k]);
      }
      previous.swap(mask);
    }
  }
  EXPECT_LE(change[1], change[0]) << "with the crop " << change[1] << ", without " << change[0];
}

TEST_F(PersonCropEngineTest, StillSceneMaskHoldsThroughWholeFrameLooks) {
  // A crop is held around the small person; now and then the model looks at the whole frame,
  // which sees them coarser. The mask of a still scene stays the same through those frames.
  const Frame scene = MakePeople(1280, 720, {{640, 420, 40, 110}});
  auto engine = Make(1280, 720, true);
  ASSERT_TRUE(engine);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Run(engine.get(), scene), 0);
  const std::vector<uint8_t> settled(engine->mask(), engine->mask() + 1280 * 720);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Run(engine.get(), scene), 0);
    int changed = 0;
    for (size_t k = 0; k < settled.size(); ++k) changed += engine->mask()[k] != settled[k];
    EXPECT_EQ(changed, 0) << "frame " << i;
  }
}

// A window of `scene` of width x height from column `left` (even).
Frame Window(const Frame& scene, int left, int width, int height) {
  Frame frame(width, height);
  for (int y = 0; y < height; ++y) {
    std::copy_n(scene.y() + y * scene.width + left, width, frame.y() + y * width);
  }
  for (int y = 0; y < frame.chroma_height(); ++y) {
    const int from = y * scene.chroma_width() + left / 2;
    std::copy_n(scene.u() + from, frame.chroma_width(), frame.u() + y * frame.chroma_width());
    std::copy_n(scene.v() + from, frame.chroma_width(), frame.v() + y * frame.chroma_width());
  }
  return frame;
}

// Mean |now - before moved left by `shift` pixels| over the columns both cover, in levels.
double MovedChange(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before, int width,
                   int height, int shift) {
  double sum = 0.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x + shift < width; ++x) {
      sum += std::abs(now[y * width + x] - before[y * width + x + shift]);
    }
  }
  return sum / (static_cast<double>(width - shift) * height);
}

TEST_F(PersonCropEngineTest, SlowPanMovesTheMaskWithThePictureWithoutTrailing) {
  // The camera pans right over a room with a large person, 2 pixels a frame, with camera
  // noise. With the model on every frame, against the picture the mask keeps about as still as
  // on a still clip, and it stays close to the settled mask of each frame. With the model on
  // fewer frames of the pan, the mask keeps as still, and the person in it stays the same.
  constexpr int kWidth = 1280, kHeight = 720, kStep = 2, kFrames = 30;
  // The room: squares as large as a camera resolves them (not a fine pattern that the
  // model's grid would alias), and a person whose red fades out over a wide soft edge, where
  // the model is unsure and camera noise moves its answer most.
  Frame room(kWidth + kStep * kFrames, kHeight);
  const Person person{660, 400, 230, 330};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < room.width; ++x) {
      const double dx = (x + 0.5 - person.centreX) / person.radiusX;
      const double dy = (y + 0.5 - person.centreY) / person.radiusY;
      const double r = std::sqrt(dx * dx + dy * dy);
      const double red = std::min(1.0, std::max(0.0, (1.1 - r) / 0.2));
      const bool light = ((x / 40) + (y / 40)) % 2;
      const uint8_t* green = light ? testing::kLightGreen : testing::kGreen;
      room.y()[y * room.width + x] =
          static_cast<uint8_t>(green[0] + red * (testing::kRed[0] - green[0]));
      if (x % 2 == 0 && y % 2 == 0) {
        const int c = (y / 2) * room.chroma_width() + x / 2;
        room.u()[c] = static_cast<uint8_t>(green[1] + red * (testing::kRed[1] - green[1]));
        room.v()[c] = static_cast<uint8_t>(green[2] + red * (testing::kRed[2] - green[2]));
      }
    }
  }
  std::mt19937 random(11);
  auto engine = Make(kWidth, kHeight, true, true);
  auto settled = Make(kWidth, kHeight, true, true);
  auto skipping = Make(kWidth, kHeight, true);
  ASSERT_TRUE(engine && settled && skipping);
  double pan = 0.0, still = 0.0, lag = 0.0, skippingPan = 0.0, worstIou = 1.0;
  int lagSamples = 0;
  std::vector<uint8_t> previous, skippingPrevious;
  for (int t = 0; t < kFrames; ++t) {
    const Frame clean = Window(room, kStep * t, kWidth, kHeight);
    Frame frame = clean;
    testing::AddNoise(&frame, 6.0, &random);
    ASSERT_EQ(Run(engine.get(), frame), 0);
    ASSERT_EQ(Run(skipping.get(), frame), 0);
    std::vector<uint8_t> mask(engine->mask(), engine->mask() + kWidth * kHeight);
    std::vector<uint8_t> skippingMask(skipping->mask(), skipping->mask() + kWidth * kHeight);
    if (t >= 3) {
      pan += MovedChange(mask, previous, kWidth, kHeight, kStep);
      skippingPan += MovedChange(skippingMask, skippingPrevious, kWidth, kHeight, kStep);
    }
    int both = 0, either = 0;
    for (size_t k = 0; k < mask.size(); ++k) {
      both += mask[k] > 127 && skippingMask[k] > 127;
      either += mask[k] > 127 || skippingMask[k] > 127;
    }
    worstIou = std::min(worstIou, static_cast<double>(both) / std::max(1, either));
    skippingPrevious.swap(skippingMask);
    if (t % 10 == 9) {
      settled->SetBlur(false);
      settled->SetBlur(true);
      for (int i = 0; i < 6; ++i) ASSERT_EQ(Run(settled.get(), clean), 0);
      const std::vector<uint8_t> alone(settled->mask(), settled->mask() + kWidth * kHeight);
      lag += MovedChange(mask, alone, kWidth, kHeight, 0);
      ++lagSamples;
    }
    previous.swap(mask);
  }
  pan /= kFrames - 3;
  skippingPan /= kFrames - 3;
  lag /= lagSamples;
  // The first frame of the pan held still, with fresh noise.
  engine->SetBlur(false);
  engine->SetBlur(true);
  const Frame first = Window(room, 0, kWidth, kHeight);
  previous.clear();
  for (int t = 0; t < kFrames; ++t) {
    Frame frame = first;
    testing::AddNoise(&frame, 6.0, &random);
    ASSERT_EQ(Run(engine.get(), frame), 0);
    std::vector<uint8_t> mask(engine->mask(), engine->mask() + kWidth * kHeight);
    if (t >= 3) still += MovedChange(mask, previous, kWidth, kHeight, 0);
    previous.swap(mask);
  }
  still /= kFrames - 3;
  // Without following the picture, the history either trails it or is let go to the noise:
  // the lag then exceeds what noise alone changes on the still clip.
  EXPECT_LT(pan, 1.25 * still) << "pan " << pan << ", still " << still;
  EXPECT_LT(lag, still) << "lag " << lag << ", still " << still;
  EXPECT_LT(skippingPan, 1.25 * still) << "pan " << skippingPan << ", still " << still;
  EXPECT_GE(worstIou, 0.99);
}

TEST_F(PersonCropEngineTest, PersonWalkingThroughAStillRoomLeavesNoTrail) {
  // The model's earlier views count only where the picture held still since they were taken:
  // a person walking 8 pixels a frame is followed at once, and where they were is background.
  auto engine = Make(1280, 720, true);
  ASSERT_TRUE(engine);
  const Person sitting{300, 420, 60, 150};
  // A room with texture the model's grid resolves, so that it is seen to hold still.
  auto room = [](const std::vector<Person>& people) {
    Frame frame = MakePeople(1280, 720, people);
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        bool in = false;
        for (const Person& person : people) in |= person.Covers(x, y);
        if (!in) frame.y()[y * 1280 + x] = ((x / 40) + (y / 40)) % 2 ? 90 : 150;
      }
    }
    return frame;
  };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Run(engine.get(), room({sitting})), 0);
  for (int step = 0; step < 16; ++step) {
    const Person walker{700.0 + 8 * step, 420, 50, 150};
    ASSERT_EQ(Run(engine.get(), room({sitting, walker})), 0);
    if (step < 4) continue;
    // Just inside the walker's back edge, and just behind it, where they were two and three
    // frames ago.
    const int back = static_cast<int>(walker.centreX - walker.radiusX);
    EXPECT_GT(engine->mask()[420 * 1280 + back + 6], 200) << step;
    EXPECT_LT(engine->mask()[420 * 1280 + back - 12], 55) << step;
    EXPECT_GT(engine->mask()[420 * 1280 + 300], 200) << step;
  }
}

// The blurred background of a frame stands for the next one's only while the effects' settings
// hold and the frame before was blurred: against an engine that makes it on every frame, the
// frames in between differ a little and the others not at all.
TEST_F(LibraryTest, BlurredBackgroundIsMadeAfreshAfterASettingsChangeOrAFrameWithoutBlur) {
  auto make = [&](bool everyFrame) {
    EngineSettings settings;
    settings.modelDirectory = folder_;
    settings.blurOnEveryFrame = everyFrame;
    std::string error;
    auto engine = Engine::Create(640, 360, settings, &error);
    EXPECT_TRUE(engine) << error;
    if (engine) engine->SetBlur(true);
    return engine;
  };
  auto reusing = make(false);
  auto fresh = make(true);
  ASSERT_TRUE(reusing && fresh);
  const Frame scene = MakeScene(640, 360, true);
  // Each frame a level brighter or not: the blurred background moves by about a level, too
  // little to make it afresh.
  int frameNumber = 0;
  auto same = [&] {
    Frame a = scene;
    for (size_t i = 0; i < static_cast<size_t>(a.width) * a.height; ++i) {
      a.pixels[i] = static_cast<uint8_t>(std::min(255, a.pixels[i] + frameNumber % 2));
    }
    ++frameNumber;
    Frame b = a;
    EffectImage imageA = a.image();
    EffectImage imageB = b.image();
    EXPECT_EQ(reusing->Run(&imageA), 0);
    EXPECT_EQ(fresh->Run(&imageB), 0);
    return a.pixels == b.pixels;
  };
  std::string pattern;
  for (int i = 0; i < 3; ++i) pattern += same() ? 'S' : 'd';
  for (Engine* engine : {reusing.get(), fresh.get()}) engine->SetFaceBeauty(true, {10, 0, 0});
  pattern += '|';
  for (int i = 0; i < 2; ++i) pattern += same() ? 'S' : 'd';
  for (Engine* engine : {reusing.get(), fresh.get()}) engine->SetBlur(false);
  pattern += same() ? 'S' : 'd';
  for (Engine* engine : {reusing.get(), fresh.get()}) engine->SetBlur(true);
  pattern += '|';
  for (int i = 0; i < 2; ++i) pattern += same() ? 'S' : 'd';
  EXPECT_EQ(pattern, "SdS|SdS|Sd");
}

}  // namespace
}  // namespace effects
