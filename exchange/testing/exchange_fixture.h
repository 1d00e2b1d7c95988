// What the exchange's tests share: the exchange's log captured, a recording observer, the
// worker side as the worker holds it, and a fixture whose channels are its own (a private
// directory on POSIX systems, a scope of their own on Windows).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "exchange/host_channel.h"
#include "external/shared_buffer_exchange.h"
#include "testing/temporary_folder.h"

namespace exchange::testing {

constexpr int kPatience = 10000;  // milliseconds; only a bound against hanging

// The exchange's log lines, "level:text", since the fixture began.
void CaptureLog(int32_t level, const char* text, int32_t length);
void ClearLog();
std::vector<std::string> LogLines();
// The lines once one of them holds `text`, or what came within the patience.
std::vector<std::string> WaitForLogLine(const std::string& text);

class RecordingObserver : public SharedBufferObserver {
 public:
  void OnBufferPrepared(int32_t) override { Add("prepared"); }
  void OnResolutionChanged(int32_t width, int32_t height) override {
    Add("resolution " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnNotification3(int32_t) override { Add("notification 3"); }
  void OnProcessNormalExit(int32_t) override { Add("exit"); }
  void OnNotification5(int32_t) override { Add("notification 5"); }
  void OnNotification6(int32_t) override { Add("notification 6"); }
  void OnFunctionChanged() override { Add("function"); }

  // The events once there are at least `count`, or what came within the patience.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait_for(lock, std::chrono::milliseconds(kPatience),
                     [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    wakeup_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::vector<std::string> events_;
};

// The worker side as the worker holds it.
struct WorkerSide {
  WorkerSide() { EXPECT_EQ(SharedBufferExchangeApi::CreateModule(module), 0); }
  ~WorkerSide() {
    if (module != nullptr) SharedBufferExchangeApi::DestroyModule(module);
  }
  int Connect(const std::string& name) {
    char field[kChannelNameFieldSize] = {};
    std::memcpy(field, name.data(), std::min(name.size(), sizeof(field) - 1));
    return module->Connect(field, kConnectAsWorker, &observer);
  }
  SharedBufferExchangeApi* module = nullptr;
  RecordingObserver observer;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<HostChannel> MakeChannel(const std::string& name, int32_t slots = 4);
  // A channel with the in-process worker joined to it.
  std::unique_ptr<HostChannel> Joined(WorkerSide* worker, const std::string& name = "test");
  // A joined channel at width x height with one frame submitted, which the worker has been
  // told is prepared (its second event); nullptr when any step failed.
  std::unique_ptr<HostChannel> JoinedWithFrame(WorkerSide* worker, int32_t width, int32_t height,
                                               FrameSlot* frame);
  HostEvent NextEvent(HostChannel* channel);

  std::string root_;     // a folder of the test's own
  std::string private_;  // POSIX: the private directory of its channels, inside root_
  std::unique_ptr<test_support::TemporaryFolder> folder_;  // root_
};

void FillPattern(const FrameSlot& frame, uint8_t seed);

// Bytes at the start of a slot of `bytes` that are the worker's own memory while it holds the
// frame (the head and, on POSIX systems, the rest of the first page).
size_t WorkerOwnedStart(uint64_t bytes);

}  // namespace exchange::testing
