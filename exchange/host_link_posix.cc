// The host's end of a channel on POSIX systems: a listening SOCK_SEQPACKET socket in the
// private directory, a worker started with posix_spawn and watched through a pidfd, and
// sealed memfd slots.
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
#include <unistd.h>

#include <cstring>
#include <vector>

#include "exchange/channel_log.h"
#include "exchange/exchange_log.h"
#include "exchange/host_link.h"
#include "text/printable_text.h"

// Drives one channel through poll on up to three descriptors: the listener, a single connection
// and the pidfd of the worker. WaitForCandidate turns the listener's next acceptable peer into the
// connection and returns once its first message waits; from then on WaitForMessage, Receive and
// Send work on that same connection. Reap records how the worker ended and closes the pidfd, so
// later waits stop looking at the process. Slot memory starts in MakeSlotMemory, loses its
// descriptor in Send and its mapping in FreeSlotMemory.
extern char** environ;

namespace exchange {
namespace {

// Turns an absolute deadline into a timeout for poll. With a deadline of 5000, a call at 4800
// gives 200 and a call at 5100 gives 0, so poll only looks; a negative deadline gives -1, which
// blocks without end.
int RemainingMilliseconds(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - NowMilliseconds();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct HostLink::State {
  std::string shownName;  // the channel's name as log lines show it
  std::string socketPath;
  bool socketFileOwned = false;
  Descriptor listener;
  Descriptor connection;  // a candidate until the channel is joined
  uint32_t candidateUser = 0;
  int32_t candidateProcess = 0;
  bool candidateSuspect = false;  // of this user, but not the started worker
  Descriptor workerExited;        // pidfd of the started worker
  // Keeps its value after the worker is reaped, when the system may give the number to another
  // process; check `reaped` before sending it a signal.
  int32_t workerPid = -1;
  bool reaped = false;
  WorkerExit exit;

  // Lets the candidate go; a refused one is logged.
  void DropCandidate(bool refused) {
    if (refused) {
      Log(kLogWarning, "refused a peer on channel \"%s\": user %u, process %d", shownName.c_str(),
          candidateUser, candidateProcess);
    }
    connection.Reset();
    candidateSuspect = false;
  }

  // Clearing the flag makes a second call harmless: by then another host may have bound the same
  // path, and its file must stay.
  void RemoveSocketFile() {
    if (socketFileOwned) unlink(socketPath.c_str());
    socketFileOwned = false;
  }
};

HostLink::HostLink() : state_(std::make_unique<State>()) {}

HostLink::~HostLink() { StopListening(); }

int HostLink::Listen(const std::string& name, std::string* error) {
  State& s = *state_;
  s.shownName = text::PrintableText(name);
  std::string note;
  if (ChannelSocketPath(name.data(), name.size(), &s.socketPath, error, &note) != 0) return -1;
  if (!note.empty()) Log(kLogWarning, "%s", note.c_str());

  const std::string shownPath = text::PrintableText(s.socketPath);
  const std::string directory = s.socketPath.substr(0, s.socketPath.rfind('/'));
  // Under the directory's lock, sockets that killed hosts left go, and this one is listening
  // before anybody else can look for stale ones.
  DirectoryLock lock(directory);
  if (int removed = RemoveStaleChannelSockets(lock, directory)) {
    Log(kLogInfo, "removed %d stale channel socket%s", removed, removed == 1 ? "" : "s");
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, s.socketPath.c_str(), s.socketPath.size() + 1);
  s.listener.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.listener.valid()) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&address);
  if (bind(s.listener.get(), where, sizeof(address)) != 0) {
    if (errno != EADDRINUSE) {
      *error = "cannot make channel socket " + shownPath + ": " + std::strerror(errno);
      return -1;
    }
    // A socket file left by a host that died is taken over; a live channel is not.
    struct stat status;
    Descriptor probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool stale = lstat(s.socketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                 connect(probe.get(), where, sizeof(address)) != 0 && errno == ECONNREFUSED;
    if (!stale) {
      *error = "channel \"" + s.shownName + "\" is in use";
      return -1;
    }
    unlink(s.socketPath.c_str());
    if (bind(s.listener.get(), where, sizeof(address)) != 0) {
      *error = "cannot make channel socket " + shownPath + ": " + std::strerror(errno);
      return -1;
    }
  }
  s.socketFileOwned = true;
  if (listen(s.listener.get(), 4) != 0) {
    *error = std::string("cannot listen on the channel: ") + std::strerror(errno);
    s.RemoveSocketFile();
    return -1;
  }
  return 0;
}

bool HostLink::listening() const { return state_->listener.valid(); }

void HostLink::StopListening() {
  // The socket file goes while its listener still lives, so that it never looks stale to a
  // sweep while it is there.
  state_->RemoveSocketFile();
  state_->listener.Reset();
}

int HostLink::StartWorker(const std::string& workerPath, const std::string& logDirectory,
                          const std::string& name, std::string* error) {
  State& s = *state_;
  // The worker runs without a log in a folder that is not there, and cannot say so.
  struct stat folder;
  const bool found = stat(logDirectory.c_str(), &folder) == 0;
  if (!found || !S_ISDIR(folder.st_mode)) {
    *error = "cannot use the log directory " + text::PrintableText(logDirectory) + ": " +
             (found ? "not a directory" : std::strerror(errno));
    return -1;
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
                                  const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  int result =
      posix_spawn(&pid, workerPath.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    *error =
        "cannot start the worker " + text::PrintableText(workerPath) + ": " + std::strerror(result);
    return -1;
  }
  s.workerPid = pid;
  s.workerExited.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!s.workerExited.valid()) {
    int failure = errno;
    kill(pid, SIGKILL);
    Reap(true);
    *error = std::string("cannot watch the worker: ") + std::strerror(failure);
    return -1;
  }
  return 0;
}

int32_t HostLink::workerProcessId() const { return state_->workerPid; }
bool HostLink::watchingWorker() const { return state_->workerExited.valid(); }
bool HostLink::reaped() const { return state_->reaped; }
const WorkerExit& HostLink::exit() const { return state_->exit; }

// Does nothing without a worker or after it has been reaped, so callers may repeat it. With `wait`
// false, waitpid gives 0 for a worker that still runs, and the state stays as it was.
void HostLink::Reap(bool wait) {
  State& s = *state_;
  if (s.workerPid < 0 || s.reaped) return;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(s.workerPid, &status, wait ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != s.workerPid) return;
  s.reaped = true;
  s.exit.known = true;
  // A worker that returns 3 gives exited true, exitCode 3, signal 0; one killed with SIGKILL gives
  // exited false, exitCode -1, signal 9.
  s.exit.exited = WIFEXITED(status);
  s.exit.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  s.exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // The pidfd of an ended process stays readable, so leaving it open would make the waits report
  // kWorkerExited again and again.
  s.workerExited.Reset();
}

void HostLink::EndWorker(int milliseconds) {
  State& s = *state_;
  if (s.workerPid < 0 || s.reaped) return;
  pollfd watched{s.workerExited.get(), POLLIN, 0};
  // Fixed once, before the loop, so that interrupting signals do not lengthen the grace period.
  int64_t deadline = NowMilliseconds() + milliseconds;
  while (poll(&watched, 1, RemainingMilliseconds(deadline)) < 0 && errno == EINTR) {
  }
  Reap(false);
  if (!s.reaped) {
    // The process has not been waited for, so its id cannot have passed to another process yet.
    kill(s.workerPid, SIGKILL);
    Reap(true);
  }
}

namespace {

// A connection whose peer closed it without sending anything: a host looking whether the
// socket is stale, never a worker.
bool LeftWithoutAWord(int connection, short events) {
  char byte;
  return (events & POLLHUP) != 0 && recv(connection, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

LinkReady HostLink::WaitForCandidate(int64_t deadline, std::string* error) {
  State& s = *state_;
  for (;;) {
    // A peer of this user that is not the started worker is refused once it speaks, or let
    // go unlogged if it leaves first, as other hosts' stale-socket checks do, or when another
    // peer is waiting: such a peer never holds up the worker.
    pollfd watched[3];
    nfds_t count = 0;
    int connectionAt = -1, listenerAt = -1, workerAt = -1;
    if (s.connection.valid()) {
      connectionAt = static_cast<int>(count);
      watched[count++] = {s.connection.get(), POLLIN, 0};
    }
    if (!s.connection.valid() || s.candidateSuspect) {
      listenerAt = static_cast<int>(count);
      watched[count++] = {s.listener.get(), POLLIN, 0};
    }
    if (s.workerExited.valid()) {
      workerAt = static_cast<int>(count);
      watched[count++] = {s.workerExited.get(), POLLIN, 0};
    }
    int ready = poll(watched, count, RemainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) return LinkReady::kInterrupted;
    if (ready < 0) {
      *error = std::strerror(errno);
      return LinkReady::kFailed;
    }
    if (ready == 0) return LinkReady::kTimeout;
    const short connectionEvents = connectionAt >= 0 ? watched[connectionAt].revents : 0;
    if (workerAt >= 0 && watched[workerAt].revents != 0 &&
        (connectionEvents == 0 || s.candidateSuspect)) {
      if (s.candidateSuspect) s.DropCandidate(false);
      return LinkReady::kWorkerExited;
    }
    if (connectionEvents != 0) {
      if (LeftWithoutAWord(s.connection.get(), connectionEvents)) {
        s.DropCandidate(false);
        continue;
      }
      if (!s.candidateSuspect) return LinkReady::kMessage;
      s.DropCandidate(true);
      continue;
    }
    if (listenerAt < 0 || watched[listenerAt].revents == 0) continue;
    // A peer that has said nothing yet may be a check still closing: it goes unlogged.
    if (s.candidateSuspect) s.DropCandidate(false);
    s.connection.Reset(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.connection.valid()) continue;
    s.candidateUser = 0;
    s.candidateProcess = 0;
    if (!PeerCredentials(s.connection.get(), &s.candidateUser, &s.candidateProcess) ||
        s.candidateUser != geteuid()) {
      s.DropCandidate(true);
      continue;
    }
    s.candidateSuspect = s.workerPid >= 0 && s.candidateProcess != s.workerPid;
  }
}

LinkReady HostLink::WaitForMessage(int64_t deadline, std::string* error) {
  State& s = *state_;
  pollfd watched[2];
  nfds_t count = 0;
  if (s.connection.valid()) watched[count++] = {s.connection.get(), POLLIN, 0};
  if (s.workerExited.valid()) watched[count++] = {s.workerExited.get(), POLLIN, 0};
  int ready = poll(watched, count, RemainingMilliseconds(deadline));
  if (ready < 0 && errno == EINTR) return LinkReady::kInterrupted;
  if (ready < 0) {
    *error = std::strerror(errno);
    return LinkReady::kFailed;
  }
  if (ready == 0) return LinkReady::kTimeout;
  // A hangup sets revents too, so a closed connection also comes back as kMessage and it is
  // Receive that meets the end.
  if (s.connection.valid() && watched[0].revents != 0) return LinkReady::kMessage;
  // The pidfd is added last, so it is at index 1 beside a connection and at index 0 without one.
  if (s.workerExited.valid() && watched[count - 1].revents != 0) return LinkReady::kWorkerExited;
  return LinkReady::kTimeout;
}

LinkMessage HostLink::Receive(void* data, size_t capacity) {
  return ReceiveLinkMessage(state_->connection.get(), data, capacity);
}

int HostLink::Send(const void* data, size_t size, HostSlotMemory* memory, std::string* error) {
  // The worker's copy of a slot's descriptor is all that is needed once it has been sent.
  Descriptor descriptor(memory != nullptr ? static_cast<int>(memory->handle) : -1);
  // Ownership has moved to the local descriptor, whether or not sending succeeds. The -1 keeps
  // FreeSlotMemory from closing a number that may by then belong to another file.
  if (memory != nullptr) memory->handle = -1;
  if (SendDatagram(state_->connection.get(), data, size, descriptor.get()) == 0) return 0;
  *error = std::strerror(errno);
  return -1;
}

bool HostLink::connected() const { return state_->connection.valid(); }
void HostLink::Disconnect() {
  state_->connection.Reset();
  state_->candidateSuspect = false;
}

int HostLink::MakeSlotMemory(uint64_t bytes, HostSlotMemory* memory, std::string* error) {
  Descriptor file(memfd_create("blur-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid()) {
    *error = std::string("cannot make frame memory: ") + std::strerror(errno);
    return -1;
  }
  // The size has to be set before the seals, since F_SEAL_GROW would refuse to extend the empty
  // file.
  if (ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) {
    *error = std::string("cannot size frame memory: ") + std::strerror(errno);
    return -1;
  }
  // The worker maps the slot at this size; sealing it keeps the mapping backed.
  if (fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = std::string("cannot seal frame memory: ") + std::strerror(errno);
    return -1;
  }
  // The mapping does not depend on the descriptor staying open, which is why Send can give that up
  // while the host goes on using `address`.
  void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
  if (address == MAP_FAILED) {
    *error = std::string("cannot map frame memory: ") + std::strerror(errno);
    return -1;
  }
  // Filled in only after every step has worked, so a failure leaves the caller's record untouched.
  memory->address = static_cast<uint8_t*>(address);
  memory->bytes = bytes;
  memory->handle = file.Release();
  return 0;
}

// Fits a slot before or after it was sent, and an empty record, because each part is tested by
// itself. Only the host's view goes; a worker that has the slot mapped keeps its own.
void HostLink::FreeSlotMemory(HostSlotMemory* memory) {
  if (memory->address != nullptr) munmap(memory->address, memory->bytes);
  if (memory->handle >= 0) close(static_cast<int>(memory->handle));
  *memory = HostSlotMemory();
}

}  // namespace exchange
