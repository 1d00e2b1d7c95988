#include "exchange/host_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "exchange/channel_protocol.h"
#include "exchange/channel_socket.h"
#include "exchange/exchange_log.h"
#include "text/printable_text.h"

extern char** environ;

namespace exchange {
namespace {

// How long the destructor lets a worker leave on its own before it kills it.
constexpr int kWorkerLeaveMilliseconds = 2000;

int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int RemainingMilliseconds(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - NowMilliseconds();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class SlotState { kUnused, kFree, kWriting, kInWorker, kReturned };

struct HostSlot {
  SlotState state = SlotState::kUnused;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t bytes = 0;
  uint8_t* address = nullptr;
  uint32_t generation = 0;
  uint32_t sequence = 0;
};

void FillFrame(const HostSlot& slot, int32_t number, FrameSlot* frame) {
  frame->slot = number;
  frame->width = slot.width;
  frame->height = slot.height;
  frame->sequence = slot.sequence;
  frame->buffer = reinterpret_cast<PreparedBuffer*>(slot.address);
  frame->y = slot.address + kPreparedBufferPixelOffset;
  frame->u = frame->y + static_cast<size_t>(slot.width) * slot.height;
  frame->v = frame->u + static_cast<size_t>(ChromaWidth(slot.width)) * ChromaHeight(slot.height);
}

}  // namespace

struct HostChannel::State {
  std::string name;
  Options options;
  std::string socketPath;
  bool socketFileOwned = false;
  Descriptor listener;
  Descriptor connection;
  Descriptor workerExited;  // pidfd of the started worker
  int32_t workerPid = -1;
  bool reaped = false;
  WorkerExit exit;
  bool joined = false;
  bool ended = false;
  bool gone = false;
  bool haveResolution = false;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t generation = 0;
  uint32_t sequence = 0;
  int32_t inWorker = 0;
  HostSlot slots[kMaxSlots];
  std::string error;

  int Fail(const std::string& text) {
    error = text;
    return -1;
  }
  bool Usable() {
    if (gone) return Fail("the worker has gone") == 0;
    if (!joined) return Fail("no worker has joined the channel") == 0;
    if (ended) return Fail("the work has ended") == 0;
    return true;
  }
  int Send(const void* data, size_t size, int descriptor = -1) {
    if (!connection.valid()) return Fail("the worker closed the channel");
    if (SendDatagram(connection.get(), data, size, descriptor) != 0) {
      return Fail(std::string("cannot send to the worker: ") + std::strerror(errno));
    }
    return 0;
  }
  void RemoveSocketFile() {
    if (socketFileOwned) unlink(socketPath.c_str());
    socketFileOwned = false;
  }
  void DropSlot(uint32_t number) {
    HostSlot& slot = slots[number];
    if (connection.valid() && !ended) {
      SlotMessage remove{kMessageRemoveSlot, number, 0};
      Send(&remove, sizeof(remove));
    }
    munmap(slot.address, slot.bytes);
    slot = HostSlot();
  }
  int MakeSlot(uint32_t number);
  void Reap(int options);
};

int HostChannel::State::MakeSlot(uint32_t number) {
  uint64_t bytes = SlotBytes(width, height);
  Descriptor memory(memfd_create("blur-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory.valid())
    return Fail(std::string("cannot make frame memory: ") + std::strerror(errno));
  if (ftruncate(memory.get(), static_cast<off_t>(bytes)) != 0) {
    return Fail(std::string("cannot size frame memory: ") + std::strerror(errno));
  }
  // The worker maps the slot at this size; sealing it keeps the mapping backed.
  if (fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return Fail(std::string("cannot seal frame memory: ") + std::strerror(errno));
  }
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  if (address == MAP_FAILED) {
    return Fail(std::string("cannot map frame memory: ") + std::strerror(errno));
  }
  SlotMessage add{kMessageAddSlot, number, bytes};
  if (Send(&add, sizeof(add), memory.get()) != 0) {
    munmap(address, bytes);
    return -1;
  }
  HostSlot& slot = slots[number];
  slot.state = SlotState::kFree;
  slot.width = width;
  slot.height = height;
  slot.bytes = bytes;
  slot.address = static_cast<uint8_t*>(address);
  slot.generation = generation;
  return 0;
}

void HostChannel::State::Reap(int options) {
  if (workerPid < 0 || reaped) return;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(workerPid, &status, options);
  } while (result < 0 && errno == EINTR);
  if (result != workerPid) return;
  reaped = true;
  exit.known = true;
  exit.exited = WIFEXITED(status);
  exit.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  workerExited.Reset();
}

std::string DescribeWorkerExit(const WorkerExit& exit) {
  if (!exit.known) return "unknown";
  if (exit.exited) return "exit status " + std::to_string(exit.exitCode);
  return "killed by signal " + std::to_string(exit.signal);
}

HostChannel::HostChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<HostChannel> HostChannel::Create(const std::string& name, const Options& options,
                                                 std::string* error) {
  if (name.empty() || name.size() >= kChannelNameFieldSize ||
      name.find('\0') != std::string::npos) {
    *error = "a channel name has 1 to 207 bytes and no zero byte";
    return nullptr;
  }
  if (options.slotsPerResolution < 1 || options.slotsPerResolution > int32_t{kMaxSlots} / 2) {
    *error = "slots per resolution must be 1 to " + std::to_string(kMaxSlots / 2);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->name = name;
  state->options = options;
  if (ChannelSocketPath(name.data(), name.size(), &state->socketPath, error) != 0) return nullptr;

  const std::string shownPath = text::PrintableText(state->socketPath);
  const std::string directory = state->socketPath.substr(0, state->socketPath.rfind('/'));
  // Under the directory's lock, sockets that killed hosts left go, and this one is listening
  // before anybody else can look for stale ones.
  DirectoryLock lock(directory);
  if (int removed = RemoveStaleChannelSockets(lock, directory)) {
    Log(kLogInfo, "removed %d stale channel socket%s", removed, removed == 1 ? "" : "s");
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, state->socketPath.c_str(), state->socketPath.size() + 1);
  state->listener.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state->listener.valid()) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return nullptr;
  }
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&address);
  if (bind(state->listener.get(), where, sizeof(address)) != 0) {
    if (errno != EADDRINUSE) {
      *error = "cannot make channel socket " + shownPath + ": " + std::strerror(errno);
      return nullptr;
    }
    // A socket file left by a host that died is taken over; a live channel is not.
    struct stat status;
    Descriptor probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool stale = lstat(state->socketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                 connect(probe.get(), where, sizeof(address)) != 0 && errno == ECONNREFUSED;
    if (!stale) {
      *error = "channel \"" + text::PrintableText(name) + "\" is in use";
      return nullptr;
    }
    unlink(state->socketPath.c_str());
    if (bind(state->listener.get(), where, sizeof(address)) != 0) {
      *error = "cannot make channel socket " + shownPath + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  state->socketFileOwned = true;
  if (listen(state->listener.get(), 4) != 0) {
    *error = std::string("cannot listen on the channel: ") + std::strerror(errno);
    state->RemoveSocketFile();
    return nullptr;
  }
  return std::unique_ptr<HostChannel>(new HostChannel(std::move(state)));
}

HostChannel::~HostChannel() {
  State& s = *state_;
  if (s.connection.valid() && s.joined && !s.ended) EndWork();
  s.connection.Reset();
  if (s.workerPid >= 0 && !s.reaped) {
    pollfd watched{s.workerExited.get(), POLLIN, 0};
    int64_t deadline = NowMilliseconds() + kWorkerLeaveMilliseconds;
    while (poll(&watched, 1, RemainingMilliseconds(deadline)) < 0 && errno == EINTR) {
    }
    s.Reap(WNOHANG);
    if (!s.reaped) {
      kill(s.workerPid, SIGKILL);
      s.Reap(0);
    }
  }
  for (HostSlot& slot : s.slots) {
    if (slot.address != nullptr) munmap(slot.address, slot.bytes);
  }
  s.RemoveSocketFile();
}

const std::string& HostChannel::name() const { return state_->name; }
int32_t HostChannel::workerProcessId() const { return state_->workerPid; }
int32_t HostChannel::framesInWorker() const { return state_->inWorker; }
bool HostChannel::workerGone() const { return state_->gone; }
const WorkerExit& HostChannel::workerExit() const { return state_->exit; }
const std::string& HostChannel::LastError() const { return state_->error; }

int HostChannel::StartWorker(const std::string& workerPath, const std::string& logDirectory) {
  State& s = *state_;
  if (s.workerPid >= 0) return s.Fail("a worker was started already");
  if (logDirectory.empty() || logDirectory.find('\0') != std::string::npos) {
    return s.Fail("the log directory must be a non-empty text");
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The worker takes every argument but the last as its log directory.
  std::vector<char*> arguments = {const_cast<char*>(logDirectory.c_str()),
                                  const_cast<char*>(s.name.c_str()), nullptr};
  pid_t pid = -1;
  int result =
      posix_spawn(&pid, workerPath.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    return s.Fail("cannot start the worker " + text::PrintableText(workerPath) + ": " +
                  std::strerror(result));
  }
  s.workerPid = pid;
  s.workerExited.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!s.workerExited.valid()) {
    int failure = errno;
    kill(pid, SIGKILL);
    s.Reap(0);
    return s.Fail(std::string("cannot watch the worker: ") + std::strerror(failure));
  }
  return 0;
}

int HostChannel::WaitForWorker(int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (s.joined) return 0;
  if (!s.listener.valid()) return s.Fail("the channel no longer listens");
  const int64_t deadline = NowMilliseconds() + timeoutMilliseconds;
  Descriptor candidate;
  for (;;) {
    pollfd watched[2] = {{candidate.valid() ? candidate.get() : s.listener.get(), POLLIN, 0},
                         {s.workerExited.get(), POLLIN, 0}};
    int ready = poll(watched, s.workerExited.valid() ? 2 : 1, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return s.Fail(std::string("cannot wait for the worker: ") + strerror(errno));
    if (ready == 0) return s.Fail("no worker joined the channel in time");
    if (s.workerExited.valid() && watched[1].revents != 0 &&
        (!candidate.valid() || watched[0].revents == 0)) {
      s.Reap(0);
      s.gone = true;
      return s.Fail("the worker ended (" + DescribeWorkerExit(s.exit) +
                    ") before it joined the channel");
    }
    if (watched[0].revents == 0) continue;
    if (!candidate.valid()) {
      candidate.Reset(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!candidate.valid()) continue;
      uint32_t userId = 0;
      int32_t processId = 0;
      if (!PeerCredentials(candidate.get(), &userId, &processId) || userId != geteuid() ||
          (s.workerPid >= 0 && processId != s.workerPid)) {
        Log(kLogWarning, "refused a peer on channel \"%s\": user %u, process %d",
            text::PrintableText(s.name).c_str(), userId, processId);
        candidate.Reset();
      }
      continue;
    }
    uint8_t data[kMaxMessageBytes];
    ReceivedDatagram datagram = ReceiveDatagram(candidate.get(), data, sizeof(data));
    Descriptor descriptor(datagram.descriptor);
    ParsedMessage message;
    const char* why = "not a greeting";
    bool greeted =
        datagram.size > 0 && !datagram.truncated &&
        ParseWorkerMessage(data, datagram.size, descriptor.valid(), &message, &why) == 0 &&
        message.type == kMessageHello;
    if (greeted && (message.version != kProtocolVersion || message.role != kConnectAsWorker ||
                    message.nameLength != s.name.size() ||
                    std::memcmp(message.name, s.name.data(), s.name.size()) != 0)) {
      greeted = false;
      why = "another version, role or channel name";
    }
    if (!greeted) {
      Log(kLogWarning, "refused a peer on channel \"%s\": %s", text::PrintableText(s.name).c_str(),
          datagram.size > 0 ? why : "it left");
      candidate.Reset();
      continue;
    }
    WelcomeMessage welcome{kMessageWelcome, kProtocolVersion};
    if (SendDatagram(candidate.get(), &welcome, sizeof(welcome), -1) != 0) {
      candidate.Reset();
      continue;
    }
    s.connection = std::move(candidate);
    s.joined = true;
    // Nobody else may join; the socket file is no longer needed. It goes while its listener
    // still lives, so that it never looks stale to a sweep while it is there.
    s.RemoveSocketFile();
    s.listener.Reset();
    return 0;
  }
}

int HostChannel::SetResolution(int32_t width, int32_t height) {
  State& s = *state_;
  if (!s.Usable()) return -1;
  if (!ValidFrameSize(width, height)) {
    return s.Fail("a frame size is 0 to " + std::to_string(kMaxFrameDimension) + " each way");
  }
  ResolutionMessage message{kMessageResolution, width, height};
  if (s.Send(&message, sizeof(message)) != 0) return -1;
  if (!s.haveResolution || width != s.width || height != s.height) {
    s.haveResolution = true;
    s.width = width;
    s.height = height;
    ++s.generation;
    for (uint32_t number = 0; number < kMaxSlots; ++number) {
      if (s.slots[number].state == SlotState::kFree) s.DropSlot(number);
    }
  }
  return 0;
}

int HostChannel::SetFunctionParams(const FunctionParams& params) {
  State& s = *state_;
  if (!s.Usable()) return -1;
  if (params.pathLength > kFunctionPathCapacity) return s.Fail("pathLength above 256");
  FunctionMessage message{};
  message.type = kMessageFunction;
  message.params = params;
  return s.Send(&message, sizeof(message));
}

int HostChannel::AcquireSlot(FrameSlot* frame) {
  State& s = *state_;
  if (!s.Usable()) return -1;
  if (!s.haveResolution) return s.Fail("no resolution was set");
  int32_t current = 0;
  int32_t unused = -1;
  for (uint32_t number = 0; number < kMaxSlots; ++number) {
    HostSlot& slot = s.slots[number];
    if (slot.state == SlotState::kUnused) {
      if (unused < 0) unused = static_cast<int32_t>(number);
      continue;
    }
    if (slot.generation != s.generation) continue;
    if (slot.state == SlotState::kFree) {
      slot.state = SlotState::kWriting;
      FillFrame(slot, static_cast<int32_t>(number), frame);
      return 0;
    }
    ++current;
  }
  if (current >= s.options.slotsPerResolution || unused < 0) return 1;
  if (s.MakeSlot(static_cast<uint32_t>(unused)) != 0) return -1;
  s.slots[unused].state = SlotState::kWriting;
  FillFrame(s.slots[unused], unused, frame);
  return 0;
}

int HostChannel::Submit(FrameSlot* frame) {
  State& s = *state_;
  if (!s.Usable()) return -1;
  if (frame->slot < 0 || frame->slot >= static_cast<int32_t>(kMaxSlots) ||
      s.slots[frame->slot].state != SlotState::kWriting) {
    return s.Fail("submitted a slot that was not acquired");
  }
  HostSlot& slot = s.slots[frame->slot];
  slot.sequence = ++s.sequence;
  PreparedBuffer head{slot.width, slot.height, slot.sequence};
  std::memcpy(slot.address, &head, sizeof(head));
  SlotMessage prepared{kMessageBufferPrepared, static_cast<uint32_t>(frame->slot), 0};
  if (s.Send(&prepared, sizeof(prepared)) != 0) return -1;
  slot.state = SlotState::kInWorker;
  ++s.inWorker;
  frame->sequence = slot.sequence;
  return 0;
}

int HostChannel::Release(const FrameSlot& frame) {
  State& s = *state_;
  if (frame.slot < 0 || frame.slot >= static_cast<int32_t>(kMaxSlots)) {
    return s.Fail("released a slot that does not exist");
  }
  HostSlot& slot = s.slots[frame.slot];
  if (slot.state != SlotState::kWriting && slot.state != SlotState::kReturned) {
    return s.Fail("released a slot that the host does not hold");
  }
  if (slot.generation != s.generation || s.gone) {
    s.DropSlot(static_cast<uint32_t>(frame.slot));
  } else {
    slot.state = SlotState::kFree;
  }
  return 0;
}

int HostChannel::WaitEvent(HostEvent* event, int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (s.gone) return s.Fail("the worker has gone");
  if (!s.joined) return s.Fail("no worker has joined the channel");
  const int64_t deadline = timeoutMilliseconds < 0 ? -1 : NowMilliseconds() + timeoutMilliseconds;
  for (;;) {
    if (!s.connection.valid() && !s.workerExited.valid()) {
      // A worker this channel did not start: its closing the channel is all there is to see.
      s.gone = true;
      *event = HostEvent();
      event->type = HostEventType::kWorkerExited;
      event->exit = s.exit;
      return 0;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (s.connection.valid()) watched[count++] = {s.connection.get(), POLLIN, 0};
    if (s.workerExited.valid()) watched[count++] = {s.workerExited.get(), POLLIN, 0};
    int ready = poll(watched, count, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) return 1;
    if (ready < 0) return s.Fail(std::string("cannot wait for the worker: ") + strerror(errno));
    if (ready == 0) return 1;
    // Messages first: what the worker said before it went still counts.
    if (s.connection.valid() && watched[0].revents != 0) {
      uint8_t data[kMaxMessageBytes];
      ReceivedDatagram datagram = ReceiveDatagram(s.connection.get(), data, sizeof(data));
      Descriptor descriptor(datagram.descriptor);
      if (datagram.size <= 0) {
        s.connection.Reset();
        continue;
      }
      ParsedMessage message;
      const char* why = "too large";
      if (datagram.truncated ||
          ParseWorkerMessage(data, datagram.size, descriptor.valid(), &message, &why) != 0) {
        Log(kLogWarning, "dropped a message from the worker: %s", why);
        continue;
      }
      if (message.type == kMessageState) {
        *event = HostEvent();
        event->type = HostEventType::kState;
        event->state = message.code;
        return 0;
      }
      if (message.type == kMessageBufferProcessed || message.type == kMessageBufferRejected) {
        HostSlot& slot = s.slots[message.slot];
        if (slot.state != SlotState::kInWorker) {
          Log(kLogWarning, "dropped the return of slot %u: the worker did not hold it",
              message.slot);
          continue;
        }
        slot.state = SlotState::kReturned;
        --s.inWorker;
        *event = HostEvent();
        event->type = message.type == kMessageBufferProcessed ? HostEventType::kFrameProcessed
                                                              : HostEventType::kFrameRejected;
        FillFrame(slot, static_cast<int32_t>(message.slot), &event->frame);
        return 0;
      }
      Log(kLogWarning, "dropped a message of type %u from the worker", message.type);
      continue;
    }
    if (s.workerExited.valid() && watched[count - 1].revents != 0) {
      s.Reap(0);
      s.connection.Reset();
      s.gone = true;
      *event = HostEvent();
      event->type = HostEventType::kWorkerExited;
      event->exit = s.exit;
      return 0;
    }
  }
}

int HostChannel::EndWork() {
  State& s = *state_;
  if (!s.Usable()) return -1;
  EndOfWorkMessage message{kMessageEndOfWork};
  int result = s.Send(&message, sizeof(message));
  s.ended = true;
  return result;
}

}  // namespace exchange
