// Cases that hold over either link, run by each system's tests with the host it writes by
// hand. `Host` makes the channel when constructed with its name and has Accept() and
// Send(record, memory); `Memory` is that link's handle to a slot's memory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "exchange/channel_protocol.h"
#include "exchange/testing/exchange_fixture.h"

namespace exchange::testing {

// A channel is there, so the worker gets in, but nobody greets it back.
template <typename Host>
void ExpectASilentHostGivenUpAfterFiveSeconds() {
  Host host("silent");
  WorkerSide worker;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(worker.Connect("silent"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ::testing::ElementsAre("exit"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5000);
  EXPECT_THAT(LogLines(), ::testing::Contains(::testing::HasSubstr("not reached within 5 s")));
}

// After an end of work: a function, a resolution, a slot of 8x8 in `memory`, a prepared frame
// and a second end of work.
template <typename Host, typename Memory>
void SendAfterTheEndOfWork(Host* host, Memory memory) {
  FunctionMessage function{};
  function.type = kMessageFunction;
  function.params.flags = kFunctionBlur;
  host->Send(EndOfWorkMessage{kMessageEndOfWork});
  host->Send(function);
  host->Send(ResolutionMessage{kMessageResolution, 16, 16});
  host->Send(SlotMessage{kMessageAddSlot, 0, SlotBytes(8, 8)}, memory);
  host->Send(SlotMessage{kMessageBufferPrepared, 0, 0});
  host->Send(EndOfWorkMessage{kMessageEndOfWork});
}

// What a worker that was at 8x8 shows once it has read all of that and the channel closed.
inline void ExpectNothingActedOnAfterTheEndOfWork(WorkerSide* worker) {
  EXPECT_THAT(worker->observer.Events(), ::testing::ElementsAre("resolution 8x8", "exit"));
  int32_t width = 0, height = 0;
  worker->module->GetResolution(&width, &height);
  EXPECT_EQ(width, 8);
  FunctionParams params;
  worker->module->GetFunctionParams(&params);
  EXPECT_EQ(params.flags, 0u);
  PreparedBufferRef ref{};
  EXPECT_EQ(worker->module->RetrievePreparedBuffer(&ref), -1);
  size_t ignored = 0;
  for (const std::string& line : LogLines()) {
    if (line.find("after the end of work") != std::string::npos) ++ignored;
  }
  EXPECT_EQ(ignored, 1u) << "said once";
}

}  // namespace exchange::testing
