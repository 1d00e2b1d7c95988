/*
 * Feeds raw message bytes to ParseHostMessage and ParseWorkerMessage, compares each verdict with
 * the one its row expects, then checks the size arithmetic of the frame layout. Records become
 * byte vectors first, so that a row can also hold a message cut short or made too long. A valid
 * row must return 0, an invalid one -1 with a reason set. The fields that parsing fills in are
 * checked apart from the tables, for one slot refusal and for the name in a hello.
 */
#include "exchange/channel_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "exchange/frame_layout.h"

namespace exchange {
namespace {

// Copies the record as it lies in memory, padding included, which is also how the tests that pass
// a struct directly present it. Record must be trivially copyable for memcpy to be valid.
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record) {
  std::vector<uint8_t> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

FunctionMessage Function(uint32_t pathLength) {
  FunctionMessage message{};
  message.type = kMessageFunction;
  message.params.pathLength = pathLength;
  return message;
}

// Serves both directions, whatever its name says. The parser learns from a flag whether a
// descriptor came, so no real one is needed.
struct HostCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool withDescriptor;
  bool valid;
};

TEST(ChannelProtocol, HostMessagesAreCheckedBeforeUse) {
  std::vector<uint8_t> longer = Bytes(ResolutionMessage{kMessageResolution, 64, 48});
  longer.push_back(0);
  // Limits are tried from both sides: a path of 256 passes and 257 fails, slot kMaxSlots - 1
  // passes and kMaxSlots fails. A descriptor is compulsory beside an add-slot message and
  // forbidden beside a prepared one.
  const HostCase cases[] = {
      {"resolution", Bytes(ResolutionMessage{kMessageResolution, 1921, 1081}), false, true},
      {"zero resolution", Bytes(ResolutionMessage{kMessageResolution, 0, 0}), false, true},
      {"largest resolution",
       Bytes(ResolutionMessage{kMessageResolution, kMaxFrameDimension, kMaxFrameDimension}), false,
       true},
      {"resolution too wide",
       Bytes(ResolutionMessage{kMessageResolution, kMaxFrameDimension + 1, 2}), false, false},
      {"negative height", Bytes(ResolutionMessage{kMessageResolution, 2, -2}), false, false},
      {"one byte too long", longer, false, false},
      {"too short", std::vector<uint8_t>(3, 0), false, false},
      {"unknown type", Bytes(StateMessage{99, 0}), false, false},
      {"worker's type from the host", Bytes(StateMessage{kMessageState, 2}), false, false},
      {"path of 256", Bytes(Function(256)), false, true},
      {"path of 257", Bytes(Function(257)), false, false},
      {"prepared", Bytes(SlotMessage{kMessageBufferPrepared, kMaxSlots - 1, 0}), false, true},
      {"slot out of range", Bytes(SlotMessage{kMessageBufferPrepared, kMaxSlots, 0}), false, false},
      {"prepared with a descriptor", Bytes(SlotMessage{kMessageBufferPrepared, 0, 0}), true, false},
      {"add slot", Bytes(SlotMessage{kMessageAddSlot, 3, SlotBytes(5, 3)}), true, true},
      {"add slot without memory", Bytes(SlotMessage{kMessageAddSlot, 3, SlotBytes(5, 3)}), false,
       false},
      {"add slot smaller than a head", Bytes(SlotMessage{kMessageAddSlot, 3, 11}), true, false},
      {"add slot too large", Bytes(SlotMessage{kMessageAddSlot, 3, MaxSlotBytes() + 1}), true,
       false},
      {"end of work", Bytes(EndOfWorkMessage{kMessageEndOfWork}), false, true},
  };
  for (const HostCase& c : cases) {
    ParsedMessage message;
    // Null again for each row, so a reason left by an earlier refusal cannot satisfy the check
    // below.
    const char* why = nullptr;
    int result = ParseHostMessage(c.bytes.data(), c.bytes.size(), c.withDescriptor, &message, &why);
    EXPECT_EQ(result, c.valid ? 0 : -1) << c.what;
    if (!c.valid) {
      EXPECT_NE(why, nullptr) << c.what;
    }
  }
}

SlotRefusedMessage Refused(uint32_t slot, uint32_t reason, int32_t systemError, uint64_t bytes) {
  return SlotRefusedMessage{kMessageSlotRefused, slot, reason, systemError, bytes};
}

TEST(ChannelProtocol, WorkerMessagesAreCheckedBeforeUse) {
  const uint64_t bytes = SlotBytes(64, 48);
  std::vector<uint8_t> shorter = Bytes(Refused(0, kRefusalMapFailed, 12, bytes));
  shorter.pop_back();
  // A refusal may carry a system error of 0 but not a negative one. Its reason may be neither 0
  // nor above kRefusalLast, and its size is bounded below as well as above: 11 bytes cannot hold a
  // head.
  const HostCase cases[] = {
      {"processed", Bytes(SlotMessage{kMessageBufferProcessed, kMaxSlots - 1, 0}), false, true},
      {"processed slot out of range", Bytes(SlotMessage{kMessageBufferProcessed, kMaxSlots, 0}),
       false, false},
      {"rejected with a size", Bytes(SlotMessage{kMessageBufferRejected, 0, 8}), false, false},
      {"state", Bytes(StateMessage{kMessageState, 2}), false, true},
      {"host's type from the worker", Bytes(SlotMessage{kMessageAddSlot, 0, bytes}), true, false},
      {"map failed", Bytes(Refused(kMaxSlots - 1, kRefusalMapFailed, 12, bytes)), false, true},
      {"memory lost", Bytes(Refused(0, kRefusalMemoryLost, 0, bytes)), false, true},
      {"refusal, slot out of range", Bytes(Refused(kMaxSlots, kRefusalMapFailed, 12, bytes)), false,
       false},
      {"refusal, unknown reason", Bytes(Refused(0, kRefusalLast + 1, 0, bytes)), false, false},
      {"refusal, no reason", Bytes(Refused(0, 0, 0, bytes)), false, false},
      {"refusal, negative error", Bytes(Refused(0, kRefusalMapFailed, -1, bytes)), false, false},
      {"refusal, size too large", Bytes(Refused(0, kRefusalMapFailed, 12, MaxSlotBytes() + 1)),
       false, false},
      {"refusal, smaller than a head", Bytes(Refused(0, kRefusalMapFailed, 12, 11)), false, false},
      {"refusal with a descriptor", Bytes(Refused(0, kRefusalMapFailed, 12, bytes)), true, false},
      {"refusal cut short", shorter, false, false},
  };
  for (const HostCase& c : cases) {
    ParsedMessage message;
    const char* why = nullptr;
    int result =
        ParseWorkerMessage(c.bytes.data(), c.bytes.size(), c.withDescriptor, &message, &why);
    EXPECT_EQ(result, c.valid ? 0 : -1) << c.what;
    if (!c.valid) {
      EXPECT_NE(why, nullptr) << c.what;
    }
  }
  // Slot 7, error 12 and a size above 4608 (64x48 luma plus two 32x24 chroma planes) all differ,
  // so fields mixed up in parsing would show.
  SlotRefusedMessage refused = Refused(7, kRefusalMapFailed, 12, bytes);
  ParsedMessage message;
  const char* why = nullptr;
  ASSERT_EQ(ParseWorkerMessage(&refused, sizeof(refused), false, &message, &why), 0);
  EXPECT_EQ(message.slot, 7u);
  EXPECT_EQ(message.reason, kRefusalMapFailed);
  EXPECT_EQ(message.systemError, 12);
  EXPECT_EQ(message.bytes, bytes);
}

TEST(ChannelProtocol, HelloNameMustEndInsideItsField) {
  HelloMessage hello{};
  hello.type = kMessageHello;
  // Fills all but the last byte, which stays zero and ends the longest name allowed. Overwriting
  // that byte below leaves no terminator inside the field, and the same message is refused.
  std::memset(hello.name, 'n', kChannelNameFieldSize - 1);
  ParsedMessage message;
  const char* why = nullptr;
  ASSERT_EQ(ParseWorkerMessage(&hello, sizeof(hello), false, &message, &why), 0);
  EXPECT_EQ(message.nameLength, kChannelNameFieldSize - 1);
  hello.name[kChannelNameFieldSize - 1] = 'n';
  EXPECT_EQ(ParseWorkerMessage(&hello, sizeof(hello), false, &message, &why), -1);
}

// 5x3 has 15 luma bytes and two chroma planes of 3x2, 27 in all. Rounding down would give 1x1 a
// single byte instead of 3, with no chroma at all.
TEST(FrameLayout, OddSizesRoundChromaUp) {
  EXPECT_EQ(I420FrameBytes(4, 2), 4u * 2 + 2 * 2 * 1);
  EXPECT_EQ(I420FrameBytes(5, 3), 5u * 3 + 2 * 3 * 2);
  EXPECT_EQ(I420FrameBytes(1, 1), 3u);
  EXPECT_EQ(SlotBytes(0, 0), kPreparedBufferPixelOffset);
}

}  // namespace
}  // namespace exchange
