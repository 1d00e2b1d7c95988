// The steps every host takes around a channel, against the exchange's smallest worker in a
// process of its own.
#include "exchange/host_steps.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "external/shared_buffer_exchange.h"
#include "platform/platform.h"
#include "testing/temporary_folder.h"

namespace exchange {
namespace {

constexpr int32_t kPatience = 10000;  // milliseconds; only a bound against hanging

TEST(FreshChannelName, IsNewEachTimeAndNamesTheProcess) {
  const std::string first = FreshChannelName("host-steps");
  const std::string second = FreshChannelName("host-steps");
  EXPECT_NE(first, second);
  const std::string lead = "host-steps-" + std::to_string(platform::CurrentProcessId()) + "-";
  EXPECT_EQ(first.substr(0, lead.size()), lead);
  std::string error;
  EXPECT_NE(HostChannel::Create(first, {}, &error), nullptr) << error;
}

// A worker that joined a channel of a fresh name, its log in a folder of the test's own.
class JoinedWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    channel_ = HostChannel::Create(FreshChannelName("host-steps"), {}, &error);
    ASSERT_NE(channel_, nullptr) << error;
    ASSERT_EQ(channel_->StartWorker(EXCHANGE_TEST_WORKER, logs_.path()), 0)
        << channel_->LastError();
    ASSERT_EQ(channel_->WaitForWorker(kPatience), 0) << channel_->LastError();
  }
  test_support::TemporaryFolder logs_;
  std::unique_ptr<HostChannel> channel_;
};

TEST_F(JoinedWorker, TheAnswerToASizeIsTheWorkersState) {
  std::string error;
  EXPECT_EQ(ApplyResolutionWithin(channel_.get(), 64, 48, kPatience, nullptr, &error),
            StateResolutionApplied)
      << error;
  // Frames of that size go and come back.
  FrameSlot frame;
  ASSERT_EQ(channel_->AcquireSlot(&frame), 0) << channel_->LastError();
  EXPECT_EQ(frame.width, 64);
  ASSERT_EQ(channel_->Submit(&frame), 0) << channel_->LastError();
  HostEvent event;
  do {
    ASSERT_EQ(channel_->WaitEvent(&event, kPatience), 0) << channel_->LastError();
  } while (event.type == HostEventType::kState);
  EXPECT_EQ(event.type, HostEventType::kFrameProcessed);
  EXPECT_EQ(channel_->Release(event.frame), 0);
}

TEST_F(JoinedWorker, TheWaitForTheExitTakesWhatComesUntilTheWorkerHasGone) {
  ASSERT_EQ(channel_->EndWork(), 0) << channel_->LastError();
  std::vector<HostEventType> taken;
  EXPECT_EQ(AwaitWorkerExit(channel_.get(), kPatience, nullptr,
                            [&](const HostEvent& event) {
                              taken.push_back(event.type);
                              return true;
                            }),
            0);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), HostEventType::kWorkerExited);
  EXPECT_TRUE(channel_->workerGone());
  EXPECT_EQ(DescribeWorkerEnd(channel_->workerExit()), "ended with exit status 0");
  // Nothing more comes: the channel says so at once.
  EXPECT_EQ(AwaitWorkerExit(channel_.get(), kPatience, nullptr,
                            [](const HostEvent&) {
                              ADD_FAILURE() << "an event after the exit";
                              return true;
                            }),
            -1);
}

TEST_F(JoinedWorker, TheWaitForTheExitStopsWhenTheHostSaysSo) {
  ASSERT_EQ(channel_->EndWork(), 0) << channel_->LastError();
  // The worker's answer to the end of the work comes before its exit; taking it ends the wait.
  int taken = 0;
  EXPECT_EQ(AwaitWorkerExit(channel_.get(), kPatience, nullptr,
                            [&](const HostEvent& event) {
                              ++taken;
                              EXPECT_EQ(event.type, HostEventType::kState);
                              return false;
                            }),
            0);
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(channel_->workerGone());
  // An interruption ends the wait before anything is taken.
  volatile sig_atomic_t interrupted = 1;
  EXPECT_EQ(AwaitWorkerExit(channel_.get(), kPatience, &interrupted,
                            [&](const HostEvent&) {
                              ADD_FAILURE() << "an event taken after the interruption";
                              return true;
                            }),
            0);
}

TEST(DescribeWorkerEnd, FollowsTheWorkerInOneLine) {
  WorkerExit unknown;
  EXPECT_EQ(DescribeWorkerEnd(unknown), "ended");
  WorkerExit exited;
  exited.known = exited.exited = true;
  exited.exitCode = 1;
  EXPECT_EQ(DescribeWorkerEnd(exited), "ended with exit status 1");
  // A Windows status reads as a negative code.
  exited.exitCode = static_cast<int32_t>(0xC0000005u);
  EXPECT_EQ(DescribeWorkerEnd(exited), "ended with exit status 0xC0000005");
#ifndef _WIN32
  WorkerExit killed;
  killed.known = true;
  killed.signal = SIGKILL;
  EXPECT_EQ(DescribeWorkerEnd(killed), "was killed by signal 9 (SIGKILL)");
#endif
}

}  // namespace
}  // namespace exchange
