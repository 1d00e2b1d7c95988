// The two sides of the exchange against each other: the worker side in this process with a
// recording observer, the host side driven by the test, over a real socket and real memfd
// slots in a private directory of the test's own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/channel_socket.h"
#include "exchange/exchange_log.h"
#include "exchange/host_channel.h"
#include "exchange/testing/fake_host.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace exchange {
namespace {

using test_support::FolderEntries;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kPatience = 10000;  // milliseconds; only a bound against hanging

std::mutex logMutex;
std::condition_variable logged;
std::vector<std::string> logLines;

void CaptureLog(int32_t level, const char* text, int32_t length) {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.push_back(std::to_string(level) + ":" + std::string(text, length));
  logged.notify_all();
}

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logLines;
}

// The lines once one of them holds `text`, or what came within the patience.
std::vector<std::string> WaitForLogLine(const std::string& text) {
  std::unique_lock<std::mutex> lock(logMutex);
  logged.wait_for(lock, std::chrono::milliseconds(kPatience), [&] {
    for (const std::string& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
  return logLines;
}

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
  void SetUp() override {
    private_ = root_ + "/private";
    setenv(kDirectoryVariable, private_.c_str(), 1);
    SharedBufferExchangeApi::SetLogCallback(CaptureLog);
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
  }
  void TearDown() override {
    SharedBufferExchangeApi::SetLogCallback(nullptr);
    ASSERT_TRUE(folder_.Remove());
  }

  std::unique_ptr<HostChannel> MakeChannel(const std::string& name, int32_t slots = 4) {
    std::string error;
    HostChannel::Options options;
    options.slotsPerResolution = slots;
    auto channel = HostChannel::Create(name, options, &error);
    EXPECT_NE(channel, nullptr) << error;
    return channel;
  }

  // A channel with the in-process worker joined to it.
  std::unique_ptr<HostChannel> Joined(WorkerSide* worker, const std::string& name = "test") {
    auto channel = MakeChannel(name);
    if (channel == nullptr) return nullptr;
    EXPECT_EQ(worker->Connect(name), 0);
    EXPECT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
    return channel;
  }

  HostEvent NextEvent(HostChannel* channel) {
    HostEvent event;
    EXPECT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    return event;
  }

  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
  std::string private_;
};

void FillPattern(const FrameSlot& frame, uint8_t seed) {
  size_t luma = static_cast<size_t>(frame.width) * frame.height;
  size_t chroma = static_cast<size_t>(ChromaWidth(frame.width)) * ChromaHeight(frame.height);
  for (size_t i = 0; i < luma; ++i) frame.y[i] = static_cast<uint8_t>(seed + i);
  for (size_t i = 0; i < chroma; ++i) frame.u[i] = static_cast<uint8_t>(seed + 3 * i);
  for (size_t i = 0; i < chroma; ++i) frame.v[i] = static_cast<uint8_t>(seed + 7 * i);
}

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
  EXPECT_THAT(worker.observer.WaitFor(2), ElementsAre("function", "resolution 33x17"));

  FunctionParams received;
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
  size_t bytes = I420FrameBytes(33, 17);
  EXPECT_EQ(std::memcmp(pixels, frame.y, bytes), 0);
  // The worker works in place: what it writes is what the host reads back.
  for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(~pixels[i]);
  ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
  ASSERT_EQ(worker.module->NotifyState(StateFrameProcessed), 0);

  HostEvent processed = NextEvent(channel.get());
  ASSERT_EQ(processed.type, HostEventType::kFrameProcessed);
  EXPECT_EQ(processed.frame.slot, frame.slot);
  EXPECT_EQ(processed.frame.sequence, 1u);
  EXPECT_EQ(processed.frame.y, frame.y);
  EXPECT_EQ(processed.frame.y[0], static_cast<uint8_t>(~5));
  EXPECT_EQ(processed.frame.v[ChromaWidth(33) * ChromaHeight(17) - 1],
            static_cast<uint8_t>(~static_cast<uint8_t>(5 + 7 * (17 * 9 - 1))));
  HostEvent state = NextEvent(channel.get());
  ASSERT_EQ(state.type, HostEventType::kState);
  EXPECT_EQ(state.state, StateFrameProcessed);
  EXPECT_EQ(channel->framesInWorker(), 0);
  EXPECT_EQ(channel->Release(processed.frame), 0);

  // A buffer handed back twice, or one never handed over, is refused.
  EXPECT_EQ(worker.module->ReturnProcessedBuffer(&ref), -1);
  PreparedBufferRef empty{};
  EXPECT_EQ(worker.module->RetrievePreparedBuffer(&empty), -1);
}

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
  EXPECT_NE(after.slot, before.slot);
  EXPECT_EQ(after.width, 31);
  FillPattern(after, 2);
  ASSERT_EQ(channel->Submit(&after), 0);
  EXPECT_THAT(worker.observer.WaitFor(4),
              ElementsAre("resolution 64x48", "prepared", "resolution 31x9", "prepared"));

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
  EXPECT_EQ(again.slot, after.slot);
  EXPECT_EQ(again.width, 31);
}

TEST_F(ExchangeTest, PoolIsBoundedAndRefillsAsFramesComeBack) {
  WorkerSide worker;
  std::string error;
  HostChannel::Options options;
  options.slotsPerResolution = 2;
  auto channel = HostChannel::Create("pool", options, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(worker.Connect("pool"), 0);
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  ASSERT_EQ(channel->SetResolution(8, 8), 0);
  FrameSlot a, b, c;
  ASSERT_EQ(channel->AcquireSlot(&a), 0);
  ASSERT_EQ(channel->AcquireSlot(&b), 0);
  EXPECT_EQ(channel->AcquireSlot(&c), 1);
  ASSERT_EQ(channel->Release(b), 0);
  EXPECT_EQ(channel->AcquireSlot(&c), 0);
  EXPECT_EQ(c.slot, b.slot);
}

TEST_F(ExchangeTest, AHeadThatDoesNotFitItsSlotIsRefusedAndReturned) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->SetResolution(16, 16), 0);
  FrameSlot frame;
  ASSERT_EQ(channel->AcquireSlot(&frame), 0);
  ASSERT_EQ(channel->Submit(&frame), 0);
  frame.buffer->height = 17;  // one row more than the slot holds
  ASSERT_EQ(worker.observer.WaitFor(2).back(), "prepared");
  PreparedBufferRef ref{};
  EXPECT_EQ(worker.module->RetrievePreparedBuffer(&ref), -1);
  EXPECT_EQ(ref.buffer, nullptr);
  HostEvent event = NextEvent(channel.get());
  EXPECT_EQ(event.type, HostEventType::kFrameRejected);
  EXPECT_EQ(event.frame.slot, frame.slot);
  EXPECT_THAT(LogLines(), testing::Contains(HasSubstr("does not fit its slot")));
}

TEST_F(ExchangeTest, TheHeadTheWorkerHoldsIsTheOneThatWasChecked) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A slot of several pages and one smaller than a page.
  for (int32_t side : {96, 8}) {
    SCOPED_TRACE(side);
    ASSERT_EQ(channel->SetResolution(side, side), 0);
    FrameSlot frame;
    ASSERT_EQ(channel->AcquireSlot(&frame), 0);
    FillPattern(frame, 3);
    ASSERT_EQ(channel->Submit(&frame), 0);
    const size_t bytes = I420FrameBytes(side, side);
    const size_t onFirstPage = std::min(bytes, page - kPreparedBufferPixelOffset) / 2;
    const std::vector<uint8_t> written(frame.y, frame.y + bytes);
    ASSERT_EQ(worker.observer.WaitFor(2 + (side == 8 ? 2 : 0)).back(), "prepared");
    PreparedBufferRef ref{};
    ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
    uint8_t* pixels = PreparedBufferPixels(ref.buffer);

    // The host writes while the worker holds the frame.
    frame.buffer->width = kMaxFrameDimension;
    frame.buffer->height = kMaxFrameDimension;
    frame.y[onFirstPage] = 200;
    EXPECT_EQ(ref.buffer->width, side);
    EXPECT_EQ(ref.buffer->height, side);
    EXPECT_EQ(pixels[onFirstPage], written[onFirstPage]);
    if (bytes > page) {
      // Beyond the first page the worker works in the host's memory itself.
      frame.y[bytes - 1] = 201;
      EXPECT_EQ(pixels[bytes - 1], 201);
    }

    // What the worker writes anywhere in the frame reaches the host, with the checked head.
    pixels[0] = 100;
    pixels[onFirstPage] = 101;
    pixels[bytes - 1] = 102;
    ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
    HostEvent processed = NextEvent(channel.get());
    ASSERT_EQ(processed.type, HostEventType::kFrameProcessed);
    EXPECT_EQ(processed.frame.buffer->width, side);
    EXPECT_EQ(processed.frame.buffer->height, side);
    EXPECT_EQ(processed.frame.y[0], 100);
    EXPECT_EQ(processed.frame.y[onFirstPage], 101);
    EXPECT_EQ(processed.frame.y[bytes - 1], 102);
    EXPECT_EQ(processed.frame.y[1], written[1]);
    ASSERT_EQ(channel->Release(processed.frame), 0);
  }
}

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
  EXPECT_THAT(worker.observer.Events(), ElementsAre("exit"));
}

TEST_F(ExchangeTest, AHostThatGoesAwayEndsTheWork) {
  WorkerSide worker;
  auto channel = Joined(&worker);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->SetResolution(4, 4), 0);
  FrameSlot frame;
  ASSERT_EQ(channel->AcquireSlot(&frame), 0);
  ASSERT_EQ(channel->Submit(&frame), 0);
  ASSERT_EQ(worker.observer.WaitFor(2).back(), "prepared");
  PreparedBufferRef ref{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
  // Closing the socket without an end-of-work message, as a crashed host would.
  channel.reset();
  EXPECT_EQ(worker.observer.WaitFor(3).back(), "exit");
  // The frame in hand stays mapped and usable until the module is destroyed.
  PreparedBufferPixels(ref.buffer)[0] = 9;
  EXPECT_EQ(worker.module->ReturnProcessedBuffer(&ref), -1);
  EXPECT_EQ(worker.module->NotifyState(StateClosing), -1);
}

TEST_F(ExchangeTest, AMissingChannelEndsTheWorkerAndSaysWhy) {
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("nobody-made-this"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  EXPECT_THAT(LogLines(), testing::Contains(AllOf(HasSubstr("1: exchange: channel"),
                                                  HasSubstr("does not exist"))));
}

TEST_F(ExchangeTest, MessagesStayShortAndOutsideTextCannotBreakALine) {
  struct Case {
    const char* what;
    std::string directory;
    std::string name;
    const char* says;
  };
  const Case cases[] = {
      {"a name of 207 line breaks", private_, std::string(207, '\n'), "does not exist"},
      {"a directory with a line break", root_ + "/pri\nvate\r", "x\x1b[2J", "does not exist"},
      {"a directory too long for a socket", root_ + "/" + std::string(150, 'd'),
       std::string(207, '\x7f'), "too long for a socket"},
      {"a directory that cannot be made", root_ + "/" + std::string(3000, '\t'), "y",
       "cannot make the channel directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(logMutex);
      logLines.clear();
    }
    setenv(kDirectoryVariable, c.directory.c_str(), 1);
    WorkerSide worker;
    worker.Connect(c.name);
    ASSERT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    std::string error;
    auto channel = HostChannel::Create(std::string(207, '\n'), {}, &error);
    std::vector<std::string> texts = LogLines();
    if (channel == nullptr) texts.push_back(error);
    EXPECT_THAT(texts, testing::Contains(HasSubstr(c.says)));
    for (const std::string& text : texts) {
      EXPECT_LT(text.size(), 500u) << text;
      for (char byte : text) ASSERT_GE(static_cast<unsigned char>(byte), 0x20) << text;
    }
  }
}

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
  EXPECT_THAT(LogLines(), testing::Contains(HasSubstr("empty channel name")));
  EXPECT_THAT(LogLines(), testing::Contains(HasSubstr("unknown role")));
}

TEST_F(ExchangeTest, ChannelNamesNeverChooseWhereFilesGo) {
  std::string everyByte;
  for (int i = 0; i < 207; ++i) everyByte += static_cast<char>(1 + (i * 37) % 255);
  const std::string names[] = {
      std::string(207, 'a'),
      everyByte,
      "../../escaped",
      "/",
      ".",
      "..",
      "a/b/../c",
      "/tmp/blur-exchange-test-absolute",
      "name with blanks\tand tabs\n",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    WorkerSide worker;
    auto channel = MakeChannel(name);
    ASSERT_NE(channel, nullptr);
    std::vector<std::string> waiting = FolderEntries(private_);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].rfind("channel-", 0), 0u);
    EXPECT_EQ(waiting[0].size(), 24u);
    ASSERT_EQ(worker.Connect(name), 0);
    ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
    // Once joined, the socket file is gone; nothing was made anywhere else.
    EXPECT_TRUE(FolderEntries(private_).empty());
    EXPECT_THAT(FolderEntries(root_), ElementsAre("private"));
    ASSERT_EQ(channel->SetResolution(2, 2), 0);
    EXPECT_EQ(worker.observer.WaitFor(1).back(), "resolution 2x2");
  }
  struct stat status;
  EXPECT_NE(lstat("/tmp/blur-exchange-test-absolute", &status), 0);
  std::string error;
  EXPECT_EQ(HostChannel::Create(std::string(208, 'a'), {}, &error), nullptr);
  EXPECT_EQ(HostChannel::Create("", {}, &error), nullptr);
  EXPECT_EQ(HostChannel::Create(std::string("a\0b", 3), {}, &error), nullptr);
}

TEST_F(ExchangeTest, ALiveChannelIsNotTakenOverButAStaleOneIs) {
  auto first = MakeChannel("shared");
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(HostChannel::Create("shared", {}, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("in use"));

  // A socket file nobody listens on, as a killed host leaves it.
  std::string path;
  ASSERT_EQ(ChannelSocketPath("stale", 5, &path, &error), 0);
  ASSERT_TRUE(BoundSocket(path).valid());
  EXPECT_NE(MakeChannel("stale"), nullptr);
}

// A socket bound at `path` with nobody listening, as a killed host leaves it.
void MakeStaleSocket(const std::string& path) { ASSERT_TRUE(BoundSocket(path).valid()); }

std::string SocketPathOf(const std::string& name) {
  std::string path, error;
  EXPECT_EQ(ChannelSocketPath(name.data(), name.size(), &path, &error), 0) << error;
  return path;
}

TEST_F(ExchangeTest, StaleSocketsGoWhenAChannelIsMadeAndNothingElseDoes) {
  auto live = MakeChannel("live");
  ASSERT_NE(live, nullptr);
  const std::string liveSocket = SocketPathOf("live");
  const std::string staleA = SocketPathOf("killed-a"), staleB = SocketPathOf("killed-b");
  MakeStaleSocket(staleA);
  MakeStaleSocket(staleB);
  // Named like channel sockets but not stale sockets of ours, or not named like one.
  const std::string file = private_ + "/channel-00000000000000aa";
  const std::string link = private_ + "/channel-00000000000000bb";
  const std::string directory = private_ + "/channel-00000000000000cc";
  const std::string otherName = private_ + "/not-a-channel";
  const std::string outside = root_ + "/stale-outside";
  FILE* regular = fopen(file.c_str(), "w");
  ASSERT_NE(regular, nullptr);
  fclose(regular);
  MakeStaleSocket(outside);
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  MakeStaleSocket(otherName);

  auto fresh = MakeChannel("fresh");
  ASSERT_NE(fresh, nullptr);
  std::vector<std::string> left = FolderEntries(private_);
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {liveSocket.substr(private_.size() + 1),
                                       SocketPathOf("fresh").substr(private_.size() + 1),
                                       "channel-00000000000000aa",
                                       "channel-00000000000000bb",
                                       "channel-00000000000000cc",
                                       "not-a-channel"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  struct stat status;
  EXPECT_EQ(lstat(outside.c_str(), &status), 0) << "a link's target is never touched";
  EXPECT_THAT(LogLines(), testing::Contains("3: exchange: removed 2 stale channel sockets"));

  // The live channel still works.
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("live"), 0);
  EXPECT_EQ(live->WaitForWorker(kPatience), 0) << live->LastError();
}

TEST_F(ExchangeTest, ASocketBeingMadeUnderTheDirectoryLockIsNotTakenForStale) {
  auto first = MakeChannel("first");  // makes the private directory
  ASSERT_NE(first, nullptr);
  // Another host between its bind and its listen holds the lock.
  const std::string half = SocketPathOf("half-made");
  Descriptor bound;
  {
    DirectoryLock other(private_);
    ASSERT_TRUE(other.locked());
    bound = BoundSocket(half);
    ASSERT_TRUE(bound.valid());
    DirectoryLock waiting(private_);
    EXPECT_FALSE(waiting.locked()) << "given up after a bounded wait";
    EXPECT_NE(MakeChannel("second"), nullptr) << "made without the lock, and without a sweep";
    struct stat status;
    EXPECT_EQ(lstat(half.c_str(), &status), 0);
    ASSERT_EQ(listen(bound.get(), 1), 0);
  }
  // Its host goes on: a worker reaches it.
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("half-made"), 0);
  pollfd waiting{bound.get(), POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, kPatience), 1);
  Descriptor joined(accept(bound.get(), nullptr, nullptr));
  EXPECT_TRUE(joined.valid());
}

TEST_F(ExchangeTest, AHostKilledBeforeTheWorkerJoinedLeavesNoSocketForGood) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t host = fork();
  if (host == 0) {
    std::string error;
    auto channel = HostChannel::Create("killed-host", {}, &error);
    char one = channel != nullptr ? 1 : 0;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(one, 1);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  const std::string left = SocketPathOf("killed-host");
  struct stat file;
  ASSERT_EQ(lstat(left.c_str(), &file), 0);

  auto next = MakeChannel("the-next-call");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(lstat(left.c_str(), &file), 0);
  EXPECT_EQ(FolderEntries(private_).size(), 1u);
}

TEST_F(ExchangeTest, PrivateDirectoryMustBePrivateAndReal) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* error;
  };
  const Case cases[] = {
      {"open to others", [](const std::string& p) { mkdir(p.c_str(), 0755); }, "not private"},
      {"a symbolic link",
       [this](const std::string& p) {
         std::string target = root_ + "/target";
         mkdir(target.c_str(), 0700);
         ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
       },
       "is a symbolic link, which is not followed"},
      {"a file",
       [](const std::string& p) {
         FILE* f = fopen(p.c_str(), "w");
         fclose(f);
       },
       "not a directory"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string directory = root_ + "/case" + std::to_string(index++);
    c.make(directory);
    setenv(kDirectoryVariable, directory.c_str(), 1);
    std::string error;
    EXPECT_EQ(HostChannel::Create("x", {}, &error), nullptr);
    EXPECT_THAT(error, HasSubstr(c.error));
    WorkerSide worker;
    worker.Connect("x");
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    EXPECT_THAT(LogLines(), testing::Contains(HasSubstr(c.error)));
  }
  // A missing directory is made, private.
  setenv(kDirectoryVariable, (root_ + "/fresh").c_str(), 1);
  EXPECT_NE(MakeChannel("x"), nullptr);
  struct stat status;
  ASSERT_EQ(lstat((root_ + "/fresh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ExchangeTest, HostLearnsHowAWorkerEnded) {
  {
    auto channel = MakeChannel("started");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->StartWorker(root_ + "/no-such-worker", root_), -1);
    EXPECT_THAT(channel->LastError(), HasSubstr("cannot start the worker"));
  }
  {
    auto channel = MakeChannel("started");
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->StartWorker("/bin/false", root_), 0);
    EXPECT_EQ(channel->WaitForWorker(kPatience), -1);
    EXPECT_THAT(channel->LastError(), HasSubstr("exit status 1"));
    EXPECT_TRUE(channel->workerExit().exited);
    EXPECT_EQ(channel->workerExit().exitCode, 1);
  }
  {
    // sleep takes the channel name as its time: a worker that lives until it is killed.
    auto channel = MakeChannel("30");
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->StartWorker("/bin/sleep", root_), 0);
    ASSERT_EQ(kill(channel->workerProcessId(), SIGKILL), 0);
    EXPECT_EQ(channel->WaitForWorker(kPatience), -1);
    EXPECT_EQ(channel->workerExit().signal, SIGKILL);
    EXPECT_EQ(DescribeWorkerExit(channel->workerExit()), "killed by signal 9");
  }
  {
    // A worker that never joins is ended with its channel, not left behind.
    pid_t worker;
    {
      auto channel = MakeChannel("30");
      ASSERT_NE(channel, nullptr);
      ASSERT_EQ(channel->StartWorker("/bin/sleep", root_), 0);
      worker = channel->workerProcessId();
    }
    EXPECT_EQ(kill(worker, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// A host written by hand, to send what a correct host never would.
class RawHost {
 public:
  explicit RawHost(const std::string& name) {
    std::string path, error;
    EXPECT_EQ(ChannelSocketPath(name.data(), name.size(), &path, &error), 0) << error;
    listener_ = BoundSocket(path);
    EXPECT_TRUE(listener_.valid()) << path;
    EXPECT_EQ(listen(listener_.get(), 1), 0);
  }
  void Accept() {
    connection_.Reset(accept(listener_.get(), nullptr, nullptr));
    uint8_t data[kMaxMessageBytes];
    ReceivedDatagram hello = ReceiveDatagram(connection_.get(), data, sizeof(data));
    EXPECT_EQ(hello.size, static_cast<int64_t>(sizeof(HelloMessage)));
    WelcomeMessage welcome{kMessageWelcome, kProtocolVersion};
    Send(welcome);
  }
  void SendBytes(const void* data, size_t size, int descriptor = -1) {
    EXPECT_EQ(SendDatagram(connection_.get(), data, size, descriptor), 0);
  }
  template <typename Record>
  void Send(const Record& record, int descriptor = -1) {
    SendBytes(&record, sizeof(record), descriptor);
  }
  int connection() const { return connection_.get(); }

 private:
  Descriptor listener_;
  Descriptor connection_;
};

TEST_F(ExchangeTest, AHostThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  // The socket listens, so the worker gets in, but nobody greets it back.
  RawHost host("silent");
  WorkerSide worker;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(worker.Connect("silent"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 5000);
  EXPECT_THAT(LogLines(), testing::Contains(HasSubstr("not reached within 5 s")));
}

TEST_F(ExchangeTest, AHostOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to listen as another user";
  FakeHost other("other", true, true);
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("other"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  EXPECT_THAT(LogLines(), testing::Contains(HasSubstr("its host runs as user 65534")));
}

TEST_F(ExchangeTest, NothingThatFollowsTheEndOfWorkIsActedOn) {
  RawHost host("ending");
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("ending"), 0);
  host.Accept();
  host.Send(ResolutionMessage{kMessageResolution, 8, 8});
  ASSERT_THAT(worker.observer.WaitFor(1), ElementsAre("resolution 8x8"));

  Descriptor memory(memfd_create("late", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(memory.get(), static_cast<off_t>(SlotBytes(8, 8))), 0);
  ASSERT_EQ(fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  PreparedBuffer head{8, 8, 1};
  ASSERT_EQ(pwrite(memory.get(), &head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
  FunctionMessage function{};
  function.type = kMessageFunction;
  function.params.flags = kFunctionBlur;
  host.Send(EndOfWorkMessage{kMessageEndOfWork});
  host.Send(function);
  host.Send(ResolutionMessage{kMessageResolution, 16, 16});
  host.Send(SlotMessage{kMessageAddSlot, 0, SlotBytes(8, 8)}, memory.get());
  host.Send(SlotMessage{kMessageBufferPrepared, 0, 0});
  host.Send(EndOfWorkMessage{kMessageEndOfWork});
  // Closing the channel after them: once that is seen, every message before it was read.
  shutdown(host.connection(), SHUT_RDWR);
  WaitForLogLine("the host closed the channel");

  EXPECT_THAT(worker.observer.Events(), ElementsAre("resolution 8x8", "exit"));
  int32_t width = 0, height = 0;
  worker.module->GetResolution(&width, &height);
  EXPECT_EQ(width, 8);
  FunctionParams params;
  worker.module->GetFunctionParams(&params);
  EXPECT_EQ(params.flags, 0u);
  PreparedBufferRef ref{};
  EXPECT_EQ(worker.module->RetrievePreparedBuffer(&ref), -1);
  size_t ignored = 0;
  for (const std::string& line : LogLines()) {
    if (line.find("after the end of work") != std::string::npos) ++ignored;
  }
  EXPECT_EQ(ignored, 1u) << "said once";
}

TEST_F(ExchangeTest, BadMessagesAreLoggedAndDropped) {
  RawHost host("raw");
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("raw"), 0);
  host.Accept();

  Descriptor unsealed(memfd_create("unsealed", MFD_CLOEXEC));
  ASSERT_EQ(ftruncate(unsealed.get(), 4096), 0);
  Descriptor small(memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(small.get(), 16), 0);
  ASSERT_EQ(fcntl(small.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  std::vector<uint8_t> huge(kMaxMessageBytes + 100, 0);
  huge[0] = kMessageEndOfWork;
  FunctionMessage longPath{};
  longPath.type = kMessageFunction;
  longPath.params.pathLength = 257;

  host.Send(StateMessage{12345, 0});
  host.Send(ResolutionMessage{kMessageResolution, -1, 10});
  host.Send(ResolutionMessage{kMessageResolution, 10, kMaxFrameDimension + 1});
  host.Send(longPath);
  host.Send(SlotMessage{kMessageBufferPrepared, kMaxSlots, 0});
  host.Send(SlotMessage{kMessageBufferPrepared, 3, 0});  // no such slot
  host.Send(SlotMessage{kMessageRemoveSlot, 3, 0});
  host.Send(SlotMessage{kMessageAddSlot, 3, 4096});  // no memory with it
  host.Send(SlotMessage{kMessageAddSlot, 3, 4096}, unsealed.get());
  host.Send(SlotMessage{kMessageAddSlot, 3, 4096}, small.get());
  host.Send(ResolutionMessage{kMessageResolution, 2, 2}, small.get());
  host.SendBytes(huge.data(), huge.size());
  host.Send(WelcomeMessage{kMessageWelcome, kProtocolVersion});
  // Then a good one: everything before it has been read by then.
  host.Send(ResolutionMessage{kMessageResolution, 6, 4});
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("resolution 6x4"));
  int32_t width = 0, height = 0;
  worker.module->GetResolution(&width, &height);
  EXPECT_EQ(width, 6);

  std::vector<std::string> warnings;
  for (const std::string& line : LogLines()) {
    if (line.rfind("2:", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings.size(), 13u) << testing::PrintToString(warnings);
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("unknown message type")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("resolution out of range")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("path length above 256")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("slot number out of range")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("not sealed")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("smaller than 4096 bytes")));
  EXPECT_THAT(warnings, testing::Contains(HasSubstr("too large")));

  // A prepared buffer with a real, sealed slot still works after all that.
  Descriptor memory(memfd_create("good", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(memory.get(), static_cast<off_t>(SlotBytes(6, 4))), 0);
  ASSERT_EQ(fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  PreparedBuffer head{6, 4, 77};
  ASSERT_EQ(pwrite(memory.get(), &head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
  host.Send(SlotMessage{kMessageAddSlot, 5, SlotBytes(6, 4)}, memory.get());
  host.Send(SlotMessage{kMessageBufferPrepared, 5, 0});
  host.Send(SlotMessage{kMessageBufferPrepared, 5, 0});  // already queued
  EXPECT_EQ(worker.observer.WaitFor(2).back(), "prepared");
  PreparedBufferRef ref{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
  EXPECT_EQ(ref.slot, 5u);
  EXPECT_EQ(ref.buffer->sequence, 77u);
  ASSERT_EQ(worker.module->ReturnProcessedBuffer(&ref), 0);
  uint8_t data[kMaxMessageBytes];
  ReceivedDatagram back = ReceiveDatagram(host.connection(), data, sizeof(data));
  ASSERT_EQ(back.size, static_cast<int64_t>(sizeof(SlotMessage)));
  SlotMessage processed;
  std::memcpy(&processed, data, sizeof(processed));
  EXPECT_EQ(processed.type, kMessageBufferProcessed);
  EXPECT_EQ(processed.slot, 5u);
  EXPECT_THAT(worker.observer.Events(), ElementsAre("resolution 6x4", "prepared"));
}

}  // namespace
}  // namespace exchange
