// The worker side of the exchange: SharedBufferExchangeApi over a channel socket. One reader
// thread joins the channel and turns the host's messages into the observer's notifications;
// the worker's own thread takes and hands back frames and reports states.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "exchange/channel_protocol.h"
#include "exchange/channel_socket.h"
#include "exchange/exchange_log.h"
#include "exchange/frame_layout.h"
#include "text/printable_text.h"
#include "external/shared_buffer_exchange.h"

namespace exchange {
namespace {

// How long the worker tries to join its channel before it gives up.
constexpr int64_t kJoinTimeoutMilliseconds = 5000;
constexpr int kJoinRetryMilliseconds = 20;

int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class SlotState { kEmpty, kIdle, kQueued, kInWorker };

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// A slot as the worker maps it. The host can write its memory at any moment, also while the
// worker holds the frame; so the worker's view of the first page, where the head lies, is a
// private page: filled from the host's page when the frame is handed over and checked there,
// copied back when it is handed back. The head the worker and the effects library act on is
// then the one that was checked. The pixels after the first page are the host's memory itself.
struct WorkerSlot {
  SlotState state = SlotState::kEmpty;
  uint8_t* address = nullptr;  // the worker's view: private first page, then shared pages
  uint64_t bytes = 0;
  uint8_t* hostPage = nullptr;  // the host's first page, mapped on its own
  size_t pageBytes = 0;         // bytes of the first page that belong to the slot
};

// Maps `bytes` of `memory` as WorkerSlot describes; false with errno set.
bool MapSlot(int memory, uint64_t bytes, WorkerSlot* slot) {
  const size_t page = PageSize();
  const size_t pageBytes = bytes < page ? static_cast<size_t>(bytes) : page;
  void* view = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (view == MAP_FAILED) return false;
  auto* address = static_cast<uint8_t*>(view);
  bool mapped = mmap(address, pageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
  if (mapped && bytes > page) {
    mapped = mmap(address + page, bytes - page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                  memory, static_cast<off_t>(page)) != MAP_FAILED;
  }
  void* hostPage = MAP_FAILED;
  if (mapped) hostPage = mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  if (hostPage == MAP_FAILED) {
    int failure = errno;
    munmap(view, bytes);
    errno = failure;
    return false;
  }
  slot->address = address;
  slot->bytes = bytes;
  slot->hostPage = static_cast<uint8_t*>(hostPage);
  slot->pageBytes = pageBytes;
  return true;
}

void UnmapSlot(WorkerSlot* slot) {
  if (slot->address != nullptr) munmap(slot->address, slot->bytes);
  if (slot->hostPage != nullptr) munmap(slot->hostPage, slot->pageBytes);
  *slot = WorkerSlot();
}

class WorkerExchange final : public SharedBufferExchangeApi {
 public:
  WorkerExchange() = default;
  ~WorkerExchange() override;

  bool Initialise() {
    stop_.Reset(eventfd(0, EFD_CLOEXEC));
    return stop_.valid();
  }

  int Connect(const char* name, int32_t role, SharedBufferObserver* observer) override;
  int ReturnProcessedBuffer(PreparedBufferRef* ref) override;
  int RetrievePreparedBuffer(PreparedBufferRef* ref) override;
  int NotifyState(int32_t code) override;
  int GetResolution(int32_t* width, int32_t* height) override;
  int GetFunctionParams(FunctionParams* params) override;

 private:
  void ReaderMain();
  bool Join();
  // 1: the socket is readable; 0: timeout; -1: the module is being destroyed.
  int WaitReadable(int timeoutMilliseconds);
  void ReadLoop();
  void Dispatch(const ParsedMessage& message, Descriptor descriptor);
  void AddSlot(const ParsedMessage& message, Descriptor descriptor);
  void NotifyExit(int32_t reason);
  int Send(const void* data, size_t size);

  SharedBufferObserver* observer_ = nullptr;
  char name_[kChannelNameFieldSize] = {};
  size_t nameLength_ = 0;
  std::string printableName_;  // the name as log lines show it
  int32_t role_ = 0;
  const char* argumentError_ = nullptr;

  Descriptor stop_;
  Descriptor socket_;  // written by the reader before `connected_` is set
  std::thread reader_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> exitNotified_{false};
  bool workEnded_ = false;  // the reader's alone: the host ended the work
  bool ignoredAfterEnd_ = false;
  std::mutex sendMutex_;

  std::mutex mutex_;  // guards everything below
  WorkerSlot slots_[kMaxSlots];
  uint32_t queue_[kMaxSlots] = {};
  uint32_t queueHead_ = 0;
  uint32_t queueCount_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  FunctionParams params_ = {};
};

WorkerExchange::~WorkerExchange() {
  destroying_.store(true);
  if (stop_.valid()) {
    uint64_t one = 1;
    ssize_t written = write(stop_.get(), &one, sizeof(one));
    (void)written;
  }
  if (reader_.joinable()) reader_.join();
  for (WorkerSlot& slot : slots_) UnmapSlot(&slot);
}

int WorkerExchange::Connect(const char* name, int32_t role, SharedBufferObserver* observer) {
  if (observer == nullptr || reader_.joinable()) return -1;
  observer_ = observer;
  role_ = role;
  if (name != nullptr) {
    // The name ends at the first zero byte or after 207 bytes, whichever comes first.
    nameLength_ = strnlen(name, kChannelNameFieldSize - 1);
    std::memcpy(name_, name, nameLength_);
  }
  printableName_ = text::PrintableText(name_, nameLength_);
  if (role != kConnectAsWorker) {
    argumentError_ = "unknown role";
  } else if (nameLength_ == 0) {
    argumentError_ = "empty channel name";
  }
  // The reader thread runs in every case: it is the one that ends the work when the channel
  // cannot be joined.
  try {
    reader_ = std::thread(&WorkerExchange::ReaderMain, this);
  } catch (const std::system_error&) {
    Log(kLogError, "cannot start the channel reader");
    return -1;
  }
  return argumentError_ == nullptr ? 0 : -1;
}

void WorkerExchange::ReaderMain() {
  if (!Join()) {
    NotifyExit(ExitChannelNotJoined);
    return;
  }
  connected_.store(true, std::memory_order_release);
  ReadLoop();
  connected_.store(false);
  NotifyExit(ExitWorkEnded);
}

void WorkerExchange::NotifyExit(int32_t reason) {
  if (destroying_.load()) return;
  if (!exitNotified_.exchange(true)) observer_->OnProcessNormalExit(reason);
}

int WorkerExchange::WaitReadable(int timeoutMilliseconds) {
  pollfd watched[2] = {{stop_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
  nfds_t count = socket_.valid() ? 2 : 1;
  for (;;) {
    int ready = poll(watched, count, timeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (watched[0].revents != 0) return -1;
    return ready == 0 ? 0 : 1;
  }
}

bool WorkerExchange::Join() {
  if (argumentError_ != nullptr) {
    Log(kLogError, "cannot join a channel: %s", argumentError_);
    return false;
  }
  std::string path, error;
  if (ChannelSocketPath(name_, nameLength_, &path, &error) != 0) {
    Log(kLogError, "cannot join channel \"%s\": %s", printableName_.c_str(), error.c_str());
    return false;
  }
  const int64_t deadline = NowMilliseconds() + kJoinTimeoutMilliseconds;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    socket_.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_.valid()) {
      Log(kLogError, "cannot make a socket: %s", std::strerror(errno));
      return false;
    }
    if (connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      break;
    }
    int failure = errno;
    if (failure == ENOENT) {
      Log(kLogError, "channel \"%s\" does not exist (no socket %s)", printableName_.c_str(),
          text::PrintableText(path).c_str());
      return false;
    }
    if (failure == ECONNREFUSED) {
      Log(kLogError, "channel \"%s\" has no host listening at %s", printableName_.c_str(),
          text::PrintableText(path).c_str());
      return false;
    }
    if (failure != EAGAIN && failure != EINTR) {
      Log(kLogError, "cannot reach channel \"%s\": %s", printableName_.c_str(),
          std::strerror(failure));
      return false;
    }
    // The host's queue of joining workers is full; try again until the deadline.
    socket_.Reset();
    if (NowMilliseconds() >= deadline) {
      Log(kLogError, "channel \"%s\" not reached within 5 s", printableName_.c_str());
      return false;
    }
    if (WaitReadable(kJoinRetryMilliseconds) < 0) return false;
  }
  int flags = fcntl(socket_.get(), F_GETFL);
  fcntl(socket_.get(), F_SETFL, flags & ~O_NONBLOCK);

  uint32_t userId = 0;
  int32_t processId = 0;
  if (!PeerCredentials(socket_.get(), &userId, &processId)) {
    Log(kLogError, "channel \"%s\": cannot read the host's credentials", printableName_.c_str());
    return false;
  }
  if (userId != geteuid()) {
    Log(kLogError, "channel \"%s\" refused: its host runs as user %u", printableName_.c_str(),
        userId);
    return false;
  }

  HelloMessage hello{};
  hello.type = kMessageHello;
  hello.version = kProtocolVersion;
  hello.role = role_;
  std::memcpy(hello.name, name_, nameLength_);
  if (SendDatagram(socket_.get(), &hello, sizeof(hello), -1) != 0) {
    Log(kLogError, "channel \"%s\": cannot greet the host: %s", printableName_.c_str(),
        std::strerror(errno));
    return false;
  }
  for (;;) {
    int64_t left = deadline - NowMilliseconds();
    int ready = left > 0 ? WaitReadable(static_cast<int>(left)) : 0;
    if (ready < 0) return false;
    if (ready == 0) {
      Log(kLogError, "channel \"%s\" not reached within 5 s: the host did not answer",
          printableName_.c_str());
      return false;
    }
    uint8_t data[kMaxMessageBytes];
    ReceivedDatagram datagram = ReceiveDatagram(socket_.get(), data, sizeof(data));
    Descriptor descriptor(datagram.descriptor);
    if (datagram.size <= 0) {
      Log(kLogError, "channel \"%s\": the host refused the worker", printableName_.c_str());
      return false;
    }
    ParsedMessage message;
    const char* why = nullptr;
    if (datagram.truncated ||
        ParseHostMessage(data, datagram.size, descriptor.valid(), &message, &why) != 0 ||
        message.type != kMessageWelcome) {
      Log(kLogWarning, "dropped a message before the welcome: %s",
          why != nullptr ? why : "not a welcome");
      continue;
    }
    if (message.version != kProtocolVersion) {
      Log(kLogError, "channel \"%s\": the host speaks version %u, not %u", printableName_.c_str(),
          message.version, kProtocolVersion);
      return false;
    }
    Log(kLogInfo, "joined channel \"%s\"", printableName_.c_str());
    return true;
  }
}

void WorkerExchange::ReadLoop() {
  for (;;) {
    if (WaitReadable(-1) < 0) return;
    uint8_t data[kMaxMessageBytes];
    ReceivedDatagram datagram = ReceiveDatagram(socket_.get(), data, sizeof(data));
    Descriptor descriptor(datagram.descriptor);
    if (datagram.size == 0) {
      Log(kLogInfo, "the host closed the channel");
      return;
    }
    if (datagram.size < 0) {
      Log(kLogInfo, "the channel broke: %s", std::strerror(errno));
      return;
    }
    if (datagram.truncated || datagram.extraDescriptors) {
      Log(kLogWarning, "dropped a message: %s",
          datagram.truncated ? "too large" : "more than one descriptor");
      continue;
    }
    ParsedMessage message;
    const char* why = nullptr;
    if (ParseHostMessage(data, datagram.size, descriptor.valid(), &message, &why) != 0) {
      uint32_t type = 0;
      if (datagram.size >= 4) std::memcpy(&type, data, sizeof(type));
      Log(kLogWarning, "dropped a message (type %u, %lld bytes): %s", type,
          static_cast<long long>(datagram.size), why);
      continue;
    }
    Dispatch(message, std::move(descriptor));
  }
}

void WorkerExchange::AddSlot(const ParsedMessage& message, Descriptor descriptor) {
  struct stat status;
  if (fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < message.bytes) {
    Log(kLogWarning, "dropped slot %u: its memory is smaller than %llu bytes", message.slot,
        static_cast<unsigned long long>(message.bytes));
    return;
  }
  // Memory that the host could still shrink would fault under the worker's feet.
  int seals = fcntl(descriptor.get(), F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    Log(kLogWarning, "dropped slot %u: its memory is not sealed against shrinking", message.slot);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  WorkerSlot& slot = slots_[message.slot];
  if (slot.state != SlotState::kEmpty) {
    Log(kLogWarning, "dropped slot %u: the slot exists already", message.slot);
    return;
  }
  if (!MapSlot(descriptor.get(), message.bytes, &slot)) {
    Log(kLogWarning, "dropped slot %u: cannot map it: %s", message.slot, std::strerror(errno));
    return;
  }
  slot.state = SlotState::kIdle;
}

void WorkerExchange::Dispatch(const ParsedMessage& message, Descriptor descriptor) {
  if (workEnded_) {
    // The worker is closing: nothing that follows the end of the work is acted on. Said once.
    if (!ignoredAfterEnd_) {
      Log(kLogWarning, "ignored a message of type %u after the end of work, and any later one",
          message.type);
      ignoredAfterEnd_ = true;
    }
    return;
  }
  switch (message.type) {
    case kMessageAddSlot:
      AddSlot(message, std::move(descriptor));
      return;
    case kMessageRemoveSlot: {
      std::lock_guard<std::mutex> lock(mutex_);
      WorkerSlot& slot = slots_[message.slot];
      if (slot.state != SlotState::kIdle) {
        Log(kLogWarning, "dropped the removal of slot %u: it is not idle", message.slot);
        return;
      }
      UnmapSlot(&slot);
      return;
    }
    case kMessageBufferPrepared: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        WorkerSlot& slot = slots_[message.slot];
        if (slot.state != SlotState::kIdle) {
          Log(kLogWarning, "dropped prepared buffer %u: the slot is %s", message.slot,
              slot.state == SlotState::kEmpty ? "empty" : "busy");
          return;
        }
        slot.state = SlotState::kQueued;
        queue_[(queueHead_ + queueCount_) % kMaxSlots] = message.slot;
        ++queueCount_;
      }
      observer_->OnBufferPrepared(static_cast<int32_t>(message.slot));
      return;
    }
    case kMessageResolution: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        width_ = message.width;
        height_ = message.height;
      }
      observer_->OnResolutionChanged(message.width, message.height);
      return;
    }
    case kMessageFunction: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        params_ = message.params;
      }
      observer_->OnFunctionChanged();
      return;
    }
    case kMessageEndOfWork:
      workEnded_ = true;
      Log(kLogInfo, "the host ended the work");
      NotifyExit(ExitWorkEnded);
      return;
    default:
      Log(kLogWarning, "dropped a message of type %u after the welcome", message.type);
      return;
  }
}

int WorkerExchange::Send(const void* data, size_t size) {
  if (!connected_.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendDatagram(socket_.get(), data, size, -1);
}

int WorkerExchange::RetrievePreparedBuffer(PreparedBufferRef* ref) {
  if (ref == nullptr) return -1;
  uint32_t number;
  bool fits;
  int32_t width, height;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queueCount_ == 0) return -1;
    number = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % kMaxSlots;
    --queueCount_;
    WorkerSlot& slot = slots_[number];
    // From here on the worker's first page holds what is judged; the host's writes to its own
    // page no longer reach it.
    std::memcpy(slot.address, slot.hostPage, slot.pageBytes);
    PreparedBuffer head;
    std::memcpy(&head, slot.address, sizeof(head));
    width = head.width;
    height = head.height;
    fits = ValidFrameSize(width, height) && SlotBytes(width, height) <= slot.bytes;
    if (fits) {
      slot.state = SlotState::kInWorker;
      ref->buffer = reinterpret_cast<PreparedBuffer*>(slot.address);
      ref->slot = number;
    } else {
      slot.state = SlotState::kIdle;
    }
  }
  if (!fits) {
    Log(kLogWarning, "refused buffer %u: a frame of %d x %d does not fit its slot", number, width,
        height);
    SlotMessage rejected{kMessageBufferRejected, number, 0};
    Send(&rejected, sizeof(rejected));
    return -1;
  }
  return 0;
}

int WorkerExchange::ReturnProcessedBuffer(PreparedBufferRef* ref) {
  if (ref == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ref->slot >= kMaxSlots || slots_[ref->slot].state != SlotState::kInWorker ||
        reinterpret_cast<uint8_t*>(ref->buffer) != slots_[ref->slot].address) {
      Log(kLogWarning, "refused to hand back a buffer that the worker does not hold");
      return -1;
    }
    WorkerSlot& slot = slots_[ref->slot];
    // The processed pixels of the first page go back to the host with the head it was given.
    std::memcpy(slot.hostPage, slot.address, slot.pageBytes);
    slot.state = SlotState::kIdle;
  }
  SlotMessage processed{kMessageBufferProcessed, ref->slot, 0};
  return Send(&processed, sizeof(processed));
}

int WorkerExchange::NotifyState(int32_t code) {
  StateMessage state{kMessageState, code};
  return Send(&state, sizeof(state));
}

int WorkerExchange::GetResolution(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  *width = width_;
  *height = height_;
  return 0;
}

int WorkerExchange::GetFunctionParams(FunctionParams* params) {
  if (params == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  *params = params_;
  return 0;
}

}  // namespace
}  // namespace exchange

int SharedBufferExchangeApi::CreateModule(SharedBufferExchangeApi*& module) {
  auto* created = new (std::nothrow) exchange::WorkerExchange();
  if (created == nullptr || !created->Initialise()) {
    delete created;
    exchange::Log(exchange::kLogError, "cannot create the exchange module");
    return -1;
  }
  module = created;
  return 0;
}

int SharedBufferExchangeApi::DestroyModule(SharedBufferExchangeApi*& module) {
  if (module == nullptr) return -1;
  delete module;
  module = nullptr;
  return 0;
}
