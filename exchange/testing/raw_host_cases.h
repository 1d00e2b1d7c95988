// Cases that hold over either link, run by each system's tests with the host it writes by
// hand. `Host` makes the channel when constructed with its name and has Accept(),
// Send(record, memory) and Receive(data, capacity), the size of the worker's next message;
// `Memory` is that link's handle to a slot's memory.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/host_channel.h"
#include "exchange/testing/exchange_fixture.h"

namespace exchange::testing {

// Names no channel takes: 208 bytes, none, a zero byte inside.
inline void ExpectNamesOutsideTheRuleRefused() {
  std::string error;
  EXPECT_EQ(HostChannel::Create(std::string(208, 'a'), {}, &error), nullptr);
  EXPECT_EQ(HostChannel::Create("", {}, &error), nullptr);
  EXPECT_EQ(HostChannel::Create(std::string("a\0b", 3), {}, &error), nullptr);
}

// A second channel of a name that a live one holds is refused, whatever the link.
inline void ExpectANameInUseRefused(const std::string& name) {
  std::string error;
  EXPECT_EQ(HostChannel::Create(name, {}, &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("in use"));
}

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

// The worker joined to `host`, the channel `name`'s host, which took it in.
template <typename Host>
void JoinWorker(Host* host, WorkerSide* worker, const std::string& name) {
  ASSERT_EQ(worker->Connect(name), 0);
  host->Accept();
}

// The same, with the worker told and at 8x8, as ExpectNothingActedOnAfterTheEndOfWork expects.
template <typename Host>
void JoinWorkerAtEightByEight(Host* host, WorkerSide* worker, const std::string& name) {
  ASSERT_NO_FATAL_FAILURE(JoinWorker(host, worker, name));
  host->Send(ResolutionMessage{kMessageResolution, 8, 8});
  ASSERT_THAT(worker->observer.WaitFor(1), ::testing::ElementsAre("resolution 8x8"));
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

// What a worker that was at 8x8 shows once it has read all of that and seen the channel
// close, which it is waited for.
inline void ExpectNothingActedOnAfterTheEndOfWork(WorkerSide* worker) {
  WaitForLogLine("the host closed the channel");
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

// Messages that no host sends, whatever the link: a state, sizes out of range, a path too
// long, slots that do not exist, and a slot of `slotBytes` announced without its memory.
template <typename Host>
void SendWhatNoHostSends(Host* host, uint64_t slotBytes) {
  FunctionMessage longPath{};
  longPath.type = kMessageFunction;
  longPath.params.pathLength = 257;
  host->Send(StateMessage{12345, 0});
  host->Send(ResolutionMessage{kMessageResolution, -1, 10});
  host->Send(ResolutionMessage{kMessageResolution, 10, kMaxFrameDimension + 1});
  host->Send(longPath);
  host->Send(SlotMessage{kMessageBufferPrepared, kMaxSlots, 0});
  host->Send(SlotMessage{kMessageBufferPrepared, 3, 0});  // no such slot
  host->Send(SlotMessage{kMessageRemoveSlot, 3, 0});
  host->Send(SlotMessage{kMessageAddSlot, 3, slotBytes});  // no memory with it
}

// A second welcome and then a good message: once the worker acted on that, it has read all
// before it. The warnings logged by then, with those of SendWhatNoHostSends and of a message
// too large checked.
template <typename Host>
std::vector<std::string> WarningsOnceAGoodMessageIsRead(Host* host, WorkerSide* worker) {
  host->Send(WelcomeMessage{kMessageWelcome, kProtocolVersion});
  host->Send(ResolutionMessage{kMessageResolution, 6, 4});
  EXPECT_THAT(worker->observer.WaitFor(1), ::testing::ElementsAre("resolution 6x4"));
  int32_t width = 0, height = 0;
  worker->module->GetResolution(&width, &height);
  EXPECT_EQ(width, 6);
  std::vector<std::string> warnings;
  for (const std::string& line : LogLines()) {
    if (line.rfind("2:", 0) == 0) warnings.push_back(line);
  }
  for (const char* text : {"unknown message type", "resolution out of range",
                           "path length above 256", "slot number out of range", "too large"}) {
    EXPECT_THAT(warnings, ::testing::Contains(::testing::HasSubstr(text)));
  }
  return warnings;
}

// After bad messages, a slot 5 at 6x4 in `memory` (its head's sequence 77) still carries a
// frame, and a second prepared message for it while it is queued is dropped.
template <typename Host, typename Memory>
void ExpectARealSlotStillWorks(Host* host, WorkerSide* worker, Memory memory) {
  host->Send(SlotMessage{kMessageAddSlot, 5, SlotBytes(6, 4)}, memory);
  host->Send(SlotMessage{kMessageBufferPrepared, 5, 0});
  host->Send(SlotMessage{kMessageBufferPrepared, 5, 0});  // already queued
  EXPECT_EQ(worker->observer.WaitFor(2).back(), "prepared");
  // Once the second is refused, it cannot find the slot idle again after the frame went back.
  WaitForLogLine("dropped prepared buffer 5: the slot is busy");
  PreparedBufferRef ref{};
  ASSERT_EQ(worker->module->RetrievePreparedBuffer(&ref), 0);
  EXPECT_EQ(ref.slot, 5u);
  EXPECT_EQ(ref.buffer->sequence, 77u);
  ASSERT_EQ(worker->module->ReturnProcessedBuffer(&ref), 0);
}

// The refusal of slot 3 that the host hears next.
template <typename Host>
void ReceiveRefusalOfSlot3(Host* host, ParsedMessage* message) {
  uint8_t data[kMaxMessageBytes];
  ASSERT_EQ(host->Receive(data, sizeof(data)), static_cast<int64_t>(sizeof(SlotRefusedMessage)));
  const char* why = nullptr;
  ASSERT_EQ(ParseWorkerMessage(data, sizeof(SlotRefusedMessage), false, message, &why), 0) << why;
  EXPECT_EQ(message->type, kMessageSlotRefused);
  EXPECT_EQ(message->slot, 3u);
}

// The frame of ExpectARealSlotStillWorks, back at the host.
template <typename Host>
void ExpectSlot5Processed(Host* host, WorkerSide* worker) {
  uint8_t data[kMaxMessageBytes];
  ASSERT_EQ(host->Receive(data, sizeof(data)), static_cast<int64_t>(sizeof(SlotMessage)));
  SlotMessage processed;
  std::memcpy(&processed, data, sizeof(processed));
  EXPECT_EQ(processed.type, kMessageBufferProcessed);
  EXPECT_EQ(processed.slot, 5u);
  EXPECT_THAT(worker->observer.Events(), ::testing::ElementsAre("resolution 6x4", "prepared"));
}

}  // namespace exchange::testing
