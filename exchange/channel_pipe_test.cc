// The exchange over Windows named pipes: the pipe a channel name maps to, channels in use,
// how a started worker ended, and a host written by hand that sends what a correct host never
// would, file mappings of every wrong kind among it.
#include "exchange/channel_pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/channel_link.h"
#include "exchange/channel_protocol.h"
#include "exchange/exchange_log.h"
#include "exchange/host_channel.h"
#include "exchange/testing/exchange_fixture.h"
#include "exchange/testing/raw_host_cases.h"

namespace exchange::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::wstring PipeOf(const std::string& name) {
  std::wstring pipe;
  std::string error;
  EXPECT_EQ(ChannelPipeName(name.data(), name.size(), &pipe, &error), 0) << error;
  return pipe;
}

TEST_F(ExchangeTest, ChannelNamesNeverChooseThePipe) {
  std::string everyByte;
  for (int i = 0; i < 207; ++i) everyByte += static_cast<char>(1 + (i * 37) % 255);
  const std::string names[] = {
      std::string(207, 'a'),          everyByte, "..\\..\\escaped",
      "\\\\.\\pipe\\other",           "C:\\",    "nul",
      "name with blanks\tand tabs\n",
  };
  const std::wstring prefix = L"\\\\.\\pipe\\blur-exchange-";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::wstring pipe = PipeOf(name);
    ASSERT_EQ(pipe.rfind(prefix, 0), 0u);
    const std::wstring hashes = pipe.substr(prefix.size());
    ASSERT_EQ(hashes.size(), 33u);
    EXPECT_EQ(hashes[16], L'-');
    EXPECT_EQ(hashes.find_first_not_of(L"0123456789abcdef-"), std::wstring::npos);
    WorkerSide worker;
    auto channel = Joined(&worker, name);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->SetResolution(2, 2), 0);
    EXPECT_EQ(worker.observer.WaitFor(1).back(), "resolution 2x2");
  }
  ExpectNamesOutsideTheRuleRefused();
}

TEST_F(ExchangeTest, AChannelInUseIsRefusedAndFreeAgainOnceItGoes) {
  auto first = MakeChannel("shared");
  ASSERT_NE(first, nullptr);
  ExpectANameInUseRefused("shared");
  // Another scope is another pipe.
  const std::string scope = std::getenv(kScopeVariable);
  const std::wstring here = PipeOf("shared");
  ASSERT_EQ(_putenv_s(kScopeVariable, (scope + " and another").c_str()), 0);
  EXPECT_NE(PipeOf("shared"), here);
  EXPECT_NE(MakeChannel("shared"), nullptr);
  ASSERT_EQ(_putenv_s(kScopeVariable, scope.c_str()), 0);
  // A pipe goes with its last handle: a host that went leaves nothing behind.
  first.reset();
  EXPECT_NE(MakeChannel("shared"), nullptr);
}

TEST_F(ExchangeTest, MessagesStayShortAndOutsideTextCannotBreakALine) {
  const std::string names[] = {std::string(207, '\n'), "x\x1b[2J", std::string(207, '\x7f')};
  for (const std::string& name : names) {
    ClearLog();
    WorkerSide worker;
    worker.Connect(name);
    ASSERT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    std::vector<std::string> texts = LogLines();
    EXPECT_THAT(texts, ::testing::Contains(HasSubstr("does not exist (no pipe ")));
    for (const std::string& text : texts) {
      EXPECT_LT(text.size(), 500u) << text;
      for (char byte : text) ASSERT_GE(static_cast<unsigned char>(byte), 0x20) << text;
    }
  }
}

// The started worker's process, opened to look at it from outside the channel.
struct Process {
  explicit Process(int32_t id)
      : handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, static_cast<DWORD>(id))) {}
  Handle handle;
};

TEST_F(ExchangeTest, HostLearnsHowAWorkerEnded) {
  {
    auto channel = MakeChannel("started");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->StartWorker(root_ + "/no-such-worker.exe", root_), -1);
    EXPECT_THAT(channel->LastError(), HasSubstr("cannot start the worker"));
  }
  {
    ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_EXIT", "1"), 0);
    auto channel = MakeChannel("started");
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->StartWorker(EXCHANGE_TEST_WORKER, root_), 0) << channel->LastError();
    ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_EXIT", ""), 0);
    EXPECT_EQ(channel->WaitForWorker(kPatience), -1);
    EXPECT_THAT(channel->LastError(), HasSubstr("exit status 1"));
    EXPECT_TRUE(channel->workerExit().exited);
    EXPECT_EQ(channel->workerExit().exitCode, 1);
  }
  ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_IDLE", "1"), 0);
  {
    // A worker ended from outside: Windows gives it the code it was ended with.
    auto channel = MakeChannel("started");
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->StartWorker(EXCHANGE_TEST_WORKER, root_), 0) << channel->LastError();
    Process worker(channel->workerProcessId());
    ASSERT_TRUE(worker.handle.valid());
    ASSERT_TRUE(TerminateProcess(worker.handle.get(), 0xC0000005));
    EXPECT_EQ(channel->WaitForWorker(kPatience), -1);
    EXPECT_EQ(DescribeWorkerExit(channel->workerExit()), "exit status 0xC0000005");
  }
  {
    // A worker that never joins is ended with its channel, not left behind.
    Handle left;
    {
      auto channel = MakeChannel("started");
      ASSERT_NE(channel, nullptr);
      ASSERT_EQ(channel->StartWorker(EXCHANGE_TEST_WORKER, root_), 0) << channel->LastError();
      Process worker(channel->workerProcessId());
      left = std::move(worker.handle);
    }
    ASSERT_TRUE(left.valid());
    EXPECT_EQ(WaitForSingleObject(left.get(), 0), WAIT_OBJECT_0);
  }
  ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_IDLE", ""), 0);
}

// A host written by hand, to send what a correct host never would: the pipe as a host makes
// it, and records in the envelope with any handle value beside them.
class RawHost {
 public:
  explicit RawHost(const std::string& name)
      : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        pipe_(CreateNamedPipeW(PipeOf(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                               65536, 0, nullptr)) {
    EXPECT_TRUE(pipe_.valid());
  }
  void Accept() {
    OVERLAPPED connecting{};
    connecting.hEvent = event_.get();
    if (!ConnectNamedPipe(pipe_.get(), &connecting)) {
      DWORD failure = GetLastError();
      DWORD bytes = 0;
      if (failure == ERROR_IO_PENDING) {
        EXPECT_TRUE(GetOverlappedResult(pipe_.get(), &connecting, &bytes, TRUE));
      } else {
        EXPECT_EQ(failure, static_cast<DWORD>(ERROR_PIPE_CONNECTED));
      }
    }
    uint8_t data[kMaxMessageBytes];
    EXPECT_EQ(Receive(data, sizeof(data)), static_cast<int64_t>(sizeof(HelloMessage)));
    Send(WelcomeMessage{kMessageWelcome, kProtocolVersion});
  }
  // Any bytes as a whole pipe message, with no envelope put in front.
  void SendRaw(const void* data, size_t size) {
    OVERLAPPED writing{};
    writing.hEvent = event_.get();
    DWORD written = 0;
    if (!WriteFile(pipe_.get(), data, static_cast<DWORD>(size), &written, &writing)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      ASSERT_TRUE(GetOverlappedResult(pipe_.get(), &writing, &written, TRUE));
    }
    EXPECT_EQ(written, size);
  }
  template <typename Record>
  void Send(const Record& record, HANDLE handle = nullptr) {
    std::string error;
    EXPECT_EQ(WritePipeMessage(pipe_.get(), event_.get(), &record, sizeof(record),
                               reinterpret_cast<uint64_t>(handle), &error),
              0)
        << error;
  }
  // The record of the next message from the worker, without its envelope.
  int64_t Receive(void* data, size_t capacity) {
    PipeReader reader;
    EXPECT_TRUE(reader.Initialise());
    reader.Start(pipe_.get());
    EXPECT_EQ(WaitForSingleObject(reader.event(), kPatience), WAIT_OBJECT_0);
    LinkMessage message;
    reader.Take(data, capacity, &message);
    return message.size;
  }
  void Close() { pipe_.Reset(); }

 private:
  Handle event_;
  Handle pipe_;
};

// A file mapping of `bytes` in this process, the host's as far as the worker can tell, with
// `head` at the place a slot's head lies.
Handle MakeMapping(uint64_t bytes, const PreparedBuffer* head = nullptr) {
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                    static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                                    nullptr));
  EXPECT_TRUE(mapping.valid());
  if (head != nullptr) {
    auto* view = static_cast<uint8_t*>(
        MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)));
    EXPECT_NE(view, nullptr);
    std::memcpy(view + kSlotHeadOffset, head, sizeof(*head));
    UnmapViewOfFile(view);
  }
  return mapping;
}

TEST_F(ExchangeTest, AHostThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  ExpectASilentHostGivenUpAfterFiveSeconds<RawHost>();
}

TEST_F(ExchangeTest, NothingThatFollowsTheEndOfWorkIsActedOn) {
  RawHost host("ending");
  WorkerSide worker;
  ASSERT_NO_FATAL_FAILURE(JoinWorkerAtEightByEight(&host, &worker, "ending"));

  PreparedBuffer head{8, 8, 1};
  Handle memory = MakeMapping(SlotMappingBytes(SlotBytes(8, 8)), &head);
  SendAfterTheEndOfWork(&host, memory.get());
  // Closing the channel after them: once that is seen, every message before it was read.
  host.Close();
  ExpectNothingActedOnAfterTheEndOfWork(&worker);
}

TEST_F(ExchangeTest, BadMessagesAreLoggedAndDropped) {
  RawHost host("raw");
  WorkerSide worker;
  ASSERT_NO_FATAL_FAILURE(JoinWorker(&host, &worker, "raw"));

  const uint64_t bytes = SlotBytes(16, 16);
  // Short by half: the system may round a mapping up to whole pages.
  Handle small = MakeMapping(SlotMappingBytes(bytes) / 2);
  Handle full = MakeMapping(SlotMappingBytes(bytes));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Envelope and all.
  std::vector<uint8_t> huge(sizeof(PipeEnvelope) + kMaxMessageBytes + 100, 0);
  huge[sizeof(PipeEnvelope)] = kMessageEndOfWork;
  const uint32_t endOfWork = kMessageEndOfWork;

  SendWhatNoHostSends(&host, bytes);
  host.Send(SlotMessage{kMessageAddSlot, 3, bytes}, reinterpret_cast<HANDLE>(0x7ffc));
  host.Send(SlotMessage{kMessageAddSlot, 3, bytes}, event.get());
  host.Send(SlotMessage{kMessageAddSlot, 3, bytes}, small.get());
  host.Send(ResolutionMessage{kMessageResolution, 2, 2}, full.get());
  host.SendRaw(huge.data(), huge.size());
  host.SendRaw(&endOfWork, sizeof(endOfWork));  // a record without its envelope
  const std::vector<std::string> warnings = WarningsOnceAGoodMessageIsRead(&host, &worker);
  EXPECT_EQ(warnings.size(), 15u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("slot message without its memory")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("cannot take its memory from the host")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("not a writable file mapping of at least")));
  EXPECT_THAT(warnings,
              ::testing::Contains(HasSubstr("descriptor with a message that takes none")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("shorter than its envelope")));

  // A prepared buffer with a real slot still works after all that.
  PreparedBuffer head{6, 4, 77};
  Handle memory = MakeMapping(SlotMappingBytes(SlotBytes(6, 4)), &head);
  ASSERT_NO_FATAL_FAILURE(ExpectARealSlotStillWorks(&host, &worker, memory.get()));
  // The host heard of the three slots the worker could not take, in order, before the frame:
  // a handle that names nothing in the host, then memory that cannot be mapped as a slot.
  for (int refusal = 0; refusal < 3; ++refusal) {
    ParsedMessage message;
    ASSERT_NO_FATAL_FAILURE(ReceiveRefusalOfSlot3(&host, &message));
    EXPECT_EQ(message.bytes, bytes);
    EXPECT_NE(message.systemError, 0) << refusal;
    if (refusal == 0) {
      EXPECT_EQ(message.reason, kRefusalMemoryLost);
    }
  }
  ExpectSlot5Processed(&host, &worker);
}

}  // namespace
}  // namespace exchange::testing
