// The worker's end of a channel on POSIX systems: a SOCK_SEQPACKET socket in the private
// directory, memfd slots that come beside kAddSlot, and an eventfd that ends every wait.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "exchange/channel_log.h"
#include "exchange/exchange_log.h"
#include "exchange/worker_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// How often a worker whose host's queue of joining workers is full tries again.
constexpr int kJoinRetryMilliseconds = 20;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// `stop` is made once by Initialise; `socket` stays invalid until Reach connects it, and Wait goes
// by that validity to decide what it watches.
struct WorkerLink::State {
  Descriptor stop;
  Descriptor socket;
};

WorkerLink::WorkerLink() : state_(std::make_unique<State>()) {}
WorkerLink::~WorkerLink() = default;

bool WorkerLink::Initialise() {
  // The counter starts at zero and nothing here reads it back, so one write by Stop leaves it
  // readable for good. That is what makes every later Wait end too, not just the one in progress.
  state_->stop.Reset(eventfd(0, EFD_CLOEXEC));
  return state_->stop.valid();
}

void WorkerLink::Stop() {
  // CreateModule deletes a module whose Initialise failed, and the destructor still comes through
  // here, so a missing eventfd has to be tolerated.
  if (!state_->stop.valid()) return;
  uint64_t one = 1;
  ssize_t written = write(state_->stop.get(), &one, sizeof(one));
  (void)written;
}

int WorkerLink::Wait(int timeoutMilliseconds) {
  State& s = *state_;
  pollfd watched[2] = {{s.stop.get(), POLLIN, 0}, {s.socket.get(), POLLIN, 0}};
  // Before the channel is reached only `stop` is watched, which lets Reach use Wait as a pause
  // that Stop can cut short.
  nfds_t count = s.socket.valid() ? 2 : 1;
  for (;;) {
    int ready = poll(watched, count, timeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    // Checked before the socket, so a stop wins even when a message is waiting as well.
    if (watched[0].revents != 0) return -1;
    // A hang-up or error on the socket also counts as 1; the caller learns of it from what Receive
    // returns.
    return ready == 0 ? 0 : 1;
  }
}

bool WorkerLink::Reach(const char* name, size_t length, const std::string& shownName,
                       int64_t deadline) {
  State& s = *state_;
  const char* shown = shownName.c_str();
  std::vector<std::string> places;
  std::string error;
  if (ChannelSocketPlaces(name, length, &places, &error) != 0) {
    Log(kLogError, "cannot join channel \"%s\": %s", shown, error.c_str());
    return false;
  }
  // Each round tries every place in order. A failed connect resets the socket, so a valid socket
  // after the inner loop means that one place answered.
  for (;;) {
    bool full = false;
    const std::string* refused = nullptr;
    for (const std::string& path : places) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      // Non-blocking, so that a full queue makes connect fail with EAGAIN at once instead of
      // holding the thread beyond the deadline and out of Stop's reach.
      s.socket.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!s.socket.valid()) {
        Log(kLogError, "cannot make a socket: %s", std::strerror(errno));
        return false;
      }
      if (connect(s.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
          0) {
        break;
      }
      int failure = errno;
      s.socket.Reset();
      if (failure == ECONNREFUSED) {
        // Only the first refusing place is kept for the log. The pointer stays good because
        // `places` is not changed after it is filled.
        if (refused == nullptr) refused = &path;
      } else if (failure == EAGAIN || failure == EINTR) {
        full = true;  // the host's queue of joining workers is full
      } else if (failure != ENOENT) {
        Log(kLogError, "cannot reach channel \"%s\": %s", shown, std::strerror(failure));
        return false;
      }
    }
    if (s.socket.valid()) break;
    // One full queue outweighs refusals elsewhere: a host is listening there, so the round is
    // repeated instead of given up.
    if (!full && refused != nullptr) {
      Log(kLogError, "channel \"%s\" has no host listening at %s", shown,
          text::PrintableText(*refused).c_str());
      return false;
    }
    if (!full) {
      Log(kLogError, "channel \"%s\" does not exist (no socket %s)", shown,
          text::PrintableText(places.front()).c_str());
      return false;
    }
    // Try again until the deadline.
    if (NowMilliseconds() >= deadline) {
      Log(kLogError, "channel \"%s\" not reached within 5 s", shown);
      return false;
    }
    if (Wait(kJoinRetryMilliseconds) < 0) return false;
  }
  // Non-blocking mode was needed for connect alone; from here on the socket blocks again.
  int flags = fcntl(s.socket.get(), F_GETFL);
  fcntl(s.socket.get(), F_SETFL, flags & ~O_NONBLOCK);

  uint32_t userId = 0;
  int32_t processId = 0;
  if (!PeerCredentials(s.socket.get(), &userId, &processId)) {
    Log(kLogError, "channel \"%s\": cannot read the host's credentials", shown);
    return false;
  }
  // Join sends its hello only after this returns true, so a host of another user is never greeted.
  if (userId != geteuid()) {
    Log(kLogError, "channel \"%s\" refused: its host runs as user %u", shown, userId);
    return false;
  }
  return true;
}

LinkMessage WorkerLink::Receive(void* data, size_t capacity) {
  return ReceiveLinkMessage(state_->socket.get(), data, capacity);
}

int WorkerLink::Send(const void* data, size_t size, std::string* error) {
  if (SendDatagram(state_->socket.get(), data, size, -1) == 0) return 0;
  *error = std::strerror(errno);
  return -1;
}

bool WorkerLink::TakeSlotMemory(SlotMemory* memory, uint32_t slot, uint64_t bytes,
                                SlotRefusal* refusal) {
  // Set ahead of the checks, so that both early returns carry this reason; success clears it
  // again.
  refusal->reason = kRefusalMemoryUnfit;
  refusal->systemError = 0;
  struct stat status;
  if (fstat(memory->get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < bytes) {
    Log(kLogWarning, "dropped slot %u: its memory is smaller than %llu bytes", slot,
        static_cast<unsigned long long>(bytes));
    return false;
  }
  // Memory that the host could still shrink would fault under the worker's feet.
  int seals = fcntl(memory->get(), F_GET_SEALS);
  // F_GET_SEALS fails on a file that does not support seals, and that counts as unsealed.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    Log(kLogWarning, "dropped slot %u: its memory is not sealed against shrinking", slot);
    return false;
  }
  *refusal = SlotRefusal();
  return true;
}

// The worker's own start is the slot's first page (or all of a smaller slot), a private page
// in front of the shared pages that follow it.
bool WorkerLink::MapSlot(const SlotMemory& memory, uint64_t bytes, SlotView* view,
                         std::string* error, int32_t* systemError) {
  // With pages of 4096 bytes, a slot of 10000 gets a private page for bytes 0 to 4095 and a shared
  // mapping of the remaining 5904 from file offset 4096. A slot of 3000 has `pageBytes` 3000 and
  // no shared part.
  const size_t page = PageSize();
  const size_t pageBytes = bytes < page ? static_cast<size_t>(bytes) : page;
  // Reserving the whole range first keeps the two parts adjacent: the MAP_FIXED calls below then
  // replace only pages of this reservation, not some other mapping of the process.
  void* reserved =
      mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) {
    *systemError = errno;
    *error = std::strerror(*systemError);
    return false;
  }
  auto* address = static_cast<uint8_t*>(reserved);
  bool mapped = mmap(address, pageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
  if (mapped && bytes > page) {
    mapped = mmap(address + page, bytes - page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                  memory.get(), static_cast<off_t>(page)) != MAP_FAILED;
  }
  // Starts as failed, so that a failure in any of the three mappings ends in the one clean-up
  // below.
  void* hostPage = MAP_FAILED;
  if (mapped) {
    // The file's first page, mapped apart from the view. RetrievePreparedBuffer copies from it
    // into the private page and ReturnProcessedBuffer copies back.
    hostPage = mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
  }
  if (hostPage == MAP_FAILED) {
    *systemError = errno;
    *error = std::strerror(*systemError);
    // Unmaps whatever parts were already placed in the range, and comes after errno has been
    // saved, since munmap may change it.
    munmap(reserved, bytes);
    return false;
  }
  view->address = address;
  view->bytes = bytes;
  view->hostHead = static_cast<uint8_t*>(hostPage);
  view->headBytes = pageBytes;
  return true;
}

void WorkerLink::UnmapSlot(SlotView* view) {
  // One call removes the private page and the shared pages together, as they fill one range. The
  // null checks let an empty view pass, which the destructor of WorkerExchange relies on when it
  // unmaps all its slots.
  if (view->address != nullptr) munmap(view->address, view->bytes);
  if (view->hostHead != nullptr) munmap(view->hostHead, view->headBytes);
  *view = SlotView();
}

}  // namespace exchange
