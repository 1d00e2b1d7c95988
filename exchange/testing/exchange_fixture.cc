/*
 * Gives each test channels of its own and a captured log, and brings a host channel and an
 * in-process worker to a known state. SetUp points the exchange at a private place through an
 * environment variable, so it has to run before a channel is made. The log callback is a plain
 * function, so the captured lines live in globals under one mutex, and SetUp clears them for each
 * test. The helpers build on one another: JoinedWithFrame uses Joined, which uses MakeChannel.
 */
#include "exchange/testing/exchange_fixture.h"

#include <stdlib.h>

#include <algorithm>

#ifdef _WIN32
#include <process.h>

#include <atomic>

#include "exchange/channel_pipe.h"
#else
#include <unistd.h>

#include "exchange/channel_socket.h"
#endif

namespace exchange::testing {
namespace {

std::mutex logMutex;
std::condition_variable logged;
std::vector<std::string> logLines;

}  // namespace

void CaptureLog(int32_t level, const char* text, int32_t length) {
  std::lock_guard<std::mutex> lock(logMutex);
  // The text is taken by its length, so it need not end in a zero byte.
  logLines.push_back(std::to_string(level) + ":" + std::string(text, length));
  logged.notify_all();
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.clear();
}

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logLines;
}

std::vector<std::string> WaitForLogLine(const std::string& text) {
  std::unique_lock<std::mutex> lock(logMutex);
  // The condition is tested before the first wait, so a line logged earlier returns at once. After
  // a timeout the lines come back without the text, and the caller has to check for it.
  logged.wait_for(lock, std::chrono::milliseconds(kPatience), [&] {
    for (const std::string& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
  return logLines;
}

void ExchangeTest::SetUp() {
  folder_ = std::make_unique<test_support::TemporaryFolder>();
  root_ = folder_->path();
#ifdef _WIN32
  // Channels of this test alone, whatever runs beside it.
  static std::atomic<int> tests{0};
  const std::string scope =
      "exchange-test-" + std::to_string(_getpid()) + "-" + std::to_string(tests++);
  ASSERT_EQ(_putenv_s(kScopeVariable, scope.c_str()), 0);
#else
  // Lies inside root_, so removing the test's folder in TearDown takes it along.
  private_ = root_ + "/private";
  setenv(kDirectoryVariable, private_.c_str(), 1);
#endif
  SharedBufferExchangeApi::SetLogCallback(CaptureLog);
  ClearLog();
}

void ExchangeTest::TearDown() {
  // Capture stops before the folder is removed.
  SharedBufferExchangeApi::SetLogCallback(nullptr);
  ASSERT_TRUE(folder_->Remove()) << root_;
}

std::unique_ptr<HostChannel> ExchangeTest::MakeChannel(const std::string& name, int32_t slots) {
  std::string error;
  HostChannel::Options options;
  options.slotsPerResolution = slots;
  auto channel = HostChannel::Create(name, options, &error);
  EXPECT_NE(channel, nullptr) << error;
  return channel;
}

std::unique_ptr<HostChannel> ExchangeTest::Joined(WorkerSide* worker, const std::string& name) {
  auto channel = MakeChannel(name);
  if (channel == nullptr) return nullptr;
  // The channel must exist before the worker connects by name; only then does the host wait for
  // it.
  EXPECT_EQ(worker->Connect(name), 0);
  EXPECT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  return channel;
}

std::unique_ptr<HostChannel> ExchangeTest::JoinedWithFrame(WorkerSide* worker, int32_t width,
                                                           int32_t height, FrameSlot* frame) {
  auto channel = Joined(worker);
  if (channel == nullptr) return nullptr;
  // The chain stops at the first failing step, so LastError() below speaks of that step.
  bool ok = channel->SetResolution(width, height) == 0 && channel->AcquireSlot(frame) == 0 &&
            channel->Submit(frame) == 0;
  EXPECT_TRUE(ok) << channel->LastError();
  std::vector<std::string> events = worker->observer.WaitFor(2);
  EXPECT_EQ(events.back(), "prepared");
  if (!ok || events.back() != "prepared") return nullptr;
  return channel;
}

HostEvent ExchangeTest::NextEvent(HostChannel* channel) {
  HostEvent event;
  EXPECT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
  return event;
}

// Steps of 1, 3 and 7 make the planes differ, so swapped planes show: seed 10 gives 10, 11, 12 in
// y, 10, 13, 16 in u and 10, 17, 24 in v. Values wrap at 256. The planes are filled without row
// padding.
void FillPattern(const FrameSlot& frame, uint8_t seed) {
  size_t luma = static_cast<size_t>(frame.width) * frame.height;
  size_t chroma = static_cast<size_t>(ChromaWidth(frame.width)) * ChromaHeight(frame.height);
  for (size_t i = 0; i < luma; ++i) frame.y[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < chroma; ++i) frame.u[i] = static_cast<uint8_t>(seed + 3 * i);
  for (size_t i = 0; i < chroma; ++i) frame.v[i] = static_cast<uint8_t>(seed + 7 * i);
}

size_t WorkerOwnedStart(uint64_t bytes) {
#ifdef _WIN32
  (void)bytes;
  return kPreparedBufferPixelOffset;
#else
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // A slot smaller than a page belongs to the worker whole: with pages of 4096 bytes, 1000 gives
  // 1000 and 10000 gives 4096.
  return static_cast<size_t>(std::min(bytes, page));
#endif
}

}  // namespace exchange::testing
