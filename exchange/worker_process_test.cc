// The exchange against worker processes. A host that keeps rewriting the heads of the frames
// it has handed over, between 64x64 and 8192x8192, while a worker works on them: the worker
// survives, and every frame comes back, either processed at the size that was checked when it
// was handed over or refused. And a worker that cannot join its channel: it ends with 1 and
// its log says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange/host_channel.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

#ifdef _WIN32
#include "exchange/channel_pipe.h"
#else
#include "exchange/channel_socket.h"
#include "exchange/testing/fake_host.h"

extern char** environ;
#endif

namespace exchange {
namespace {

constexpr int kPatience = 20000;  // milliseconds; only a bound against hanging
constexpr int32_t kSide = 64;
constexpr int32_t kInFlight = 3;

struct WorkerCase {
  const char* name;
  const char* path;
  bool stamps;  // writes the size it acted on into the first pixel bytes
  int frames;
};

void PrintTo(const WorkerCase& worker, std::ostream* out) { *out << worker.name; }

// Rewrites the heads of the frames in the worker as fast as it can.
class Racer {
 public:
  Racer() : thread_([this] { Main(); }) {}
  ~Racer() {
    stop_.store(true);
    thread_.join();
  }
  void Add(PreparedBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.insert(buffer);
  }
  // Once this returns, the racer no longer writes `buffer`.
  void Remove(PreparedBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(buffer);
  }
  uint64_t writes() const { return writes_.load(); }

 private:
  void Main() {
    bool big = false;
    while (!stop_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int round = 0; round < 64; ++round) {
        big = !big;
        const int32_t side = big ? kMaxFrameDimension : kSide;
        for (PreparedBuffer* buffer : targets_) {
          __atomic_store_n(&buffer->width, side, __ATOMIC_RELAXED);
          __atomic_store_n(&buffer->height, side, __ATOMIC_RELAXED);
          writes_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }
  std::mutex mutex_;
  std::set<PreparedBuffer*> targets_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> writes_{0};
  std::thread thread_;
};

// Channels of the test's own (a private directory, or on Windows a scope of their own), which
// the workers it starts use too, and a folder for their logs.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    const std::string scope = "worker-process-test-" + std::to_string(_getpid());
    ASSERT_EQ(_putenv_s(kScopeVariable, scope.c_str()), 0);
    ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_STAMP", "1"), 0);
#else
    setenv(kDirectoryVariable, (root_ + "/private").c_str(), 1);
    setenv("EXCHANGE_TEST_WORKER_STAMP", "1", 1);
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_STAMP", ""), 0);
#else
    unsetenv("EXCHANGE_TEST_WORKER_STAMP");
#endif
    ASSERT_TRUE(folder_.Remove());
  }
  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
};

class RacingHost : public WorkerProcessTest, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(RacingHost, HeadsRewrittenUnderTheWorkerNeverReachItsWork) {
  const WorkerCase& worker = GetParam();
  std::string error;
  auto channel = HostChannel::Create("racing", {}, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(channel->StartWorker(worker.path, root_), 0) << channel->LastError();
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  FunctionParams blur{};
  blur.flags = kFunctionBlur;
  ASSERT_EQ(channel->SetFunctionParams(blur), 0);
  ASSERT_EQ(channel->SetResolution(kSide, kSide), 0);

  Racer racer;
  int submitted = 0, processed = 0, rejected = 0, wrongSize = 0;
  while (processed + rejected < worker.frames) {
    if (submitted < worker.frames && channel->framesInWorker() < kInFlight) {
      FrameSlot frame;
      ASSERT_EQ(channel->AcquireSlot(&frame), 0) << channel->LastError();
      std::memset(frame.y, 16 + submitted % 200, I420FrameBytes(kSide, kSide));
      ASSERT_EQ(channel->Submit(&frame), 0) << channel->LastError();
      racer.Add(frame.buffer);
      ++submitted;
      continue;
    }
    HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    ASSERT_NE(event.type, HostEventType::kWorkerExited)
        << "after " << processed << " frames: " << DescribeWorkerExit(event.exit);
    if (event.type == HostEventType::kState) continue;
    racer.Remove(event.frame.buffer);
    if (event.type == HostEventType::kFrameProcessed) {
      ++processed;
      int32_t actedOn[2];
      std::memcpy(actedOn, event.frame.y, sizeof(actedOn));
      if (worker.stamps && (actedOn[0] != kSide || actedOn[1] != kSide)) ++wrongSize;
    } else {
      ++rejected;
    }
    ASSERT_EQ(channel->Release(event.frame), 0) << channel->LastError();
  }
  EXPECT_EQ(wrongSize, 0) << "frames worked on at a size that was never checked";
  EXPECT_GT(processed, 0);
  EXPECT_GT(racer.writes(), static_cast<uint64_t>(worker.frames));

  ASSERT_EQ(channel->EndWork(), 0);
  for (;;) {
    HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    if (event.type != HostEventType::kWorkerExited) continue;
    EXPECT_EQ(DescribeWorkerExit(event.exit), "exit status 0");
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, RacingHost,
                         ::testing::Values(WorkerCase{"SmallestWorker", EXCHANGE_TEST_WORKER, true,
                                                      3000},
                                           WorkerCase{"RealWorker", BLUR_WORKER, false, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// The real worker started with the command line a host gives it, on a channel nobody made.
TEST_F(WorkerProcessTest, TheRealWorkerOfAMissingChannelEndsWithOneAndLogsWhy) {
  std::wstring worker, line;
  ASSERT_TRUE(WideFromUtf8(BLUR_WORKER, &worker));
  ASSERT_TRUE(WideFromUtf8("\"" + root_ + "\" unjoinable", &line));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(worker.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &started));
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 1u);
  const std::string log = test_support::ReadWholeFile(root_ + "/blur.log");
  EXPECT_THAT(log, ::testing::HasSubstr("exchange: channel \"unjoinable\" does not exist"));
  EXPECT_THAT(log, ::testing::HasSubstr(" The channel could not be joined, the worker ends."));
}
#else
struct JoinFailure {
  const char* name;
  std::function<std::unique_ptr<FakeHost>(const std::string& channel)> make;
  const char* reason;
  bool needsRoot;
};

void PrintTo(const JoinFailure& failure, std::ostream* out) { *out << failure.name; }

class UnjoinableChannel : public WorkerProcessTest,
                          public ::testing::WithParamInterface<JoinFailure> {};

TEST_P(UnjoinableChannel, TheRealWorkerEndsWithOneAndLogsWhy) {
  const JoinFailure& failure = GetParam();
  if (failure.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  std::string error;
  // Makes the private directory.
  ASSERT_NE(HostChannel::Create("unused", {}, &error), nullptr) << error;
  std::unique_ptr<FakeHost> host = failure.make("unjoinable");

  std::vector<char*> arguments = {const_cast<char*>(root_.c_str()), const_cast<char*>("unjoinable"),
                                  nullptr};
  pid_t worker = -1;
  ASSERT_EQ(posix_spawn(&worker, BLUR_WORKER, nullptr, nullptr, arguments.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string log = test_support::ReadWholeFile(root_ + "/blur.log");
  EXPECT_THAT(log, ::testing::HasSubstr(failure.reason));
  EXPECT_THAT(log, ::testing::HasSubstr(" The channel could not be joined, the worker ends."));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, UnjoinableChannel,
    ::testing::Values(
        JoinFailure{"Missing", [](const std::string&) { return nullptr; },
                    "exchange: channel \"unjoinable\" does not exist", false},
        JoinFailure{
            "NoListener",
            [](const std::string& name) { return std::make_unique<FakeHost>(name, false, false); },
            "exchange: channel \"unjoinable\" has no host listening", false},
        JoinFailure{
            "AnotherUser",
            [](const std::string& name) { return std::make_unique<FakeHost>(name, true, true); },
            "exchange: channel \"unjoinable\" refused: its host runs as user 65534", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A worker that cannot take the slots it is sent, under limits set before it runs: the host
// hears the cause at once, as a rejection of each frame sent in them, and nothing hangs.
struct SlotLimit {
  const char* name;
  const char* worker;
  const char* variable;  // of the limited launcher
  const char* value;
  int32_t side;  // of the frames
  FrameRejection rejection;
  const char* firstRejection;  // as DescribeRejection says it for slot 0
  const char* logLine;         // in the real worker's log, or null
};

void PrintTo(const SlotLimit& limit, std::ostream* out) { *out << limit.name; }

class LimitedWorker : public WorkerProcessTest, public ::testing::WithParamInterface<SlotLimit> {
 protected:
  void TearDown() override {
    unsetenv("EXCHANGE_LIMITED_PROGRAM");
    unsetenv(GetParam().variable);
    WorkerProcessTest::TearDown();
  }
};

TEST_P(LimitedWorker, SlotsItCannotTakeComeBackRejectedWithTheCause) {
  const SlotLimit& limit = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs address space and descriptors of its own";
#endif
  setenv("EXCHANGE_LIMITED_PROGRAM", limit.worker, 1);
  setenv(limit.variable, limit.value, 1);
  std::string error;
  auto channel = HostChannel::Create("limited", {}, &error);
  ASSERT_NE(channel, nullptr) << error;
  ASSERT_EQ(channel->StartWorker(LIMITED_LAUNCHER, root_), 0) << channel->LastError();
  ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->LastError();
  const int answer = channel->ApplyResolution(limit.side, limit.side, kPatience);
  ASSERT_TRUE(answer == StateResolutionApplied || answer == StateEffectsInitFailed)
      << answer << ": " << channel->LastError();

  // The first slot is written while the others travel; the worker refuses it first.
  FrameSlot heldBack;
  ASSERT_EQ(channel->AcquireSlot(&heldBack), 0) << channel->LastError();
  for (int i = 1; i < kInFlight; ++i) {
    FrameSlot frame;
    ASSERT_EQ(channel->AcquireSlot(&frame), 0) << channel->LastError();
    ASSERT_EQ(channel->Submit(&frame), 0) << channel->LastError();
  }
  std::vector<std::string> rejections;
  auto take = [&](int32_t timeout) {
    HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, timeout), 0) << channel->LastError();
    ASSERT_NE(event.type, HostEventType::kWorkerExited) << DescribeWorkerExit(event.exit);
    if (event.type == HostEventType::kState) return;
    ASSERT_EQ(event.type, HostEventType::kFrameRejected) << "slot " << event.frame.slot;
    EXPECT_EQ(event.rejection, limit.rejection);
    rejections.push_back(DescribeRejection(event));
    ASSERT_EQ(channel->Release(event.frame), 0) << channel->LastError();
  };
  while (channel->framesInWorker() > 0) take(kPatience);
  ASSERT_EQ(rejections.size(), static_cast<size_t>(kInFlight - 1));
  // Its refusal was read before the others: its frame comes back at once, without the worker.
  ASSERT_EQ(channel->Submit(&heldBack), 0) << channel->LastError();
  take(0);
  ASSERT_EQ(rejections.size(), static_cast<size_t>(kInFlight));
  EXPECT_EQ(rejections.back(), limit.firstRejection);

  // The worker goes on, and leaves as asked.
  ASSERT_EQ(channel->EndWork(), 0);
  for (;;) {
    HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    if (event.type != HostEventType::kWorkerExited) continue;
    EXPECT_EQ(DescribeWorkerExit(event.exit), "exit status 0");
    break;
  }
  if (limit.logLine != nullptr) {
    const std::string log = test_support::ReadWholeFile(root_ + "/blur.log");
    EXPECT_THAT(log, ::testing::HasSubstr(limit.logLine));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("too large")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LimitedWorker,
    ::testing::Values(
        // Room for the worker itself, not for one slot of 8192 x 8192 (100 MiB).
        SlotLimit{"SmallestWorkerOutOfAddressSpace", EXCHANGE_TEST_WORKER,
                  "EXCHANGE_LIMITED_ADDRESS_MIB", "64", kMaxFrameDimension,
                  FrameRejection::kSlotMapFailed,
                  "the worker could not map frame slot 0 (Cannot allocate memory)", nullptr},
        // Its event and its socket, and no descriptor for a slot's memory.
        SlotLimit{"SmallestWorkerOutOfDescriptors", EXCHANGE_TEST_WORKER,
                  "EXCHANGE_LIMITED_SPARE_DESCRIPTORS", "2", kSide, FrameRejection::kSlotMemoryLost,
                  "the memory of frame slot 0 did not reach the worker (the worker has no free "
                  "descriptor)",
                  nullptr},
        // Its log, its event and its socket.
        SlotLimit{"RealWorkerOutOfDescriptors", BLUR_WORKER, "EXCHANGE_LIMITED_SPARE_DESCRIPTORS",
                  "3", kSide, FrameRejection::kSlotMemoryLost,
                  "the memory of frame slot 0 did not reach the worker (the worker has no free "
                  "descriptor)",
                  "dropped slot 0: the descriptor of its memory was lost"}),
    [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace exchange
