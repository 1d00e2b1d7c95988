// The two sides of the exchange against each other: the worker side in this process with a
// recording observer, the host side driven by the test, over the system's real channel (a
// socket, or a named pipe on Windows) and real shared memory slots, in a place of the test's
// own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exchange/exchange_log.h"
#include "exchange/host_channel.h"
#include "exchange/testing/exchange_fixture.h"

namespace exchange::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Walks one frame through the whole round trip: settings go out, the worker takes the frame,
// changes it in place and hands it back, and the host reads the result and releases the slot. The
// size 33x17 is odd both ways, so the rounding up of the chroma planes is tested too.
TEST_F(ExchangeTest, FramesSettingsAndStatesTravelBothWays) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);

  FunctionParams params{};
  params.flags = kFunctionBlur | kFunctionBackground;
  params.beautyLevel1 = 10;
  params.beautyLevel2 = 20;
  params.beautyLevel3 = 30;
  std::memcpy(params.path, "/pictures/b\xc3\xa4r.png", 16);
  params.pathLength = 16;
  ASSERT_EQ(channel->SetFunctionParams(params), 0);
  ASSERT_EQ(channel->SetResolution(33, 17), 0);
  // The observer records its calls in order, so this checks that the settings arrive in the order
  // they were sent, and it also makes the getters below safe to call.
  EXPECT_THAT(worker.observer.WaitFor(2), ElementsAre("function", "resolution 33x17"));

  FunctionParams received;
  // Filled with 0xee first, so the comparison of the whole struct holds only if the call writes
  // all of it, including the unused end of the path.
  std::memset(&received, 0xee, sizeof(received));
  ASSERT_EQ(worker.module->GetFunctionParams(&received), 0);
  EXPECT_EQ(std::memcmp(&received, &params, sizeof(params)), 0);
  int32_t width = 0, height = 0;
  ASSERT_EQ(worker.module->GetResolution(&width, &height), 0);
  EXPECT_EQ(width, 33);
  EXPECT_EQ(height, 17);

  FrameSlot frame;
  ASSERT_EQ(channel->AcquireSlot(&frame), 0);
  FillPattern(frame, 5);
  ASSERT_EQ(channel->Submit(&frame), 0);
  EXPECT_EQ(frame.sequence, 1u);
  ASSERT_EQ(worker.observer.WaitFor(3).back(), "prepared");

  PreparedBufferRef ref{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
  ASSERT_NE(ref.buffer, nullptr);
  EXPECT_EQ(ref.buffer->width, 33);
  EXPECT_EQ(ref.buffer->height, 17);
  uint8_t* pixels = PreparedBufferPixels(ref.buffer);
  // 33x17 luma is 561 bytes and each chroma plane is 17x9 = 153, so 867 in all. Comparing that
  // many bytes from frame.y covers the three planes at once, because they lie one after another.
  size_t bytes = I420FrameBytes(33, 17);
  EXPECT_EQ(std::memcmp(pixels, frame.y, bytes), 0);
  // The worker works in place: what it writes is what the host reads back.
  for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(~pixels[i]);
  // The buffer goes back before the state is reported. The host gets the two in the same order,
  // which the events read below rely on.
  ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
  ASSERT_EQ(worker.module->NotifyState(StateFrameProcessed), 0);

  HostEvent processed = NextEvent(channel.get());
  ASSERT_EQ(processed.type, HostEventType::kFrameProcessed);
  // The host gets its own slot back at the same address, not a copy: slot, sequence and the y
  // pointer are those of the submitted frame.
  EXPECT_EQ(processed.frame.slot, frame.slot);
  EXPECT_EQ(processed.frame.sequence, 1u);
  EXPECT_EQ(processed.frame.y, frame.y);
  EXPECT_EQ(processed.frame.y[0], static_cast<uint8_t>(~5));
  // The last sample of the last plane: index 17 * 9 - 1 = 152, so the pattern held 5 + 7 * 152 =
  // 1069, which is 45 as a byte, and the inverted value is 210. A wrong plane offset or a chroma
  // size rounded down would miss it.
  EXPECT_EQ(processed.frame.v[ChromaWidth(33) * ChromaHeight(17) - 1],
            static_cast<uint8_t>(~static_cast<uint8_t>(5 + 7 * (17 * 9 - 1))));
  HostEvent state = NextEvent(channel.get());
  ASSERT_EQ(state.type, HostEventType::kState);
  EXPECT_EQ(state.state, StateFrameProcessed);
  EXPECT_EQ(channel->framesInWorker(), 0);
  EXPECT_EQ(channel->Release(processed.frame), 0);

  // A buffer handed back twice, or one never handed over, is refused.
  EXPECT_EQ(worker.module->ReturnProcessedBuffer(&ref), -1);
  // Nothing is waiting at this point, as the only submitted frame was already retrieved.
  PreparedBufferRef empty{};
  EXPECT_EQ(worker.module->RetrievePreparedBuffer(&empty), -1);
}

// Submits a frame of one size, changes the resolution, then submits a frame of the other size
// before the worker has taken either. Each frame must carry its own size in its head, since the
// current resolution no longer describes the first one.
TEST_F(ExchangeTest, FramesInFlightKeepTheirSizeAcrossAResolutionChange) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->SetResolution(64, 48), 0);
  FrameSlot before;
  ASSERT_EQ(channel->AcquireSlot(&before), 0);
  FillPattern(before, 1);
  ASSERT_EQ(channel->Submit(&before), 0);
  ASSERT_EQ(channel->SetResolution(31, 9), 0);
  FrameSlot after;
  ASSERT_EQ(channel->AcquireSlot(&after), 0);
  // The first slot is still out with the worker, so handing it out again would overwrite a frame
  // that has not been processed.
  EXPECT_NE(after.slot, before.slot);
  EXPECT_EQ(after.width, 31);
  FillPattern(after, 2);
  ASSERT_EQ(channel->Submit(&after), 0);
  EXPECT_THAT(worker.observer.WaitFor(4),
              ElementsAre("resolution 64x48", "prepared", "resolution 31x9", "prepared"));

  // Both frames wait by now and are retrieved in the order of submission; the differing sizes and
  // first pixels (1 and 2) tell them apart.
  PreparedBufferRef first{}, second{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&first), 0);
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&second), 0);
  EXPECT_EQ(first.buffer->width, 64);
  EXPECT_EQ(first.buffer->height, 48);
  EXPECT_EQ(second.buffer->width, 31);
  EXPECT_EQ(second.buffer->height, 9);
  EXPECT_EQ(PreparedBufferPixels(first.buffer)[0], 1);
  EXPECT_EQ(PreparedBufferPixels(second.buffer)[0], 2);
  ASSERT_EQ(worker.module->ReturnProcessedBuffer(&first), 0);
  ASSERT_EQ(worker.module->ReturnProcessedBuffer(&second), 0);
  HostEvent one = NextEvent(channel.get());
  HostEvent two = NextEvent(channel.get());
  EXPECT_EQ(one.frame.width, 64);
  EXPECT_EQ(two.frame.width, 31);
  // The old slot goes when released; the new one returns to the pool.
  ASSERT_EQ(channel->Release(one.frame), 0);
  ASSERT_EQ(channel->Release(two.frame), 0);
  FrameSlot again;
  ASSERT_EQ(channel->AcquireSlot(&again), 0);
  // The pool gives out the released slot of the current size. The 64x48 slot was released first
  // but must not come back, as it no longer matches the resolution.
  EXPECT_EQ(again.slot, after.slot);
  EXPECT_EQ(again.width, 31);
}

// The worker side answers the new size only after it has handed back a frame and reported
// its state: ApplyResolution returns the answer and keeps those two for WaitEvent.
TEST_F(ExchangeTest, ApplyResolutionReturnsTheAnswerAndKeepsWhatCameFirst) {
  // A worker that reports failed effects has answered as well, so both states must end the wait
  // and be returned as they are.
  for (int32_t answer : {int32_t{StateResolutionApplied}, int32_t{StateEffectsInitFailed}}) {
    WorkerSide worker;
    FrameSlot frame;
    auto channel = JoinedWithFrame(&worker, 8, 8, &frame);
    ASSERT_NE(channel, nullptr);
    // ApplyResolution blocks until the answer comes, so the worker's part needs a thread of its
    // own. It waits for the third event so that the frame and its state are sent while the host is
    // already waiting for the new size.
    std::thread answering([&] {
      worker.observer.WaitFor(3);  // resolution 8x8, prepared, resolution 16x16
      PreparedBufferRef ref{};
      ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
      ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
      ASSERT_EQ(worker.module->NotifyState(StateFrameProcessed), 0);
      ASSERT_EQ(worker.module->NotifyState(answer), 0);
    });
    EXPECT_EQ(channel->ApplyResolution(16, 16, kPatience), answer) << channel->LastError();
    // Joined before the checks below, because the thread uses the worker and the loop's variables
    // by reference.
    answering.join();
    EXPECT_THAT(worker.observer.Events(),
                ElementsAre("resolution 8x8", "prepared", "resolution 16x16"));
    // The frame counts as in the worker until WaitEvent gives it.
    EXPECT_EQ(channel->framesInWorker(), 1);
    HostEvent back = NextEvent(channel.get());
    EXPECT_EQ(back.type, HostEventType::kFrameProcessed);
    EXPECT_EQ(back.frame.slot, frame.slot);
    EXPECT_EQ(back.frame.width, 8);
    EXPECT_EQ(channel->framesInWorker(), 0);
    HostEvent state = NextEvent(channel.get());
    EXPECT_EQ(state.type, HostEventType::kState);
    EXPECT_EQ(state.state, StateFrameProcessed);
    // The answer was the result, not an event as well.
    HostEvent none;
    // 1 means that no event came within the timeout while the worker is still there; a worker that
    // has gone gives -1 instead.
    EXPECT_EQ(channel->WaitEvent(&none, 0), 1);
    EXPECT_EQ(channel->Release(back.frame), 0);
  }
}

// A timeout does not withdraw the request. The answer can still be fetched with WaitForResolution,
// or it arrives through WaitEvent as a plain state; whichever takes it first closes the request.
TEST_F(ExchangeTest, AnAnswerAfterTheTimeoutIsWaitedForOnOrComesAsAState) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  // 0 is the timeout result, distinct from -1 for failure. The outcome does not depend on timing,
  // since the recording observer never answers by itself and the test sends the answer only
  // further down.
  EXPECT_EQ(channel->ApplyResolution(4, 4, 0), 0);
  EXPECT_THAT(channel->LastError(), HasSubstr("did not apply the resolution within 0 ms"));
  // The worker side has joined once the size reached it.
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("resolution 4x4"));
  ASSERT_EQ(worker.module->NotifyState(StateResolutionApplied), 0);
  EXPECT_EQ(channel->WaitForResolution(kPatience), StateResolutionApplied);
  // The answer was used up by the call before, so a second wait fails at once rather than running
  // for the whole of kPatience.
  EXPECT_EQ(channel->WaitForResolution(kPatience), -1);
  EXPECT_THAT(channel->LastError(), HasSubstr("no resolution waits"));

  EXPECT_EQ(channel->ApplyResolution(6, 6, 0), 0);
  ASSERT_EQ(worker.module->NotifyState(StateEffectsInitFailed), 0);
  HostEvent late = NextEvent(channel.get());
  EXPECT_EQ(late.type, HostEventType::kState);
  EXPECT_EQ(late.state, StateEffectsInitFailed);
  // WaitEvent has already given out the answer as a state, and that ended the request just as
  // WaitForResolution would have.
  EXPECT_EQ(channel->WaitForResolution(kPatience), -1);
}

// The worker closes and destroys its module instead of answering. ApplyResolution must then fail
// because the worker left, and must not swallow the closing state that came before the exit.
TEST_F(ExchangeTest, AWorkerThatLeavesBeforeItAnswersIsAFailureAndItsEventsStay) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  std::thread leaving([&] {
    worker.observer.WaitFor(1);
    ASSERT_EQ(worker.module->NotifyState(StateClosing), 0);
    SharedBufferExchangeApi::DestroyModule(worker.module);
  });
  EXPECT_EQ(channel->ApplyResolution(16, 16, kPatience), -1);
  leaving.join();
  EXPECT_THAT(channel->LastError(), HasSubstr("before it applied the resolution"));
  // Already true although two events are still unread: workerGone tells about the connection, not
  // about the queue, so a host should go on draining events after it.
  EXPECT_TRUE(channel->workerGone());
  HostEvent closing = NextEvent(channel.get());
  EXPECT_EQ(closing.type, HostEventType::kState);
  EXPECT_EQ(closing.state, StateClosing);
  HostEvent exited = NextEvent(channel.get());
  EXPECT_EQ(exited.type, HostEventType::kWorkerExited);
  HostEvent none;
  // kWorkerExited is the last event. After it WaitEvent reports -1 even with a zero timeout, so a
  // polling loop can tell the end from a quiet moment.
  EXPECT_EQ(channel->WaitEvent(&none, 0), -1);
  EXPECT_EQ(channel->ApplyResolution(8, 8, kPatience), -1);
}

TEST_F(ExchangeTest, AWorkerIsNotStartedWithALogDirectoryThatIsNotThere) {
  auto channel = MakeChannel("logs");
  ASSERT_NE(channel, nullptr);
  const std::string file = root_ + "/a-file";
  FILE* made = std::fopen(file.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  // Two ways to be unusable: a path that does not exist, and one that exists but is a plain file.
  // A check for existence alone would let the second through.
  for (const std::string& folder : {root_ + "/missing-folder", file}) {
    // The worker path does not exist either, so an error that names the log directory shows that
    // the directory is checked before the program is started.
    EXPECT_EQ(channel->StartWorker(root_ + "/no-worker-needed", folder), -1) << folder;
    EXPECT_THAT(channel->LastError(), HasSubstr("cannot use the log directory"));
    EXPECT_EQ(channel->workerProcessId(), -1);
  }
}

TEST_F(ExchangeTest, PoolIsBoundedAndRefillsAsFramesComeBack) {
  WorkerSide worker;
  std::string error;
  HostChannel::Options options;
  options.slotsPerResolution = 2;
  // Created directly because the test needs its own pool size. The channel must exist before the
  // worker connects, since a worker that finds no channel ends its work.
  auto channel = HostChannel::Create("pool", options, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(worker.Connect("pool"), 0);
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  ASSERT_EQ(channel->SetResolution(8, 8), 0);
  FrameSlot a, b, c;
  ASSERT_EQ(channel->AcquireSlot(&a), 0);
  ASSERT_EQ(channel->AcquireSlot(&b), 0);
  // With both slots out the result is 1, not -1: an empty pool is a passing state that a host can
  // wait out, not an error.
  EXPECT_EQ(channel->AcquireSlot(&c), 1);
  // The slot was never submitted; releasing it unused is allowed and makes it available again.
  ASSERT_EQ(channel->Release(b), 0);
  EXPECT_EQ(channel->AcquireSlot(&c), 0);
  EXPECT_EQ(c.slot, b.slot);
}

// The head lies in shared memory and is changed here after the frame was submitted, so the check
// has to happen when the worker retrieves it. A 16x16 frame takes 384 bytes and a 16x17 one 416,
// which would run past the slot.
TEST_F(ExchangeTest, AHeadThatDoesNotFitItsSlotIsRefusedAndReturned) {
  WorkerSide worker;
  FrameSlot frame;
  auto channel = JoinedWithFrame(&worker, 16, 16, &frame);
  ASSERT_NE(channel, nullptr);
  frame.buffer->height = 17;  // one row more than the slot holds
  PreparedBufferRef ref{};
  EXPECT_EQ(worker.module->RetrievePreparedBuffer(&ref), -1);
  EXPECT_EQ(ref.buffer, nullptr);
  // The refused frame is not lost: the host gets its slot back with the reason, so it can be
  // released or reported.
  HostEvent event = NextEvent(channel.get());
  EXPECT_EQ(event.type, HostEventType::kFrameRejected);
  EXPECT_EQ(event.rejection, FrameRejection::kHeadUnfit);
  EXPECT_EQ(DescribeRejection(event), "the worker refused the frame in slot " +
                                          std::to_string(event.frame.slot) +
                                          ": the size in its head does not fit the slot");
  EXPECT_EQ(event.frame.slot, frame.slot);
  EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr("does not fit its slot")));
}

// Shows that the host cannot change the size under the worker once the head has been checked. The
// worker holds its own start of the slot, so later host writes there do not show, while the rest
// of the slot stays shared; on return the worker's part has to reach the host again.
TEST_F(ExchangeTest, TheHeadTheWorkerHoldsIsTheOneThatWasChecked) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  // A slot of several pages and one smaller than a page.
  for (int32_t side : {96, 8}) {
    SCOPED_TRACE(side);
    ASSERT_EQ(channel->SetResolution(side, side), 0);
    FrameSlot frame;
    ASSERT_EQ(channel->AcquireSlot(&frame), 0);
    FillPattern(frame, 3);
    ASSERT_EQ(channel->Submit(&frame), 0);
    const size_t bytes = I420FrameBytes(side, side);
    // Pixels of the worker's own at the slot's start (on POSIX systems those on its first
    // page; none on Windows), and one of them, or one in the middle when there are none.
    const size_t ownPixels = WorkerOwnedStart(SlotBytes(side, side)) - kPreparedBufferPixelOffset;
    // The probe is the middle of the worker's own pixels, or of the whole frame when there are
    // none. The minimum keeps it inside a small frame: 8x8 has 96 bytes, so the probe is at most
    // 48.
    const size_t probe = (ownPixels > 0 ? std::min(bytes, ownPixels) : bytes) / 2;
    // Taken before the host overwrites anything, so the checks below have the submitted values to
    // compare with.
    const std::vector<uint8_t> written(frame.y, frame.y + bytes);
    // The observer keeps events across rounds and each round adds two, a resolution and a prepared
    // frame: the first waits for 2, the second for 4.
    ASSERT_EQ(worker.observer.WaitFor(2 + (side == 8 ? 2 : 0)).back(), "prepared");
    PreparedBufferRef ref{};
    ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
    uint8_t* pixels = PreparedBufferPixels(ref.buffer);

    // The host writes while the worker holds the frame.
    frame.buffer->width = kMaxFrameDimension;
    frame.buffer->height = kMaxFrameDimension;
    frame.y[probe] = 200;
    EXPECT_EQ(ref.buffer->width, side);
    EXPECT_EQ(ref.buffer->height, side);
    // Within its own start the worker still sees the submitted pixel; beyond it the host's 200
    // shows through.
    EXPECT_EQ(pixels[probe], probe < ownPixels ? written[probe] : 200);
    if (bytes > ownPixels) {
      // Beyond its own start the worker works in the host's memory itself.
      frame.y[bytes - 1] = 201;
      EXPECT_EQ(pixels[bytes - 1], 201);
    }

    // What the worker writes anywhere in the frame reaches the host, with the checked head.
    pixels[0] = 100;
    pixels[probe] = 101;
    pixels[bytes - 1] = 102;
    ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
    HostEvent processed = NextEvent(channel.get());
    ASSERT_EQ(processed.type, HostEventType::kFrameProcessed);
    // The host wrote kMaxFrameDimension here, so reading the old size again proves that the
    // checked head was put back over it.
    EXPECT_EQ(processed.frame.buffer->width, side);
    EXPECT_EQ(processed.frame.buffer->height, side);
    EXPECT_EQ(processed.frame.y[0], 100);
    EXPECT_EQ(processed.frame.y[probe], 101);
    EXPECT_EQ(processed.frame.y[bytes - 1], 102);
    // A pixel that neither side touched must come through the return unchanged.
    EXPECT_EQ(processed.frame.y[1], written[1]);
    ASSERT_EQ(channel->Release(processed.frame), 0);
  }
}

// The worker is told to stop by a message, and later the host disappears, which by itself also
// counts as an end. The observer must hear only one exit for the two.
TEST_F(ExchangeTest, EndOfWorkReachesTheWorkerOnce) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->EndWork(), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  ASSERT_EQ(worker.module->NotifyState(StateClosing), 0);
  HostEvent state = NextEvent(channel.get());
  EXPECT_EQ(state.state, StateClosing);
  // The host then goes away; that is no second exit.
  channel.reset();
  SharedBufferExchangeApi::DestroyModule(worker.module);
  EXPECT_EQ(worker.module, nullptr);
  // Checked last, after both the host's departure and the destruction of the module, so that a
  // second exit from either would be in the list.
  EXPECT_THAT(worker.observer.Events(), ElementsAre("exit"));
}

// A host that vanishes without notice must still stop the worker, which would otherwise wait for
// frames forever. The exit is the third event, after the resolution and the prepared frame.
TEST_F(ExchangeTest, AHostThatGoesAwayEndsTheWork) {
  WorkerSide worker;
  FrameSlot frame;
  auto channel = JoinedWithFrame(&worker, 4, 4, &frame);
  ASSERT_NE(channel, nullptr);
  PreparedBufferRef ref{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
  // Closing the socket without an end-of-work message, as a crashed host would.
  channel.reset();
  EXPECT_EQ(worker.observer.WaitFor(3).back(), "exit");
  // The frame in hand stays mapped and usable until the module is destroyed.
  PreparedBufferPixels(ref.buffer)[0] = 9;
  // There is no host to hand the buffer to, so this call and the state report fail with -1 and do
  // not block.
  EXPECT_EQ(worker.module->ReturnProcessedBuffer(&ref), -1);
  EXPECT_EQ(worker.module->NotifyState(StateClosing), -1);
}

TEST_F(ExchangeTest, AMissingChannelEndsTheWorkerAndSaysWhy) {
  WorkerSide worker;
  // Connect returns 0 although the channel does not exist: it only starts the joining. The failure
  // comes later, as an exit to the observer and an error in the log, where the leading 1 is
  // kLogError.
  ASSERT_EQ(worker.Connect("nobody-made-this"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  EXPECT_THAT(LogLines(), ::testing::Contains(AllOf(HasSubstr("1: exchange: channel"),
                                                    HasSubstr("does not exist"))));
}

TEST_F(ExchangeTest, DestroyingTheModuleSaysWhetherItJoinedItsChannel) {
  {
    WorkerSide worker;
    ASSERT_EQ(worker.Connect("nobody-made-this"), 0);
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    EXPECT_EQ(SharedBufferExchangeApi::DestroyModule(worker.module), DestroyedNeverJoined);
  }
  {
    WorkerSide worker;
    EXPECT_EQ(SharedBufferExchangeApi::DestroyModule(worker.module), DestroyedNeverJoined)
        << "never asked to join";
  }
  {
    WorkerSide worker;
    auto channel = Joined(&worker, "joined");
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->EndWork(), 0);
    // Waiting for the exit makes sure the worker really joined, since the end of work can reach it
    // only over the channel. Without the wait the module might be destroyed before it had joined.
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    EXPECT_EQ(SharedBufferExchangeApi::DestroyModule(worker.module), DestroyedAfterJoin);
  }
  SharedBufferExchangeApi* none = nullptr;
  EXPECT_EQ(SharedBufferExchangeApi::DestroyModule(none), -1);
}

// Bad arguments are refused by Connect itself with -1, unlike a missing channel. The observer
// still gets its exit, which matters to a worker that ignores the result and just runs its loop
// until told to stop, as the test worker does.
TEST_F(ExchangeTest, ConnectRefusesAnEmptyNameAndAnotherRole) {
  {
    WorkerSide worker;
    char field[kChannelNameFieldSize] = {};
    EXPECT_EQ(worker.module->Connect(field, kConnectAsWorker, &worker.observer), -1);
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  }
  {
    WorkerSide worker;
    char field[kChannelNameFieldSize] = "x";
    EXPECT_EQ(worker.module->Connect(field, 1, &worker.observer), -1);
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  }
  EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr("empty channel name")));
  EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr("unknown role")));
}

}  // namespace
}  // namespace exchange::testing
