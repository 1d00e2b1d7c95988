// The exchange over POSIX sockets: the private directory and the socket files that channel
// names map to, stale sockets, how a started worker ended, and a host written by hand that
// sends what a correct host never would.
#include "exchange/channel_socket.h"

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
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/exchange_log.h"
#include "exchange/host_channel.h"
#include "exchange/testing/exchange_fixture.h"
#include "exchange/testing/fake_host.h"
#include "exchange/testing/raw_host_cases.h"
#include "testing/files.h"

namespace exchange::testing {
namespace {

using test_support::FolderEntries;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Both sides share one process and one environment, so the directory set for a row applies to the
// worker's attempt and to the host's. The expected words may come from the log or from Create's
// error.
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
    ClearLog();
    setenv(kDirectoryVariable, c.directory.c_str(), 1);
    // The worker tries before any host has made a channel; in the first row host and worker use
    // the same name, so the other order could let it join.
    WorkerSide worker;
    worker.Connect(c.name);
    ASSERT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    std::string error;
    auto channel = HostChannel::Create(std::string(207, '\n'), {}, &error);
    std::vector<std::string> texts = LogLines();
    if (channel == nullptr) texts.push_back(error);
    EXPECT_THAT(texts, ::testing::Contains(HasSubstr(c.says)));
    for (const std::string& text : texts) {
      // The fourth directory alone is over 3000 bytes long, so this holds only if messages shorten
      // the path.
      EXPECT_LT(text.size(), 500u) << text;
      // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
      // negative.
      for (char byte : text) ASSERT_GE(static_cast<unsigned char>(byte), 0x20) << text;
    }
  }
}

TEST_F(ExchangeTest, ChannelNamesNeverChooseWhereFilesGo) {
  std::string everyByte;
  // 37 and 255 share no factor, so the 207 bytes all differ, and the added 1 keeps zero out: i = 7
  // gives 259 % 255 = 4 and so byte 5.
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
    // Looked at before the worker joins, since joining removes the file.
    std::vector<std::string> waiting = FolderEntries(private_);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].rfind("channel-", 0), 0u);
    // Eight characters of prefix and sixteen hash digits, however long the name.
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
  ExpectNamesOutsideTheRuleRefused();
}

TEST_F(ExchangeTest, ALiveChannelIsNotTakenOverButAStaleOneIs) {
  auto first = MakeChannel("shared");
  ASSERT_NE(first, nullptr);
  ExpectANameInUseRefused("shared");

  // A socket file nobody listens on, as a killed host leaves it.
  std::string path, error;
  ASSERT_EQ(ChannelSocketPath("stale", 5, &path, &error), 0);
  // The returned descriptor is a temporary and closes when the statement ends, while the bound
  // file stays on disk: that is all a stale socket is.
  ASSERT_TRUE(BoundSocket(path).valid());
  EXPECT_NE(MakeChannel("stale"), nullptr);
}

// A socket bound at `path` with nobody listening, as a killed host leaves it.
void MakeStaleSocket(const std::string& path) { ASSERT_TRUE(BoundSocket(path).valid()); }

// Asks the function that hosts use, so the answer depends on the directory variable at the time of
// the call. A failure is recorded without ending the test.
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
  // The link's name fits and its target refuses connections, so what spares both is that the sweep
  // examines the link itself.
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // A real stale socket that its name alone keeps out of the sweep.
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
  // Exactly killed-a and killed-b; the live socket, the link and the other entries are not
  // counted.
  EXPECT_THAT(LogLines(), ::testing::Contains("3: exchange: removed 2 stale channel sockets"));

  // The live channel still works.
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("live"), 0);
  EXPECT_EQ(live->WaitForWorker(kPatience), 0) << live->LastError();
}

TEST_F(ExchangeTest, AHostLookingForStaleSocketsIsNoRefusedPeer) {
  // Each channel made looks at the live sockets of those before it.
  std::vector<std::unique_ptr<HostChannel>> channels;
  // Making the second and third channels connects to the first one's socket each time, so before
  // the worker comes its host has had two peers that left without a word.
  for (int i = 0; i < 3; ++i) {
    channels.push_back(MakeChannel("looked-at-" + std::to_string(i)));
    ASSERT_NE(channels.back(), nullptr);
  }
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("looked-at-0"), 0);
  ASSERT_EQ(channels[0]->WaitForWorker(kPatience), 0) << channels[0]->LastError();
  EXPECT_THAT(LogLines(), ::testing::Not(::testing::Contains(HasSubstr("refused a peer"))));
}

TEST_F(ExchangeTest, ASocketBeingMadeUnderTheDirectoryLockIsNotTakenForStale) {
  auto first = MakeChannel("first");  // makes the private directory
  ASSERT_NE(first, nullptr);
  // Another host between its bind and its listen holds the lock.
  const std::string half = SocketPathOf("half-made");
  Descriptor bound;
  {
    // Two openings of one directory have separate flocks even in a single process, so this object
    // can stand for another host.
    DirectoryLock other(private_);
    ASSERT_TRUE(other.locked());
    // Bound but not listening, the socket refuses connections exactly as a stale one does; the
    // lock is what tells a sweep to keep off.
    bound = BoundSocket(half);
    ASSERT_TRUE(bound.valid());
    DirectoryLock waiting(private_);
    EXPECT_FALSE(waiting.locked()) << "given up after a bounded wait";
    EXPECT_NE(MakeChannel("second"), nullptr) << "made without the lock, and without a sweep";
    struct stat status;
    EXPECT_EQ(lstat(half.c_str(), &status), 0);
    // listen comes before the lock is released at the end of the block, so a later sweep finds a
    // listener.
    ASSERT_EQ(listen(bound.get(), 1), 0);
  }
  // Its host goes on: a worker reaches it.
  WorkerSide worker;
  ASSERT_EQ(worker.Connect("half-made"), 0);
  pollfd waiting{bound.get(), POLLIN, 0};
  // poll bounds the wait; accept alone would block for good if no worker came.
  ASSERT_EQ(poll(&waiting, 1, kPatience), 1);
  Descriptor joined(accept(bound.get(), nullptr, nullptr));
  EXPECT_TRUE(joined.valid());
}

TEST_F(ExchangeTest, AHostKilledBeforeTheWorkerJoinedLeavesNoSocketForGood) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // SIGKILL lets no destructor run, so the host has to be a process of its own that can be killed
  // with its channel open.
  pid_t host = fork();
  if (host == 0) {
    std::string error;
    auto channel = HostChannel::Create("killed-host", {}, &error);
    char one = channel != nullptr ? 1 : 0;
    // The byte tells the parent that the channel exists, or with 0 that Create failed, so the kill
    // cannot come too early. _exit keeps the child out of the parent's test clean-up.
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
  // Once the child is reaped its listening socket is closed, so the sweep by the next channel
  // meets a refused connection.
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
         // The target is a private directory that would pass by itself, so the link is the one
         // thing wrong.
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
    // The worker checks the same directory on its own and must end with the same complaint. The
    // log is not cleared between rows, but each row expects different words.
    worker.Connect("x");
    EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
    EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr(c.error)));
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
    // /bin/false exits with 1 without ever joining, so the wait must end because the process did.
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
    // Signal 0 sends nothing and just asks whether the process exists. A child that ended but was
    // not waited for still exists, so ESRCH shows that it was reaped as well as ended.
    EXPECT_EQ(kill(worker, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

// A host written by hand, to send what a correct host never would.
class RawHost {
 public:
  // Listens at once, so a worker may connect before Accept is called and waits in the queue until
  // then.
  explicit RawHost(const std::string& name) {
    std::string path, error;
    EXPECT_EQ(ChannelSocketPath(name.data(), name.size(), &path, &error), 0) << error;
    listener_ = BoundSocket(path);
    EXPECT_TRUE(listener_.valid()) << path;
    EXPECT_EQ(listen(listener_.get(), 1), 0);
  }
  // Blocks until a worker has connected. The hello is read before the welcome goes out, and
  // whatever a test sends afterwards follows the welcome.
  void Accept() {
    connection_.Reset(accept(listener_.get(), nullptr, nullptr));
    uint8_t data[kMaxMessageBytes];
    ReceivedDatagram hello = ReceiveDatagram(connection_.get(), data, sizeof(data));
    EXPECT_EQ(hello.size, static_cast<int64_t>(sizeof(HelloMessage)));
    WelcomeMessage welcome{kMessageWelcome, kProtocolVersion};
    Send(welcome);
  }
  // Takes bytes of any size so that malformed datagrams can go out; the caller keeps the
  // descriptor it passes.
  void SendBytes(const void* data, size_t size, int descriptor = -1) {
    EXPECT_EQ(SendDatagram(connection_.get(), data, size, descriptor), 0);
  }
  template <typename Record>
  void Send(const Record& record, int descriptor = -1) {
    SendBytes(&record, sizeof(record), descriptor);
  }
  int64_t Receive(void* data, size_t capacity) {
    return ReceiveDatagram(connection_.get(), data, capacity).size;
  }
  int connection() const { return connection_.get(); }

 private:
  Descriptor listener_;
  Descriptor connection_;
};

TEST_F(ExchangeTest, AHostThatNeverAnswersIsGivenUpAfterFiveSeconds) {
  ExpectASilentHostGivenUpAfterFiveSeconds<RawHost>();
}

TEST_F(ExchangeTest, AHostOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to listen as another user";
  FakeHost other("other", true, true);
  WorkerSide worker;
  // Connect itself succeeds: the refusal comes afterwards and reaches the observer as an exit.
  ASSERT_EQ(worker.Connect("other"), 0);
  EXPECT_THAT(worker.observer.WaitFor(1), ElementsAre("exit"));
  EXPECT_THAT(LogLines(), ::testing::Contains(HasSubstr("its host runs as user 65534")));
}

TEST_F(ExchangeTest, NothingThatFollowsTheEndOfWorkIsActedOn) {
  RawHost host("ending");
  WorkerSide worker;
  ASSERT_NO_FATAL_FAILURE(JoinWorkerAtEightByEight(&host, &worker, "ending"));

  Descriptor memory(memfd_create("late", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(memory.get(), static_cast<off_t>(SlotBytes(8, 8))), 0);
  // The memory must be such as the worker would take, or the messages could be ignored for the
  // wrong reason. Adding a seal works only because of MFD_ALLOW_SEALING above.
  ASSERT_EQ(fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  PreparedBuffer head{8, 8, 1};
  ASSERT_EQ(pwrite(memory.get(), &head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
  SendAfterTheEndOfWork(&host, memory.get());
  // Closing the channel after them: once that is seen, every message before it was read.
  shutdown(host.connection(), SHUT_RDWR);
  ExpectNothingActedOnAfterTheEndOfWork(&worker);
}

TEST_F(ExchangeTest, BadMessagesAreLoggedAndDropped) {
  RawHost host("raw");
  WorkerSide worker;
  ASSERT_NO_FATAL_FAILURE(JoinWorker(&host, &worker, "raw"));

  // Large enough for the 4096 bytes announced, so the missing seal is what is wrong with it; the
  // next one is sealed but holds only 16.
  Descriptor unsealed(memfd_create("unsealed", MFD_CLOEXEC));
  ASSERT_EQ(ftruncate(unsealed.get(), 4096), 0);
  Descriptor small(memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(ftruncate(small.get(), 16), 0);
  ASSERT_EQ(fcntl(small.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  std::vector<uint8_t> huge(kMaxMessageBytes + 100, 0);
  // On a little-endian machine this makes the type end of work, so a worker going by the type
  // alone would stop here instead of dropping a datagram that is too large.
  huge[0] = kMessageEndOfWork;

  SendWhatNoHostSends(&host, 4096);
  host.Send(SlotMessage{kMessageAddSlot, 3, 4096}, unsealed.get());
  host.Send(SlotMessage{kMessageAddSlot, 3, 4096}, small.get());
  // A resolution message may not bring a descriptor, whatever size it names.
  host.Send(ResolutionMessage{kMessageResolution, 2, 2}, small.get());
  host.SendBytes(huge.data(), huge.size());
  const std::vector<std::string> warnings = WarningsOnceAGoodMessageIsRead(&host, &worker);
  // An exact count catches a message dropped in silence as well as one warned about twice.
  EXPECT_EQ(warnings.size(), 13u) << ::testing::PrintToString(warnings);
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("not sealed")));
  EXPECT_THAT(warnings, ::testing::Contains(HasSubstr("smaller than 4096 bytes")));

  // A prepared buffer with a real, sealed slot still works after all that.
  Descriptor memory(memfd_create("good", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // 6x4 takes 24 luma and 2 * 3 * 2 = 12 chroma bytes after the head.
  ASSERT_EQ(ftruncate(memory.get(), static_cast<off_t>(SlotBytes(6, 4))), 0);
  ASSERT_EQ(fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  PreparedBuffer head{6, 4, 77};
  ASSERT_EQ(pwrite(memory.get(), &head, sizeof(head), 0), static_cast<ssize_t>(sizeof(head)));
  ASSERT_NO_FATAL_FAILURE(ExpectARealSlotStillWorks(&host, &worker, memory.get()));
  // The host heard of the two slots the worker could not take, in order, before the frame.
  for (int refusal = 0; refusal < 2; ++refusal) {
    ParsedMessage message;
    // Both refusals name slot 3, for the unsealed memory and then the small one, and carry the
    // size the host announced, not the 16 bytes that the second really had.
    ASSERT_NO_FATAL_FAILURE(ReceiveRefusalOfSlot3(&host, &message));
    EXPECT_EQ(message.reason, kRefusalMemoryUnfit);
    EXPECT_EQ(message.bytes, 4096u);
  }
  ExpectSlot5Processed(&host, &worker);

  // A number the worker could not take is free again for memory that it can.
  host.Send(SlotMessage{kMessageAddSlot, 3, SlotBytes(6, 4)}, memory.get());
  // The 6x4 head written earlier goes with the memory, so no new one is written for slot 3.
  host.Send(SlotMessage{kMessageBufferPrepared, 3, 0});
  // The list still holds the earlier events, so the second prepared is the one for slot 3.
  EXPECT_THAT(worker.observer.WaitFor(3), ElementsAre("resolution 6x4", "prepared", "prepared"));
  PreparedBufferRef ref{};
  ASSERT_EQ(worker.module->RetrievePreparedBuffer(&ref), 0);
  EXPECT_EQ(ref.slot, 3u);
}

}  // namespace
}  // namespace exchange::testing
