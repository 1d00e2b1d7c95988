#include "processing/process_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "effects/testing/recording_effects.h"
#include "exchange/testing/scripted_exchange.h"
#include "log/log_bridges.h"
#include "log/log_file.h"
#include "log/testing/log_capture.h"
#include "processing/cpu_usage.h"
#include "processing/loop_clock.h"
#include "processing/testing/module_test.h"
#include "testing/files.h"

namespace processing {
namespace {

using effects::testing::EffectsFunction;
using effects::testing::RecordingEffects;
using exchange::testing::ExchangeOperation;
using exchange::testing::ExchangeStatics;
using exchange::testing::PreparedFrame;
using exchange::testing::ScriptedExchange;
using logging::testing::TestLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::chrono::milliseconds kPatience{10000};  // only reached when the loop is stuck

// The loop's clock: fixed unless a test ties it to the frames handed back.
std::atomic<int32_t> fakeNow{1};
// Zero keeps the clock at fakeNow; the frame-rate cases set it to 500 or 600.
std::atomic<int32_t> msPerReturnedFrame{0};
// A plain pointer will do: SetUp writes it before the loop's thread starts, and TearDown clears it
// after that thread is joined.
ScriptedExchange* clockExchange = nullptr;
std::atomic<int> clockReads{0};

int32_t FakeClock() {
  // Counted before fakeNow is loaded, so a reading counted after a test has stored a new time is
  // sure to use that time. CpuTimerTest depends on this order.
  ++clockReads;
  int32_t now = fakeNow.load();
  // With a start of 10 and 600 ms per frame, the reading after two returned frames is 10 + 600 * 2
  // = 1210.
  if (clockExchange != nullptr) {
    // Moves on as the process clock does: across the end of the 32-bit range.
    now = static_cast<int32_t>(static_cast<uint32_t>(now) +
                               static_cast<uint32_t>(msPerReturnedFrame.load()) *
                                   static_cast<uint32_t>(clockExchange->ReturnCount()));
    clockExchange->Mark(now);
  }
  return now;
}

class LoopTest : public testing::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    countedMark_ = logging::LogFile::Instance().fileSize;
    fakeNow = 1;  // the CPU-usage line stays away unless a test moves the clock
    msPerReturnedFrame = 0;
    clockReads = 0;
    clockExchange = &exchange_;
    processing::SetLoopClockForTesting(&FakeClock);
    exchange_.SetObserver(module_.get());
  }

  void TearDown() override {
    if (loop_.joinable()) {
      module_->OnProcessNormalExit(0);
      loop_.join();
    }
    exchange_.WaitNotificationsDelivered();
    processing::SetLoopClockForTesting(nullptr);
    clockExchange = nullptr;
  }

  // Runs the loop on a thread of its own, as the worker's main thread runs it.
  void StartLoop() {
    loop_ = std::thread([this] { runResult_ = module_->Run(); });
  }

  void EndLoop() {
    exchange_.PostExit();
    ASSERT_TRUE(exchange_.WaitForState(StateClosing, kPatience));
    loop_.join();
  }

  // The loop's own lines. The exit notification's line comes from the exchange's thread and may
  // land between them, so it is checked to be there once and then left out.
  std::vector<std::string> LoopMessages() const {
    std::vector<std::string> messages = Messages();
    const auto exitLine = std::find(messages.begin(), messages.end(), " OnProcessNormalExit");
    EXPECT_NE(exitLine, messages.end());
    if (exitLine != messages.end()) messages.erase(exitLine);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), " OnProcessNormalExit"), 0);
    return messages;
  }

  // What the log counted beyond the bytes that reached the file since the test began: one
  // terminating NUL for every fixed text, nothing for a composed one.
  uint32_t CountedBeyondWritten() const {
    const std::string text = test_support::FromTextMode(TestLog::Instance().TextSince(logMark_));
    const auto lineEnds = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
    return logging::LogFile::Instance().fileSize - countedMark_ -
           (static_cast<uint32_t>(text.size()) - lineEnds);
  }

  // Operations without the clock markers.
  std::vector<ExchangeOperation> Operations() const { return exchange_.Sequence(false); }

  // Runs the loop with a setting change, a frame and a resolution change all pending before
  // it starts, until the resolution is applied; the exchange's operations with the markers.
  std::vector<ExchangeOperation> RunWithEverythingPending() {
    module_->OnResolutionChanged(0, 0);
    module_->OnBufferPrepared(0);
    module_->OnFunctionChanged();
    StartLoop();
    EXPECT_TRUE(exchange_.WaitForState(StateResolutionApplied, kPatience));
    EndLoop();
    return exchange_.Sequence();
  }

  // The first `count` operations, or all when there are fewer.
  static std::vector<ExchangeOperation> FirstOperations(std::vector<ExchangeOperation> sequence,
                                                        size_t count) {
    if (sequence.size() > count) sequence.resize(count);
    return sequence;
  }

  uint32_t countedMark_ = 0;
  std::thread loop_;
  int runResult_ = -100;
};

TEST_F(LoopTest, ConstructionRoutesBothLibrariesLogsIntoTheLog) {
  EXPECT_THAT(RecordingEffects::Instance().Sequence(),
              ElementsAre(EffectsFunction::LogSetLevel, EffectsFunction::LogSetCallback));
  EXPECT_EQ(RecordingEffects::Instance().LogLevel(), 32);
  EXPECT_EQ(RecordingEffects::Instance().LogCallback(), &logging::ImgLogBridge);
  EXPECT_EQ(ExchangeStatics::LogCallback(), &logging::ExchangeLogBridge);

  ASSERT_TRUE(RecordingEffects::Instance().EmitLog(32, "model %s ready in %d ms", "square", 12));
  ASSERT_TRUE(ExchangeStatics::EmitLog(0, " channel joined", 15));
  EXPECT_THAT(Messages(), ElementsAre(" channel joined"));
  const std::vector<logging::testing::LogLine> lines = TestLog::Instance().LinesSince(logMark_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 32);
  EXPECT_EQ(lines[0].message, "FFmpeg:model square ready in 12 ms");
}

TEST_F(LoopTest, EveryAnnouncedFrameGoesThroughTheLibraryAndBack) {
  PreparedFrame frames[] = {{64, 36}, {17, 9}, {2, 2}};
  for (PreparedFrame& frame : frames) exchange_.QueueRetrieval(0, frame.buffer());
  const std::vector<uint8_t> before = frames[1].bytes;
  // Announced before the loop starts: held and taken one per pass.
  for (int i = 0; i < 3; ++i) module_->OnBufferPrepared(i);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, 3, kPatience));
  EndLoop();

  EXPECT_EQ(runResult_, 0);
  const auto runs = RecordingEffects::Instance().CallsOf(EffectsFunction::Run);
  ASSERT_EQ(runs.size(), 3u);
  const auto retrievals = exchange_.EventsOf(ExchangeOperation::RetrievePreparedBuffer);
  const auto returns = exchange_.EventsOf(ExchangeOperation::ReturnProcessedBuffer);
  ASSERT_EQ(retrievals.size(), 3u);
  ASSERT_EQ(returns.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    PreparedBuffer* buffer = frames[i].buffer();
    const EffectImage& image = runs[i].picture;
    EXPECT_EQ(runs[i].handle, nullptr) << "the library was never started";
    EXPECT_EQ(image.format, 0);
    EXPECT_EQ(image.pixels, frames[i].bytes.data() + 12) << "frame " << i;
    EXPECT_EQ(image.width, buffer->width);
    EXPECT_EQ(image.height, buffer->height);
    EXPECT_EQ(image.stride, buffer->width);
    // Zeroed before retrieval; the very same record goes back.
    EXPECT_EQ(retrievals[i].ref.buffer, nullptr);
    EXPECT_EQ(retrievals[i].ref.slot, 0u);
    EXPECT_EQ(returns[i].refAddress, retrievals[i].refAddress);
    EXPECT_EQ(returns[i].ref.buffer, buffer);
  }
  EXPECT_EQ(frames[1].bytes, before) << "no pixel is touched outside the library";
  EXPECT_THAT(exchange_.States(), ElementsAre(2, 2, 2, 32));
  EXPECT_EQ(Operations().back(), ExchangeOperation::DestroyModule);
  EXPECT_EQ(module_->exchange, nullptr);
  EXPECT_EQ(module_->pendingFrames.load(), 0);
  EXPECT_THAT(Messages(), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
  EXPECT_EQ(CountedBeyondWritten(), 2u);
}

TEST_F(LoopTest, EachFrameIsProcessedBeforeItIsHandedBackAndReported) {
  // Every Run leaves a mark among the exchange's records: one ordered record of both.
  constexpr int32_t kRunMark = -2;  // the loop's clock marks read 1
  RecordingEffects::Instance().SetRunHook([this] { exchange_.Mark(kRunMark); });
  PreparedFrame frames[] = {{8, 8}, {6, 4}};
  for (PreparedFrame& frame : frames) exchange_.QueueRetrieval(0, frame.buffer());
  exchange_.PostFramesPrepared(2);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, 2, kPatience));
  EndLoop();
  RecordingEffects::Instance().SetRunHook(nullptr);

  std::vector<std::string> order;
  for (const exchange::testing::ExchangeEvent& event : exchange_.Events()) {
    if (event.operation == ExchangeOperation::Marker) {
      if (event.value == kRunMark) order.push_back("Run");
    } else if (event.operation == ExchangeOperation::NotifyState) {
      order.push_back("State " + std::to_string(event.value));
    } else {
      order.push_back(exchange::testing::ExchangeOperationName(event.operation));
    }
  }
  EXPECT_THAT(order, ElementsAre("RetrievePreparedBuffer", "Run", "ReturnProcessedBuffer",
                                 "State 2", "RetrievePreparedBuffer", "Run",
                                 "ReturnProcessedBuffer", "State 2", "State 32", "DestroyModule"));
}

TEST_F(LoopTest, FramesOfZeroSizeAreHandedBackWithoutTheLibrary) {
  PreparedFrame frames[] = {{0, 0}, {0, 16}, {16, 0}, {16, 16}};
  for (PreparedFrame& frame : frames) exchange_.QueueRetrieval(1, frame.buffer());
  exchange_.PostFramesPrepared(4);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, 4, kPatience));
  EndLoop();

  const auto runs = RecordingEffects::Instance().CallsOf(EffectsFunction::Run);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].picture.pixels, frames[3].bytes.data() + 12);
  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::ReturnProcessedBuffer).size(), 4u);
  EXPECT_EQ(module_->fpsCount, 4) << "frames of zero size count for the frame rate";
}

TEST_F(LoopTest, TheLibraryWorksAtTheSizeTheExchangeCheckedWhateverTheHostWritesLater) {
  // The host rewrites the head of a frame the worker holds, between retrieval and use.
  struct Case {
    int32_t width, height;
    int32_t writtenWidth, writtenHeight;
  };
  const Case cases[] = {{64, 64, 8192, 8192}, {16, 9, 0, 0}, {0, 0, 64, 64}};
  std::vector<std::unique_ptr<PreparedFrame>> frames;
  for (const Case& c : cases) {
    frames.push_back(std::make_unique<PreparedFrame>(c.width, c.height));
    exchange_.QueueHeldRetrieval(frames.back()->buffer(), frames.back()->bytes.size(),
                                 [c](PreparedBuffer* shared) {
                                   shared->width = c.writtenWidth;
                                   shared->height = c.writtenHeight;
                                 });
  }
  exchange_.PostFramesPrepared(3);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, 3, kPatience));
  EndLoop();

  const auto runs = RecordingEffects::Instance().CallsOf(EffectsFunction::Run);
  ASSERT_EQ(runs.size(), 2u) << "the frame of size 0 stays away from the library";
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].picture.width, cases[i].width);
    EXPECT_EQ(runs[i].picture.height, cases[i].height);
    EXPECT_EQ(runs[i].picture.stride, cases[i].width);
  }
  // Handed back, each frame carries its checked head again.
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->buffer()->width, cases[i].width);
    EXPECT_EQ(frames[i]->buffer()->height, cases[i].height);
  }
}

TEST_F(LoopTest, FramesGoToTheLibraryWithWhateverHandleItHas) {
  EffectsHandle handle = reinterpret_cast<EffectsHandle>(uintptr_t{0xabc});
  module_->effectsHandle = handle;
  constexpr int32_t kDeinitMark = -32;
  RecordingEffects::Instance().SetDeinitHook([this] { exchange_.Mark(kDeinitMark); });
  PreparedFrame frame(8, 8);
  exchange_.QueueRetrieval(0, frame.buffer());
  exchange_.PostFramesPrepared(1);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForState(StateFrameProcessed, kPatience));
  EndLoop();
  RecordingEffects::Instance().SetDeinitHook(nullptr);

  const auto calls = RecordingEffects::Instance().Calls();
  ASSERT_EQ(calls.size(), 4u);  // log level, log callback, Run, Deinit
  EXPECT_EQ(calls[2].function, EffectsFunction::Run);
  EXPECT_EQ(calls[2].handle, handle);
  EXPECT_EQ(calls[3].function, EffectsFunction::Deinit);
  EXPECT_EQ(calls[3].handle, handle);
  // The library is released first, then the host is told and the exchange module goes.
  const std::vector<exchange::testing::ExchangeEvent> events = exchange_.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 3].operation, ExchangeOperation::Marker);
  EXPECT_EQ(events[events.size() - 3].value, kDeinitMark);
  EXPECT_EQ(events[events.size() - 2].operation, ExchangeOperation::NotifyState);
  EXPECT_EQ(events[events.size() - 2].value, StateClosing);
  EXPECT_EQ(events.back().operation, ExchangeOperation::DestroyModule);
}

struct RetrievalCase {
  int result;
  bool handedOver;
};

// GoogleTest finds this function through the argument's namespace and prints the case with it,
// instead of dumping the bytes of the struct.
void PrintTo(const RetrievalCase& c, std::ostream* out) { *out << "result " << c.result; }

class RetrievalTest : public LoopTest, public ::testing::WithParamInterface<RetrievalCase> {};

TEST_P(RetrievalTest, OnlyZeroAndOneHandAFrameOver) {
  const RetrievalCase& c = GetParam();
  PreparedFrame frame(4, 4);
  // Even a failing retrieval leaves a usable address behind: the loop must not use it.
  exchange_.QueueRetrieval(c.result, frame.buffer());
  exchange_.PostFramesPrepared(1);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForOperation(ExchangeOperation::RetrievePreparedBuffer, kPatience));
  EndLoop();

  const size_t runs = RecordingEffects::Instance().CallsOf(EffectsFunction::Run).size();
  const size_t returns = exchange_.EventsOf(ExchangeOperation::ReturnProcessedBuffer).size();
  EXPECT_EQ(module_->pendingFrames.load(), 0) << "a failed retrieval uses up its count";
  if (c.handedOver) {
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(returns, 1u);
    EXPECT_THAT(exchange_.States(), ElementsAre(2, 32));
    EXPECT_THAT(Messages(), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
  } else {
    EXPECT_EQ(runs, 0u);
    EXPECT_EQ(returns, 0u);
    EXPECT_THAT(exchange_.States(), ElementsAre(32));
    EXPECT_THAT(LoopMessages(),
                ElementsAre(" RetrievePreparedBuffer failed.", " Close Quelmarditon."));
    EXPECT_EQ(CountedBeyondWritten(), 3u) << "three fixed texts";
    EXPECT_EQ(module_->fpsCount, 0) << "a frame that never came does not count";
  }
}

INSTANTIATE_TEST_SUITE_P(Results, RetrievalTest,
                         ::testing::Values(RetrievalCase{0, true}, RetrievalCase{1, true},
                                           RetrievalCase{2, false}, RetrievalCase{-1, false}),
                         [](const ::testing::TestParamInfo<RetrievalCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so -1 becomes Minus1.
                           return info.param.result < 0
                                      ? std::string("Minus") + std::to_string(-info.param.result)
                                      : std::to_string(info.param.result);
                         });

struct FrameRateCase {
  const char* name;
  int32_t start;       // the clock at the first frame
  int32_t msPerFrame;  // how far each frame handed back moves the clock
  std::vector<std::string> lines;
  // Frames counted since the last line, including the frame that brought that line about.
  int32_t countAfter;
  // The clock at the frame that brought the last line, since the new window opens with that
  // reading.
  int32_t windowStartAfter;
};

void PrintTo(const FrameRateCase& c, std::ostream* out) { *out << c.name; }

class FrameRateTest : public LoopTest, public ::testing::WithParamInterface<FrameRateCase> {};

TEST_P(FrameRateTest, LineCountsTheFramesBeforeTheOneInHand) {
  const FrameRateCase& c = GetParam();
  fakeNow = c.start;
  msPerReturnedFrame = c.msPerFrame;
  // A report 2^30 ms ahead keeps the CPU-usage line away.
  module_->lastCpuReport = static_cast<int32_t>(static_cast<uint32_t>(c.start) + (1u << 30));
  PreparedFrame frame(4, 4);
  exchange_.SetDefaultRetrieval(0, frame.buffer());
  exchange_.PostFramesPrepared(5);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, 5, kPatience));
  EndLoop();

  std::vector<std::string> fpsLines;
  for (const std::string& message : Messages()) {
    if (message.rfind(" process fps=", 0) == 0) fpsLines.push_back(message);
  }
  EXPECT_EQ(fpsLines, c.lines);
  EXPECT_EQ(module_->fpsCount, c.countAfter);
  EXPECT_EQ(module_->fpsWindowStart, c.windowStartAfter);
  EXPECT_EQ(CountedBeyondWritten(), 2u) << "composed lines are passed with their exact length";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FrameRateTest,
    ::testing::Values(
        // The window that opens at the first frame has passed 1000 ms at the third, which then
        // reports the two before it.
        FrameRateCase{
            "MoreThanASecond", 10, 600, {" process fps=2", " process fps=2"}, 1, 10 + 4 * 600},
        // Exactly 1000 ms does not end the window; the fourth frame, 1500 ms on, does.
        FrameRateCase{"ExactlyASecondIsNotEnough", 10, 500, {" process fps=3"}, 2, 10 + 3 * 500},
        // A window that opens when the clock reads 0 (frames taken in the process's first
        // millisecond) is a window like any other.
        FrameRateCase{"OpenedAtZero", 0, 600, {" process fps=2", " process fps=2"}, 1, 4 * 600},
        // The clock passes the end of its 32-bit range inside the first window.
        FrameRateCase{"AcrossTheClocksWrap",
                      INT32_MAX - 700,
                      600,
                      {" process fps=2", " process fps=2"},
                      1,
                      INT32_MIN + 1699}),
    [](const ::testing::TestParamInfo<FrameRateCase>& info) { return info.param.name; });

struct CpuTimerCase {
  const char* name;
  int32_t lastReport;
  int32_t notYet;  // exactly 2000 ms after the last report
  int32_t due;     // 2001 ms after it
};

void PrintTo(const CpuTimerCase& c, std::ostream* out) { *out << c.name; }

class CpuTimerTest : public LoopTest, public ::testing::WithParamInterface<CpuTimerCase> {};

TEST_P(CpuTimerTest, LineWhenMoreThanTwoSecondsHavePassed) {
  const CpuTimerCase& c = GetParam();
  processing::ResetProcessCpuUsageForTesting();  // as at the start of the process
  module_->lastCpuReport = c.lastReport;
  // Moves the loop's clock to `now` and lets the loop read it at the start of two passes.
  auto passesAt = [this](int32_t now) {
    fakeNow = now;
    const int reads = clockReads.load();
    return exchange_.WaitFor([&](const auto&) { return clockReads.load() > reads + 1; }, kPatience);
  };
  fakeNow = c.notYet;
  StartLoop();
  ASSERT_TRUE(exchange_.WaitFor([](const auto&) { return clockReads.load() >= 2; }, kPatience));
  ASSERT_TRUE(passesAt(c.due));
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(c.due) + 2001u);
  ASSERT_TRUE(passesAt(next));
  EndLoop();

  std::vector<std::string> cpuLines;
  for (const std::string& message : Messages()) {
    if (message.rfind(" process cpu usage = ", 0) == 0) cpuLines.push_back(message);
  }
  ASSERT_EQ(cpuLines.size(), 2u);
  // The sampler's first call only takes a sample, and its no-reading value is logged as it is.
  EXPECT_EQ(cpuLines[0], " process cpu usage = -1%");
  // std::regex: GoogleTest's own on Windows has no brackets.
  EXPECT_TRUE(std::regex_match(cpuLines[1], std::regex(" process cpu usage = [0-9]+%")))
      << cpuLines[1];
  EXPECT_EQ(module_->lastCpuReport, next);
  EXPECT_EQ(CountedBeyondWritten(), 2u) << "composed lines are passed with their exact length";
}

// In the wrapping case, 2000 ms after INT32_MAX - 1000 is INT32_MIN + 999. Subtracted as unsigned
// values the two still differ by 2000, where a plain signed subtraction would overflow.
INSTANTIATE_TEST_SUITE_P(
    Timers, CpuTimerTest,
    ::testing::Values(CpuTimerCase{"FromTheStart", 0, 2000, 2001},
                      // Compared as a signed 32-bit difference across the end of the range.
                      CpuTimerCase{"AcrossTheClocksWrap", INT32_MAX - 1000, INT32_MIN + 999,
                                   INT32_MIN + 1000}),
    [](const ::testing::TestParamInfo<CpuTimerCase>& info) { return info.param.name; });

TEST_F(LoopTest, ExitWhileWaitingEndsTheLoopWithinItsWaitLimit) {
  StartLoop();
  // The loop reads its clock at the start of a pass, just before it waits.
  ASSERT_TRUE(exchange_.WaitFor([](const auto&) { return clockReads.load() > 0; }, kPatience));
  exchange_.PostExit();
  exchange_.WaitNotificationsDelivered();
  const auto exitDelivered = std::chrono::steady_clock::now();
  ASSERT_TRUE(exchange_.WaitForState(StateClosing, kPatience));
  const auto waited = std::chrono::steady_clock::now() - exitDelivered;
  loop_.join();

  // The exit wakes nobody: the loop notices when its 300 ms wait runs out. The margin is for
  // a loaded machine or a sanitizer build.
  EXPECT_LT(waited, std::chrono::milliseconds(300 + 700));
  EXPECT_EQ(runResult_, 0);
  EXPECT_THAT(Operations(),
              ElementsAre(ExchangeOperation::NotifyState, ExchangeOperation::DestroyModule));
  EXPECT_THAT(RecordingEffects::Instance().CallsOf(EffectsFunction::Deinit), IsEmpty());
  EXPECT_THAT(Messages(), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
}

TEST_F(LoopTest, AnIdleLoopPassesOnceAWaitLimit) {
  StartLoop();
  ASSERT_TRUE(exchange_.WaitFor([](const auto&) { return clockReads.load() > 0; }, kPatience));
  // Idle, the loop reads its clock once a pass, at its start.
  const auto start = std::chrono::steady_clock::now();
  const int readsBefore = clockReads.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int passes = clockReads.load() - readsBefore;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  EndLoop();

  // Every pass waits 300 ms in full (a spurious wake only waits again), and load only makes a
  // pass later: no more pass starts than 300 ms steps fit in the time watched.
  EXPECT_LE(passes, elapsed / 300 + 1) << "in " << elapsed << " ms";
  // Fewer only if load held the loop's thread back by 300 ms a pass, half of its time; a wait
  // of 900 ms would give at most 3 in 2 s.
  EXPECT_GE(passes, (elapsed + 599) / 600) << "in " << elapsed << " ms";
}

TEST_F(LoopTest, AChangeThatComesWhileTheSettingsAreReadIsAppliedBeforeTheFrame) {
  PreparedFrame frame(8, 8);
  exchange_.QueueRetrieval(0, frame.buffer());
  module_->OnBufferPrepared(0);
  module_->OnFunctionChanged();
  // The host's next change is delivered, from the exchange's thread, while the worker reads the
  // settings of the first.
  exchange_.DuringNextFunctionParams([this] {
    exchange_.PostFunctionChanged();
    exchange_.WaitNotificationsDelivered();
  });

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForState(StateFrameProcessed, kPatience));
  EndLoop();

  const std::vector<ExchangeOperation> operations = Operations();
  ASSERT_GE(operations.size(), 3u);
  EXPECT_THAT(
      std::vector<ExchangeOperation>(operations.begin(), operations.begin() + 3),
      ElementsAre(ExchangeOperation::GetFunctionParams, ExchangeOperation::GetFunctionParams,
                  ExchangeOperation::RetrievePreparedBuffer));
  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::GetFunctionParams).size(), 2u);
}

TEST_F(LoopTest, ExitWhileFramesArePendingFinishesOnlyTheCurrentPass) {
  PreparedFrame frame(4, 4);
  exchange_.SetDefaultRetrieval(0, frame.buffer());
  exchange_.ExitAfterReturns(1);  // the exit arrives while the first frame is handed back
  for (int i = 0; i < 5; ++i) module_->OnBufferPrepared(i);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForState(StateClosing, kPatience));
  loop_.join();

  EXPECT_THAT(exchange_.States(), ElementsAre(2, 32));
  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::RetrievePreparedBuffer).size(), 1u);
  EXPECT_EQ(module_->pendingFrames.load(), 4);
}

TEST_F(LoopTest, ExitBeforeTheLoopStartsGoesStraightToTheShutdown) {
  module_->OnBufferPrepared(0);
  module_->OnFunctionChanged();
  module_->OnResolutionChanged(0, 0);
  module_->OnProcessNormalExit(0);

  EXPECT_EQ(module_->Run(), 0);

  EXPECT_THAT(Operations(),
              ElementsAre(ExchangeOperation::NotifyState, ExchangeOperation::DestroyModule));
  EXPECT_THAT(exchange_.States(), ElementsAre(32));
  EXPECT_EQ(ExchangeStatics::DestroyCount(), 1);
  EXPECT_EQ(module_->exchange, nullptr);
  EXPECT_THAT(Messages(), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
}

TEST_F(LoopTest, WhetherTheChannelWasJoinedIsWhatDestroyingTheModuleSays) {
  struct Case {
    int destroyResult;
    int32_t exitReason;  // another library's word, never read
    bool notJoined;
  };
  for (const Case& c : {Case{DestroyedNeverJoined, ExitWorkEnded, true},
                        Case{DestroyedAfterJoin, ExitChannelNotJoined, false},
                        Case{-1, ExitChannelNotJoined, false}}) {
    SCOPED_TRACE(c.destroyResult);
    ProcessModule fresh;
    fresh.exchange = &exchange_;
    ExchangeStatics::SetDestroyResult(c.destroyResult);
    fresh.OnProcessNormalExit(c.exitReason);
    EXPECT_EQ(fresh.Run(), 0);
    EXPECT_EQ(fresh.channelNotJoined, c.notJoined);
  }
}

TEST_F(LoopTest, ShutdownWithoutAnExchangeModuleOnlyLogs) {
  module_->exchange = nullptr;
  module_->OnProcessNormalExit(0);
  EXPECT_EQ(module_->Run(), 0);
  EXPECT_EQ(ExchangeStatics::DestroyCount(), 0);
  EXPECT_THAT(Messages(), ElementsAre(" OnProcessNormalExit", " Close Quelmarditon."));
}

TEST_F(LoopTest, OnePassTakesSettingsThenOneFrameThenTheResolution) {
  PreparedFrame frame(8, 8);
  exchange_.QueueRetrieval(0, frame.buffer());

  // Markers are the loop's clock readings: one at the start of each pass, two for the frame.
  EXPECT_THAT(FirstOperations(RunWithEverythingPending(), 9),
              ElementsAre(ExchangeOperation::Marker, ExchangeOperation::GetFunctionParams,
                          ExchangeOperation::RetrievePreparedBuffer, ExchangeOperation::Marker,
                          ExchangeOperation::Marker, ExchangeOperation::ReturnProcessedBuffer,
                          ExchangeOperation::NotifyState, ExchangeOperation::GetResolution,
                          ExchangeOperation::NotifyState));
  EXPECT_THAT(exchange_.States(), ElementsAre(2, 16, 32));
}

TEST_F(LoopTest, AFailedRetrievalLeavesTheResolutionToTheNextPass) {
  exchange_.QueueRetrieval(-1, nullptr);

  EXPECT_THAT(FirstOperations(RunWithEverythingPending(), 6),
              ElementsAre(ExchangeOperation::Marker, ExchangeOperation::GetFunctionParams,
                          ExchangeOperation::RetrievePreparedBuffer, ExchangeOperation::Marker,
                          ExchangeOperation::GetResolution, ExchangeOperation::NotifyState));
}

TEST_F(LoopTest, SettingChangesOfOneKindCollapseIntoOneUpdate) {
  module_->OnFunctionChanged();
  module_->OnFunctionChanged();
  module_->OnResolutionChanged(0, 0);
  module_->OnResolutionChanged(0, 0);

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForState(StateResolutionApplied, kPatience));
  EndLoop();

  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::GetFunctionParams).size(), 1u);
  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::GetResolution).size(), 1u);
}

TEST_F(LoopTest, SettingsThatCannotBeReadAreLoggedWithTheCode) {
  exchange_.QueueFunctionParamsResult(-1);
  exchange_.PostFunctionChanged();

  StartLoop();
  ASSERT_TRUE(exchange_.WaitForOperation(ExchangeOperation::GetFunctionParams, kPatience));
  EndLoop();

  EXPECT_THAT(LoopMessages(), ElementsAre(" UpdateFunction.", " get params failed.",
                                          " update funtion failed:-1", " Close Quelmarditon."));
  EXPECT_EQ(CountedBeyondWritten(), 4u) << "the code's line is composed, the others fixed";
}

TEST_F(LoopTest, FramesAnnouncedFromTheExchangeThreadWhileTheLoopRunsAreAllTaken) {
  constexpr int kFrames = 2000;
  PreparedFrame frame(4, 4);
  exchange_.SetDefaultRetrieval(0, frame.buffer());
  StartLoop();
  for (int i = 0; i < kFrames; ++i) {
    exchange_.PostFramesPrepared(1);
    if (i % 100 == 0) exchange_.PostFunctionChanged();
  }
  ASSERT_TRUE(exchange_.WaitForStateCount(StateFrameProcessed, kFrames, kPatience));
  EndLoop();

  EXPECT_EQ(exchange_.ReturnCount(), static_cast<uint64_t>(kFrames));
  EXPECT_EQ(exchange_.EventsOf(ExchangeOperation::RetrievePreparedBuffer).size(),
            static_cast<size_t>(kFrames));
  EXPECT_EQ(module_->pendingFrames.load(), 0);
  EXPECT_GE(exchange_.EventsOf(ExchangeOperation::GetFunctionParams).size(), 1u);
}

TEST_F(LoopTest, UnusedNotificationsChangeNothing) {
  module_->OnNotification3(1);
  module_->OnNotification5(2);
  module_->OnNotification6(3);
  EXPECT_TRUE(module_->running.load());
  EXPECT_FALSE(module_->functionChanged.load());
  EXPECT_FALSE(module_->resolutionChanged.load());
  EXPECT_EQ(module_->pendingFrames.load(), 0);
}

}  // namespace
}  // namespace processing
