// Resolution changes and effect-setting changes turned into effects-library calls, checked
// against the recording effects library, the scripted exchange and the real log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effects/testing/recording_effects.h"
#include "exchange/testing/scripted_exchange.h"
#include "log/log_file.h"
#include "log/testing/log_capture.h"
#include "processing/process_module.h"
#include "processing/testing/module_test.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace processing {
namespace {

using effects::testing::EffectsCall;
using effects::testing::EffectsFunction;
using effects::testing::RecordingEffects;
using logging::testing::TestLog;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPictureA = std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png";
const std::string kPictureB = std::string(BLUR_TEST_PICTURES_DIR) + "/coffee.png";

constexpr uint32_t kAll = kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty | kFunctionWle;

FunctionParams Settings(uint32_t flags, int32_t level1 = 0, int32_t level2 = 0, int32_t level3 = 0,
                        const std::string& path = "") {
  FunctionParams params{};
  params.flags = flags;
  params.beautyLevel1 = level1;
  params.beautyLevel2 = level2;
  params.beautyLevel3 = level3;
  std::memcpy(params.path, path.data(), std::min(path.size(), sizeof(params.path)));
  params.pathLength = static_cast<uint32_t>(path.size());
  return params;
}

// One library call as a short text: the record's words in their byte order.
std::string Describe(const EffectsCall& call) {
  const auto size = [](const EffectImage& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height);
  };
  switch (call.function) {
    case EffectsFunction::Init:
      return "Init " + std::to_string(call.init.width) + "x" + std::to_string(call.init.height) +
             " " + std::to_string(call.init.processWidth) + "x" +
             std::to_string(call.init.processHeight) + " text='" + call.initText + "'";
    case EffectsFunction::UpdateBlf:
      return "Blf " + std::to_string(call.blf.enable);
    case EffectsFunction::UpdateFb:
      return "Fb " + std::to_string(call.fb.enable) + " " + std::to_string(call.fb.warmth) + " " +
             std::to_string(call.fb.brightening) + " " + std::to_string(call.fb.smoothing);
    case EffectsFunction::UpdateWle:
      return "Wle " + std::to_string(call.wle.enable) + " " + std::to_string(call.wle.level);
    case EffectsFunction::UpdateBg:
      return call.pictureNull ? "Bg null" : "Bg " + size(call.picture);
    default:
      return effects::testing::EffectsFunctionName(call.function);
  }
}

bool IsSettingsMessage(const std::string& message) {
  for (const char* prefix :
       {" UpdateResolution.", " UpdateFunction.", " get params failed.", " blur = "}) {
    if (message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class EffectSettingsTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    callMark_ = RecordingEffects::Instance().Calls().size();  // after the log registration
  }

  int Apply(const FunctionParams& params) {
    exchange_.SetFunctionParams(params);
    return module_->UpdateFunction();
  }

  void Resize(int32_t width, int32_t height) {
    exchange_.SetResolution(width, height);
    module_->UpdateResolution();
  }

  void StartLibrary() { Resize(64, 36); }

  // Library calls since the last look.
  std::vector<std::string> NewCalls() {
    const std::vector<EffectsCall> calls = RecordingEffects::Instance().Calls();
    std::vector<std::string> described;
    for (size_t i = callMark_; i < calls.size(); ++i) {
      described.push_back(Describe(calls[i]));
      if (calls[i].function != EffectsFunction::Init) {
        EXPECT_EQ(calls[i].handle, RecordingEffects::kDefaultHandle) << described.back();
      }
    }
    callMark_ = calls.size();
    return described;
  }

  std::vector<std::string> SettingsMessages() const {
    std::vector<std::string> messages;
    for (const std::string& message : Messages()) {
      if (IsSettingsMessage(message)) messages.push_back(message);
    }
    return messages;
  }

  size_t callMark_ = 0;
};

TEST_F(EffectSettingsTest, SettingsBeforeTheLibraryAreStoredAndAppliedRightAfterInit) {
  EXPECT_EQ(Apply(Settings(kAll, 10, 20, 30, kPictureA)), 0);
  EXPECT_THAT(NewCalls(), IsEmpty());
  EXPECT_EQ(module_->backgroundPath, kPictureA);

  // A size with a zero side starts nothing, yet is stored and reported.
  Resize(0, 36);
  EXPECT_THAT(NewCalls(), IsEmpty());
  EXPECT_EQ(module_->frameWidth, 0);
  EXPECT_EQ(module_->frameHeight, 36);

  Resize(64, 36);
  EXPECT_THAT(NewCalls(), ElementsAre("Init 64x36 64x36 text=''", "Blf 1", "Fb 1 30 20 10",
                                      "Wle 1 3", "Bg 64x36"));
  const EffectsCall init = RecordingEffects::Instance().CallsOf(EffectsFunction::Init)[0];
  EXPECT_EQ(init.init.reserved0, 0u);
  EXPECT_EQ(init.init.reserved1, 0u);
  EXPECT_EQ(init.init.reserved2, 0u);
  EXPECT_EQ(init.init.reserved3, 0u);
  EXPECT_EQ(module_->effectsHandle, RecordingEffects::kDefaultHandle);
  EXPECT_THAT(exchange_.States(), ElementsAre(16, 16));
  EXPECT_THAT(SettingsMessages(),
              ElementsAre(" UpdateFunction.", " blur = 1 facebeauty = 1 wlen = 1",
                          " UpdateResolution.", " UpdateResolution."));
}

TEST_F(EffectSettingsTest, OnlyTheSwitchesThatAreOnFollowInit) {
  Apply(Settings(kFunctionWle | kFunctionBackground, 1, 2, 3, kPictureA));
  StartLibrary();
  EXPECT_THAT(NewCalls(), ElementsAre("Init 64x36 64x36 text=''", "Wle 1 3", "Bg 64x36"));
}

TEST_F(EffectSettingsTest, TheSameSettingsTwiceSendOnlyFaceBeautyAgain) {
  StartLibrary();
  NewCalls();
  const FunctionParams settings = Settings(kAll, 5, 6, 7, kPictureA);
  Apply(settings);
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1", "Bg 64x36", "Fb 1 7 6 5", "Wle 1 6"));
  Apply(settings);
  EXPECT_THAT(NewCalls(), ElementsAre("Fb 1 7 6 5"));
}

TEST_F(EffectSettingsTest, FaceBeautyGoingOffIsSentOnceWithZeroLevels) {
  StartLibrary();
  Apply(Settings(kFunctionFaceBeauty, 40, 50, 60));
  NewCalls();
  Apply(Settings(0));
  EXPECT_THAT(NewCalls(), ElementsAre("Fb 0 0 0 0"));
  Apply(Settings(0));
  Apply(Settings(kFunctionBlur));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1", "Bg null"));
  // The levels of the last change with face beauty on are kept.
  EXPECT_EQ(module_->beautyLevels[0], 40);
  EXPECT_EQ(module_->beautyLevels[2], 60);
}

TEST_F(EffectSettingsTest, BackgroundWhileBlurIsOffIsOnlyStoredUntilTheNextResolution) {
  StartLibrary();
  NewCalls();
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), IsEmpty());
  EXPECT_EQ(module_->backgroundPath, kPictureA);

  Resize(32, 18);
  EXPECT_THAT(NewCalls(), ElementsAre("Bg 32x18"));

  // With blur on, a different path brings a picture; the same path again does not.
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureB));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1", "Bg 32x18"));
  EXPECT_EQ(module_->backgroundPath, kPictureB);
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureB));
  EXPECT_THAT(NewCalls(), IsEmpty());
}

TEST_F(EffectSettingsTest, BackgroundOffWhileBlurIsOnWithdrawsThePictureAtEveryChange) {
  StartLibrary();
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  NewCalls();
  Apply(Settings(kFunctionBlur, 0, 0, 0, kPictureB));
  EXPECT_THAT(NewCalls(), ElementsAre("Bg null"));
  EXPECT_EQ(module_->backgroundPath, "");
  Apply(Settings(kFunctionBlur));
  EXPECT_THAT(NewCalls(), ElementsAre("Bg null"));
}

TEST_F(EffectSettingsTest, BackgroundOffWhileBlurIsOffKeepsThePath) {
  StartLibrary();
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  NewCalls();
  Apply(Settings(0));
  EXPECT_THAT(NewCalls(), IsEmpty());
  EXPECT_EQ(module_->backgroundPath, kPictureA);
}

TEST_F(EffectSettingsTest, LaterResolutionChangesPrepareThePictureAgainWithoutInit) {
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  StartLibrary();
  NewCalls();
  Resize(32, 18);
  Resize(128, 72);
  EXPECT_THAT(NewCalls(), ElementsAre("Bg 32x18", "Bg 128x72"));
  EXPECT_THAT(exchange_.States(), ElementsAre(16, 16, 16));
  EXPECT_EQ(module_->frameWidth, 128);
  EXPECT_EQ(module_->frameHeight, 72);
}

TEST_F(EffectSettingsTest, FailedInitReports128KeepsTheSizeAndIsTriedAgain) {
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  RecordingEffects::Instance().ScriptInit(-7, nullptr);
  Resize(64, 36);
  EXPECT_THAT(NewCalls(), ElementsAre("Init 64x36 64x36 text=''"));
  EXPECT_THAT(exchange_.States(), ElementsAre(128));
  EXPECT_EQ(module_->frameWidth, 0);
  EXPECT_EQ(module_->effectsHandle, nullptr);

  RecordingEffects::Instance().ScriptInit(0, RecordingEffects::kDefaultHandle);
  Resize(32, 18);
  EXPECT_THAT(NewCalls(), ElementsAre("Init 32x18 32x18 text=''", "Blf 1", "Bg 32x18"));
  EXPECT_THAT(exchange_.States(), ElementsAre(128, 16));
  EXPECT_EQ(module_->frameWidth, 32);
}

TEST_F(EffectSettingsTest, SwitchesAfterAFailedInitDependOnTheHandleAlone) {
  // A library that fails and still hands out a handle gets the switches, then 128.
  Apply(Settings(kFunctionBlur | kFunctionWle));
  RecordingEffects::Instance().ScriptInit(3, RecordingEffects::kDefaultHandle);
  Resize(64, 36);
  EXPECT_THAT(NewCalls(), ElementsAre("Init 64x36 64x36 text=''", "Blf 1", "Wle 1 3"));
  EXPECT_THAT(exchange_.States(), ElementsAre(128));
  EXPECT_EQ(module_->frameWidth, 0);
}

TEST_F(EffectSettingsTest, WleIsLevelSixOnAChangeAndZeroWhenOff) {
  StartLibrary();
  NewCalls();
  Apply(Settings(kFunctionWle));
  Apply(Settings(0));
  EXPECT_THAT(NewCalls(), ElementsAre("Wle 1 6", "Wle 0 0"));
}

TEST_F(EffectSettingsTest, BitZeroAndBitsFiveToThirtyOneSwitchEverythingOff) {
  Apply(Settings(kAll, 1, 2, 3, kPictureA));
  StartLibrary();
  NewCalls();
  Apply(Settings(0xFFFFFFE1u, 9, 9, 9, kPictureB));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 0", "Fb 0 0 0 0", "Wle 0 0"));
  EXPECT_FALSE(module_->blurOn || module_->backgroundOn || module_->faceBeautyOn || module_->wleOn);
  EXPECT_EQ(module_->backgroundPath, kPictureA) << "background off with blur off keeps the path";
  EXPECT_EQ(SettingsMessages().back(), " blur = 0 facebeauty = 0 wlen = 0");
}

TEST_F(EffectSettingsTest, SummaryLineCarriesItsOwnLineEndAndExactLength) {
  logging::LogFile& log = logging::LogFile::Instance();
  Apply(Settings(kFunctionBlur));  // the log is open from here on
  const size_t fileBefore = TestLog::Instance().Mark();
  const uint32_t countBefore = log.fileSize;

  Apply(Settings(kFunctionBlur | kFunctionWle));

  const std::string text = test_support::FromTextMode(TestLog::Instance().TextSince(fileBefore));
  const std::vector<logging::testing::LogLine> lines = logging::testing::ParseLogLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].message, " UpdateFunction.");
  EXPECT_EQ(lines[1].message, " blur = 1 facebeauty = 0 wlen = 1");
  EXPECT_EQ(lines[2].level, -1) << "the text's own line end leaves an empty line";
  EXPECT_EQ(lines[2].message, "");
  // The fixed text counts its NUL, the summary exactly its characters, its line end included;
  // the writer's own line ends are not counted: one byte less counted than written.
  EXPECT_EQ(log.fileSize - countBefore, text.size() - 1);
}

TEST_F(EffectSettingsTest, UnreadableSettingsChangeNothing) {
  Apply(Settings(kAll, 1, 2, 3, kPictureA));
  StartLibrary();
  NewCalls();
  exchange_.QueueFunctionParamsResult(-1);
  EXPECT_EQ(Apply(Settings(0)), -1);
  EXPECT_THAT(NewCalls(), IsEmpty());
  EXPECT_TRUE(module_->blurOn && module_->backgroundOn && module_->faceBeautyOn && module_->wleOn);
  EXPECT_EQ(module_->beautyLevels[1], 2);
  EXPECT_EQ(module_->backgroundPath, kPictureA);
  EXPECT_EQ(SettingsMessages().back(), " get params failed.");
}

TEST_F(EffectSettingsTest, PathLengthCountsAndNeverReachesPastTheField) {
  FunctionParams params = Settings(kFunctionBackground, 0, 0, 0, kPictureA);
  params.pathLength = 5;
  Apply(params);
  EXPECT_EQ(module_->backgroundPath, kPictureA.substr(0, 5));

  std::memset(params.path, 'p', sizeof(params.path));
  params.pathLength = 100000;
  Apply(params);
  EXPECT_EQ(module_->backgroundPath, std::string(256, 'p'));
}

// ---------------------------------------------------------------------------------------------
// Which background is loaded: the last try decides, not what was stored.

// Blur switched on with a path stored while it was off loads that path; a path the library
// has already taken is not loaded again, unless another path came in between.
TEST_F(EffectSettingsTest, BlurSwitchedOnLoadsAStoredPathNotYetTried) {
  StartLibrary();
  NewCalls();
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), IsEmpty());
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1", "Bg 64x36"));
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 0"));
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1")) << "the library has this picture";
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), IsEmpty());

  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureB));
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 0"));
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureA));
  EXPECT_THAT(NewCalls(), ElementsAre("Blf 1", "Bg 64x36")) << "another path came in between";
}

// The files of one path, and how many times a decoder or the open has been at them.
class FailedBackgroundTest : public EffectSettingsTest {
 protected:
  void SetUp() override {
    EffectSettingsTest::SetUp();
    path_ = folder_.path() + "/later.png";
    StartLibrary();
    NewCalls();
  }

  // The photograph with only the chunks that make its pixels, so that a decode of it logs
  // one line, the dimensions or the error that ended it; cut to `bytes`.
  void WriteFile(size_t bytes) {
    const std::string png = test_support::ReadWholeFile(kPictureA);
    std::string data = png.substr(0, 8);
    for (size_t at = 8; at + 8 <= png.size();) {
      const size_t length = (size_t{static_cast<uint8_t>(png[at])} << 24) |
                            (size_t{static_cast<uint8_t>(png[at + 1])} << 16) |
                            (size_t{static_cast<uint8_t>(png[at + 2])} << 8) |
                            static_cast<uint8_t>(png[at + 3]);
      if (png[at + 4] >= 'A' && png[at + 4] <= 'Z') data += png.substr(at, length + 12);
      at += length + 12;
    }
    data.resize(std::min(bytes, data.size()));
    ASSERT_TRUE(test_support::WriteWholeFile(path_, data));
  }

  // Settings changes that keep the path and change only the face-beauty levels.
  void BeautyChanges(int count) {
    for (int i = 0; i < count; ++i) {
      Apply(Settings(kFunctionBlur | kFunctionBackground | kFunctionFaceBeauty, i, i + 1, i + 2,
                     path_));
    }
  }

  // Background calls since the last look, and the lines of its tries: the decoders' and the
  // failed opens'.
  std::vector<std::string> NewBackgroundCalls() {
    std::vector<std::string> calls;
    for (const std::string& call : NewCalls()) {
      if (call.rfind("Bg ", 0) == 0) calls.push_back(call);
    }
    return calls;
  }
  int NewTries() {
    int tries = 0;
    for (const std::string& message : TestLog::Instance().MessagesSince(triesMark_)) {
      for (const char* start : {"png image width = ", " libpng: ", " open failed."}) {
        tries += message.rfind(start, 0) == 0;
      }
    }
    triesMark_ = TestLog::Instance().Mark();
    return tries;
  }

  test_support::TemporaryFolder folder_;
  std::string path_;
  size_t triesMark_ = TestLog::Instance().Mark();
};

// A picture that fails to load is not decoded again at every settings change: only when its
// file has changed (new contents, a new write time, another file in its place), when the frame
// size has changed, or when another path came in between.
TEST_F(FailedBackgroundTest, IsTriedAgainOnlyWhenSomethingCouldMakeItLoad) {
  const FunctionParams settings = Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, path_);
  Apply(settings);
  EXPECT_THAT(NewBackgroundCalls(), ElementsAre("Bg null")) << "missing: withdrawn";
  EXPECT_EQ(NewTries(), 1);
  BeautyChanges(10);
  EXPECT_THAT(NewBackgroundCalls(), IsEmpty());
  EXPECT_EQ(NewTries(), 0) << "still missing";

  WriteFile(100);
  BeautyChanges(10);
  EXPECT_THAT(NewBackgroundCalls(), IsEmpty());
  EXPECT_EQ(NewTries(), 1) << "there now, damaged: one decode";
  Resize(64, 36);
  EXPECT_EQ(NewTries(), 0) << "the same frame size again";

  std::filesystem::last_write_time(
      path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(5));
  BeautyChanges(3);
  EXPECT_EQ(NewTries(), 1) << "touched";
  const std::string moved = folder_.path() + "/moved.png";
  std::filesystem::rename(path_, moved);
  std::filesystem::copy_file(moved, path_);
  std::filesystem::last_write_time(path_, std::filesystem::last_write_time(moved));
  BeautyChanges(3);
  EXPECT_EQ(NewTries(), 1) << "replaced by a copy of the same size and time";

  Resize(32, 18);
  EXPECT_EQ(NewTries(), 1) << "a new frame size";
  BeautyChanges(3);
  EXPECT_EQ(NewTries(), 0);
  Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureB));
  EXPECT_THAT(NewBackgroundCalls(), ElementsAre("Bg 32x18"));
  NewTries();
  Apply(settings);
  EXPECT_EQ(NewTries(), 1) << "another path came in between";

  WriteFile(SIZE_MAX);
  Apply(settings);
  EXPECT_THAT(NewBackgroundCalls(), ElementsAre("Bg 32x18")) << "the file is whole now";
  BeautyChanges(10);
  EXPECT_THAT(NewBackgroundCalls(), IsEmpty());
  EXPECT_EQ(NewTries(), 1);
}

// Whatever the library answers for a picture, a good picture is not loaded again by settings
// that keep its path, and neither is one the library refused: it would refuse it again.
TEST_F(FailedBackgroundTest, TheLibrarysAnswerDoesNotMakeAPictureLoadAgain) {
  WriteFile(SIZE_MAX);
  for (const int answer : {1, -1, 0}) {
    SCOPED_TRACE(answer);
    RecordingEffects::Instance().ScriptUpdateBg(answer);
    Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, kPictureB));
    EXPECT_THAT(NewBackgroundCalls(), ElementsAre("Bg 64x36"));
    NewTries();
    Apply(Settings(kFunctionBlur | kFunctionBackground, 0, 0, 0, path_));
    BeautyChanges(10);
    EXPECT_THAT(NewBackgroundCalls(), ElementsAre("Bg 64x36"));
    EXPECT_EQ(NewTries(), 1) << "one decode";
  }
  RecordingEffects::Instance().ScriptUpdateBg(0);
}

// The picture comes before the report that the resolution was applied.
TEST_F(EffectSettingsTest, ResolutionIsReportedAfterThePictureIsPrepared) {
  constexpr int32_t kPictureMark = 7;
  Apply(Settings(kFunctionBackground, 0, 0, 0, kPictureA));
  RecordingEffects::Instance().SetCallHook([this](const EffectsCall& call) {
    if (call.function == EffectsFunction::UpdateBg) exchange_.Mark(kPictureMark);
  });
  StartLibrary();
  Resize(32, 18);
  RecordingEffects::Instance().SetCallHook(nullptr);
  std::vector<std::string> order;
  for (const exchange::testing::ExchangeEvent& event : exchange_.Events()) {
    if (event.operation == exchange::testing::ExchangeOperation::Marker) order.push_back("picture");
    if (event.operation == exchange::testing::ExchangeOperation::NotifyState) {
      order.push_back(std::to_string(event.value));
    }
  }
  EXPECT_THAT(order, ElementsAre("picture", "16", "picture", "16"));
}

// Every fixed text is passed with a length that counts its terminating NUL, every formatted
// one with its exact length: the writer's count of bytes tells them apart from the file.
TEST_F(EffectSettingsTest, FixedTextsArePassedWithTheirNul) {
  const struct {
    const char* name;
    std::function<void()> operation;
    std::vector<std::string> messages;
    int fixedTexts;
  } cases[] = {
      {"resolution", [this] { Resize(0, 36); }, {" UpdateResolution."}, 1},
      {"settings",
       [this] { Apply(Settings(kFunctionWle)); },
       {" UpdateFunction.", " blur = 0 facebeauty = 0 wlen = 1"},
       1},
      {"unreadable settings",
       [this] {
         exchange_.QueueFunctionParamsResult(-1);
         Apply(Settings(0));
       },
       {" UpdateFunction.", " get params failed."},
       2},
  };
  logging::LogFile& log = logging::LogFile::Instance();
  Apply(Settings(0));  // the log is open from here on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fileBefore = TestLog::Instance().Mark();
    const uint32_t countBefore = log.fileSize;
    c.operation();
    const std::string text = test_support::FromTextMode(TestLog::Instance().TextSince(fileBefore));
    size_t writerLineEnds = 0;
    std::vector<std::string> messages;
    for (const logging::testing::LogLine& line : logging::testing::ParseLogLines(text)) {
      if (line.level < 0) continue;  // the empty line after a text's own line end
      ++writerLineEnds;
      messages.push_back(line.message);
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(int64_t{log.fileSize - countBefore} - int64_t(text.size() - writerLineEnds),
              c.fixedTexts);
  }
}

}  // namespace
}  // namespace processing
