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
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "exchange/channel_protocol.h"
#include "exchange/channel_socket.h"
#include "exchange/exchange_log.h"
#include "exchange/testing/fake_host.h"

// Runs workers as separate processes against channels made by the test and judges them by their
// events, exit codes and logs. The racing test keeps a few frames in the worker while a Racer
// thread changes their width and height; a buffer is given to the Racer after Submit and taken
// back before its result is read or its slot released. The joining tests start the worker
// directly, wait for its end and read blur.log in the fixture's folder. The fixture sets the
// environment before a worker starts, because the worker inherits it.
extern char** environ;
#endif

namespace exchange::testing {
namespace {

constexpr int kPatience = 20000;  // milliseconds; only a bound against hanging
// The size of every submitted frame, and so the only size a worker may act on.
constexpr int32_t kSide = 64;
// Several frames at once, so that the racer has heads to rewrite while the test waits for an
// event.
constexpr int32_t kInFlight = 3;

struct WorkerCase {
  const char* name;
  const char* path;
  bool stamps;  // writes the size it acted on into the first pixel bytes
  int frames;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the case's name
// instead of its raw bytes.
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
    // Main holds this mutex for a whole batch of writes, so getting it means that no write is
    // under way.
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.erase(buffer);
  }
  uint64_t writes() const { return writes_.load(); }

 private:
  void Main() {
    bool big = false;
    while (!stop_.load()) {
      // Held for 64 rounds and released between batches, which is when Add and Remove get their
      // turn.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int round = 0; round < 64; ++round) {
        // The first round of a batch writes the big size and the 64th the small one, so the racer
        // leaves each head at 64x64 when it lets go of the mutex.
        big = !big;
        const int32_t side = big ? kMaxFrameDimension : kSide;
        for (PreparedBuffer* buffer : targets_) {
          // Atomic because another process may read the field meanwhile. Width and height are two
          // separate stores, so a reader can also meet a mixed pair such as 8192x64.
          __atomic_store_n(&buffer->width, side, __ATOMIC_RELAXED);
          __atomic_store_n(&buffer->height, side, __ATOMIC_RELAXED);
          // Counts buffers, not rounds: with three frames in the worker a batch adds 192.
          writes_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }
  std::mutex mutex_;
  std::set<PreparedBuffer*> targets_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> writes_{0};
  // Declared last, so that the mutex, the set and the flags exist before Main starts using them.
  std::thread thread_;
};

// Channels of the test's own (a private directory, or on Windows a scope of their own), which
// the workers it starts use too, and a folder for their logs.
class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The process id keeps two runs of the test at the same time out of each other's channels.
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
    // On Windows an empty value removes the variable.
    ASSERT_EQ(_putenv_s("EXCHANGE_TEST_WORKER_STAMP", ""), 0);
#else
    unsetenv("EXCHANGE_TEST_WORKER_STAMP");
#endif
    ASSERT_TRUE(folder_.Remove());
  }
  test_support::TemporaryFolder folder_;
  // Must stay below `folder_`, from which it is initialised.
  const std::string root_ = folder_.path();
};

// Ends the work and waits through what the worker still sends for its exit, which is a clean one.
void EndTheWorkAndExpectACleanExit(HostChannel* channel) {
  ASSERT_EQ(channel->EndWork(), 0);
  for (;;) {
    HostEvent event;
    ASSERT_EQ(channel->WaitEvent(&event, kPatience), 0) << channel->LastError();
    if (event.type != HostEventType::kWorkerExited) continue;
    EXPECT_EQ(DescribeWorkerExit(event.exit), "exit status 0");
    return;
  }
}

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

  ASSERT_NO_FATAL_FAILURE(EndTheWorkAndExpectACleanExit(channel.get()));
}

// Only the first worker stamps its frames, so only there is the size checked; the real one has to
// survive, process at least one frame and end with 0.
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
  // The first word is the folder, not the program, which CreateProcessW gets separately. The
  // quotes keep a folder with spaces in one piece.
  ASSERT_TRUE(WideFromUtf8("\"" + root_ + "\" unjoinable", &line));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  // `line.data()` and not `c_str()`, because CreateProcessW may write into the command line.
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
// `make` sets up what the worker finds at the channel and may return null for nothing; `reason` is
// the text that must then appear in the worker's log.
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
  // Held until the test ends, so what the worker is to run into is still there when it tries to
  // join.
  std::unique_ptr<FakeHost> host = failure.make("unjoinable");

  // As on Windows, the folder stands in the place of the program's name. The casts only suit the
  // signature of posix_spawn, which does not change the strings.
  std::vector<char*> arguments = {const_cast<char*>(root_.c_str()), const_cast<char*>("unjoinable"),
                                  nullptr};
  pid_t worker = -1;
  // Passing `environ` hands on the private directory set in SetUp; without it the worker would
  // look for the channel elsewhere.
  ASSERT_EQ(posix_spawn(&worker, BLUR_WORKER, nullptr, nullptr, arguments.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  // The exit status means something only after a normal exit; a worker killed by a signal fails
  // here.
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

std::mutex warningsMutex;
std::vector<std::string> warnings;

void KeepWarnings(int32_t level, const char* text, int32_t length) {
  std::lock_guard<std::mutex> lock(warningsMutex);
  if (level <= kLogWarning) warnings.emplace_back(text, length);
}

Descriptor ConnectedTo(const std::string& name) {
  std::string path, error;
  EXPECT_EQ(ChannelSocketPath(name.data(), name.size(), &path, &error), 0) << error;
  Descriptor peer(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return peer;
}

TEST_F(WorkerProcessTest, HostsMadeAtOnceRefuseNoneOfEachOthersLooksButRefuseRealStrangers) {
  {
    std::lock_guard<std::mutex> lock(warningsMutex);
    warnings.clear();
  }
  SharedBufferExchangeApi::SetLogCallback(KeepWarnings);
  // Each channel made looks whether the live sockets of those before it are stale.
  std::vector<std::unique_ptr<HostChannel> > channels;
  for (int i = 0; i < 8; ++i) {
    std::string error;
    channels.push_back(HostChannel::Create("host-" + std::to_string(i), {}, &error));
    ASSERT_NE(channels.back(), nullptr) << error;
  }
  // On the last one, before its worker: a process of this user that stays silent, let go
  // unlogged once somebody else waits, and one that speaks, refused. Neither holds the worker
  // up.
  std::string error;
  channels.push_back(HostChannel::Create("spoken-to", {}, &error));
  ASSERT_NE(channels.back(), nullptr) << error;
  Descriptor silent = ConnectedTo("spoken-to");
  Descriptor speaker = ConnectedTo("spoken-to");
  const char word[4] = {1, 2, 3, 4};
  ASSERT_EQ(send(speaker.get(), word, sizeof(word), 0), static_cast<ssize_t>(sizeof(word)));

  for (auto& channel : channels) {
    ASSERT_EQ(channel->StartWorker(EXCHANGE_TEST_WORKER, root_), 0) << channel->LastError();
  }
  for (auto& channel : channels) {
    ASSERT_EQ(channel->WaitForWorker(kPatience), 0) << channel->name() << channel->LastError();
  }
  SharedBufferExchangeApi::SetLogCallback(nullptr);
  const std::string stranger = "exchange: refused a peer on channel \"spoken-to\": user " +
                               std::to_string(geteuid()) + ", process " + std::to_string(getpid());
  std::lock_guard<std::mutex> lock(warningsMutex);
  EXPECT_THAT(warnings, ::testing::ElementsAre(::testing::HasSubstr(stranger)));
}

// A host and the smallest worker meet on channel `name` and a frame goes there and back; the
// reason why not, or empty.
std::string HostAndWorkerMeet(const std::string& name) {
  std::string error;
  auto channel = HostChannel::Create(name, {}, &error);
  if (channel == nullptr) return "cannot make the channel: " + error;
  if (channel->StartWorker(EXCHANGE_TEST_WORKER, "/tmp") != 0 ||
      channel->WaitForWorker(kPatience) != 0) {
    return "no worker joined: " + channel->LastError();
  }
  if (channel->ApplyResolution(kSide, kSide, kPatience) != StateResolutionApplied) {
    return "the resolution was not applied: " + channel->LastError();
  }
  FrameSlot frame;
  if (channel->AcquireSlot(&frame) != 0 || channel->Submit(&frame) != 0) {
    return "cannot send a frame: " + channel->LastError();
  }
  for (bool processed = false; !processed;) {
    HostEvent event;
    if (channel->WaitEvent(&event, kPatience) != 0) return "no frame came back";
    if (event.type == HostEventType::kWorkerExited) return "the worker ended";
    processed = event.type == HostEventType::kFrameProcessed;
  }
  return std::string();
}

// Runs `body` in a child process as `user`, whose channels fall back to /tmp; what it says
// went wrong, or empty.
std::string AsUserWithoutRuntimeDirectory(uid_t user, const std::function<std::string()>& body) {
  int report[2];
  if (pipe(report) != 0) return "cannot make a pipe";
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    std::string failure;
    if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
        setresuid(user, user, user) != 0) {
      failure = "cannot become user " + std::to_string(user);
    } else {
      unsetenv(kDirectoryVariable);
      unsetenv("XDG_RUNTIME_DIR");
      failure = body();
    }
    ssize_t written = write(report[1], failure.data(), failure.size());
    _exit(written == static_cast<ssize_t>(failure.size()) && failure.empty() ? 0 : 1);
  }
  close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = read(report[0], buffer, sizeof(buffer))) > 0;) said.append(buffer, got);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (said.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) said = "the child failed";
  return said;
}

// Removes `path` and all under it, links not followed.
void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* entry, const struct stat*, int, FTW*) {
        remove(entry);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

// Another user has taken the name /tmp/blur-exchange-<uid> first, as anybody can.
struct Squat {
  const char* name;
  std::function<void(const std::string& usual, uid_t squatter)> make;
  bool squatterListens;  // in an open directory, at the socket a channel's name maps to
};

void PrintTo(const Squat& squat, std::ostream* out) { *out << squat.name; }

class SquattedTmp : public WorkerProcessTest, public ::testing::WithParamInterface<Squat> {
 protected:
  void SetUp() override {
    WorkerProcessTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    Clean();
  }
  void TearDown() override {
    if (geteuid() == 0) Clean();
    WorkerProcessTest::TearDown();
  }
  // The victim's usual directory and its own beside it, whatever a run left.
  void Clean() {
    for (const std::string& entry : test_support::FolderEntries("/tmp")) {
      const std::string path = "/tmp/" + entry;
      if (path == usual_ || path.rfind(usual_ + "-", 0) == 0) RemoveTree(path);
    }
  }
  // Users of this run alone, whatever else runs as root beside it.
  const uid_t victim_ = 2000000000u + static_cast<uid_t>(getpid());
  const uid_t squatter_ = 12345;
  const std::string usual_ = "/tmp/blur-exchange-" + std::to_string(victim_);
};

TEST_P(SquattedTmp, ChannelsStillWorkAndNothingOfTheOtherUsersIsUsed) {
  const Squat& squat = GetParam();
  if (squat.make) squat.make(usual_, squatter_);
  struct stat before {};
  const bool squatted = lstat(usual_.c_str(), &before) == 0;

  // The squatter listens where the channel's socket would be, and tells whether anybody came.
  const std::string name = "squatted";
  char file[32];
  std::snprintf(file, sizeof(file), "/channel-%016llx",
                static_cast<unsigned long long>(ChannelNameHash(name.data(), name.size())));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t squatter = -1;
  if (squat.squatterListens) {
    squatter = fork();
    if (squatter == 0) {
      Descriptor listener;
      if (setresgid(squatter_, squatter_, squatter_) == 0 &&
          setresuid(squatter_, squatter_, squatter_) == 0) {
        listener = BoundSocket(usual_ + file);
      }
      char one = listener.valid() && listen(listener.get(), 4) == 0 ? 1 : 0;
      if (write(ready[1], &one, 1) != 1) _exit(2);
      char go;
      if (read(done[0], &go, 1) != 1) _exit(2);
      pollfd waiting{listener.get(), POLLIN, 0};
      _exit(poll(&waiting, 1, 0) == 1 ? 1 : 0);
    }
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    ASSERT_EQ(one, 1) << "the squatter cannot listen";
  }

  // The victim's host and worker, and a host killed before its worker joined: its socket goes
  // when the next channel is made.
  const std::string failure = AsUserWithoutRuntimeDirectory(victim_, [&] {
    std::string said = HostAndWorkerMeet(name);
    if (!said.empty()) return said;
    std::string stale, error;
    if (ChannelSocketPath("killed", 6, &stale, &error) != 0) return error;
    if (!BoundSocket(stale).valid()) return "cannot make a stale socket " + stale;
    said = HostAndWorkerMeet("after the killed one");
    struct stat left;
    if (said.empty() && lstat(stale.c_str(), &left) == 0) said = "the stale socket stayed";
    return said;
  });
  EXPECT_EQ(failure, "");

  if (squatter > 0) {
    char go = 1;
    ASSERT_EQ(write(done[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the squatter was reached";
  }
  for (int end : {ready[0], ready[1], done[0], done[1]}) close(end);
  // One directory of the victim's own beside a squatted name, none otherwise.
  int spares = 0;
  for (const std::string& entry : test_support::FolderEntries("/tmp")) {
    if (("/tmp/" + entry).rfind(usual_ + "-", 0) == 0) ++spares;
  }
  EXPECT_EQ(spares, squatted ? 1 : 0);
  struct stat after {};
  if (squatted) {
    ASSERT_EQ(lstat(usual_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, squatter_);
  } else {
    ASSERT_EQ(lstat(usual_.c_str(), &after), 0);
    EXPECT_TRUE(S_ISDIR(after.st_mode));
    EXPECT_EQ(after.st_uid, victim_);
    EXPECT_EQ(after.st_mode & 0777, 0700u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedTmp,
    ::testing::Values(Squat{"Nothing", nullptr, false},
                      Squat{"APrivateDirectory",
                            [](const std::string& usual, uid_t squatter) {
                              ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
                              ASSERT_EQ(chown(usual.c_str(), squatter, squatter), 0);
                            },
                            false},
                      Squat{"AnOpenDirectoryWithASocket",
                            [](const std::string& usual, uid_t squatter) {
                              ASSERT_EQ(mkdir(usual.c_str(), 0755), 0);
                              ASSERT_EQ(chmod(usual.c_str(), 0755), 0);
                              ASSERT_EQ(chown(usual.c_str(), squatter, squatter), 0);
                            },
                            true},
                      Squat{"ALink",
                            [](const std::string& usual, uid_t squatter) {
                              ASSERT_EQ(symlink("/nonexistent-blur-exchange", usual.c_str()), 0);
                              ASSERT_EQ(lchown(usual.c_str(), squatter, squatter), 0);
                            },
                            false},
                      Squat{"AFile",
                            [](const std::string& usual, uid_t squatter) {
                              ASSERT_TRUE(test_support::WriteWholeFile(usual, "mine"));
                              ASSERT_EQ(chown(usual.c_str(), squatter, squatter), 0);
                            },
                            false}),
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
  ASSERT_NO_FATAL_FAILURE(EndTheWorkAndExpectACleanExit(channel.get()));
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
}  // namespace exchange::testing
