// The worker side of the exchange: SharedBufferExchangeApi over a channel. One reader thread
// joins the channel and turns the host's messages into the observer's notifications; the
// worker's own thread takes and hands back frames and reports states. What depends on the
// system (the channel itself, slot memory) is WorkerLink's.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "exchange/channel_log.h"
#include "exchange/channel_protocol.h"
#include "exchange/exchange_log.h"
#include "exchange/frame_layout.h"
#include "exchange/worker_link.h"
#include "external/shared_buffer_exchange.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// How long the worker tries to join its channel before it gives up.
constexpr int64_t kJoinTimeoutMilliseconds = 5000;

// kRefused: the host's kAddSlot could not be taken, and the host was told; the number is free
// for a new kAddSlot, and frames prepared in it are dropped without another message to the
// host.
enum class SlotState { kEmpty, kRefused, kIdle, kQueued, kInWorker };

struct WorkerSlot {
  SlotState state = SlotState::kEmpty;
  SlotView view;
};

// Resets the state together with the view, so an unmapped slot cannot pass for a usable one. The
// caller holds `mutex_`, or has joined the reader as the destructor has. The destructor passes
// empty slots too.
void UnmapSlot(WorkerSlot* slot) {
  WorkerLink::UnmapSlot(&slot->view);
  *slot = WorkerSlot();
}

class WorkerExchange final : public SharedBufferExchangeApi {
 public:
  WorkerExchange() = default;
  ~WorkerExchange() override;

  bool Initialise() { return link_.Initialise(); }

  int Connect(const char* name, int32_t role, SharedBufferObserver* observer) override;
  int ReturnProcessedBuffer(PreparedBufferRef* ref) override;
  int RetrievePreparedBuffer(PreparedBufferRef* ref) override;
  int NotifyState(int32_t code) override;
  int GetResolution(int32_t* width, int32_t* height) override;
  int GetFunctionParams(FunctionParams* params) override;

  // Ends the reader thread; no notification comes after it.
  void StopReader() {
    destroying_.store(true);
    link_.Stop();
    if (reader_.joinable()) reader_.join();
  }
  // Whether the reader ever joined the channel; final once the reader has ended.
  bool EverJoined() const { return everJoined_.load(); }

 private:
  void ReaderMain();
  bool Join();
  void ReadLoop();
  void Dispatch(const ParsedMessage& message, SlotMemory memory);
  void AddSlot(const ParsedMessage& message, SlotMemory memory);
  // Tells the host that slot `slot` of `bytes` was not taken, and why.
  void RefuseSlot(uint32_t slot, uint64_t bytes, const SlotRefusal& refusal);
  // A message whose descriptor did not arrive: for kAddSlot, the slot is refused.
  void MemoryLost(const void* data, int64_t size);
  void NotifyExit(int32_t reason);
  int Send(const void* data, size_t size);

  // Connect writes the fields from here to `argumentError_` before it starts the reader, which can
  // therefore read them without a lock. The observer has to live until the module is destroyed.
  SharedBufferObserver* observer_ = nullptr;
  char name_[kChannelNameFieldSize] = {};
  size_t nameLength_ = 0;
  std::string printableName_;  // the name as log lines show it
  int32_t role_ = 0;
  const char* argumentError_ = nullptr;

  WorkerLink link_;  // reached by the reader before `connected_` is set
  std::thread reader_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> everJoined_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> exitNotified_{false};
  bool workEnded_ = false;  // the reader's alone: the host ended the work
  bool ignoredAfterEnd_ = false;
  // Apart from `mutex_`, so that a slow send does not hold up the reader's work on the slots.
  std::mutex sendMutex_;

  std::mutex mutex_;  // guards everything below
  WorkerSlot slots_[kMaxSlots];
  // A ring of slot numbers in the order the host prepared them. A slot is queued only from idle
  // and so stands here at most once, which is why kMaxSlots entries are enough.
  uint32_t queue_[kMaxSlots] = {};
  uint32_t queueHead_ = 0;
  uint32_t queueCount_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  FunctionParams params_ = {};
};

WorkerExchange::~WorkerExchange() {
  StopReader();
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
    // Nothing else would end the work.
    NotifyExit(ExitChannelNotJoined);
    return -1;
  }
  return argumentError_ == nullptr ? 0 : -1;
}

void WorkerExchange::ReaderMain() {
  if (!Join()) {
    NotifyExit(ExitChannelNotJoined);
    return;
  }
  everJoined_.store(true);
  connected_.store(true, std::memory_order_release);
  ReadLoop();
  connected_.store(false);
  NotifyExit(ExitWorkEnded);
}

void WorkerExchange::NotifyExit(int32_t reason) {
  if (destroying_.load()) return;
  // An end of work is reported at once from Dispatch, and ReaderMain comes here again when the
  // channel closes. The exchange lets only the first of the two through.
  if (!exitNotified_.exchange(true)) observer_->OnProcessNormalExit(reason);
}

bool WorkerExchange::Join() {
  if (argumentError_ != nullptr) {
    Log(kLogError, "cannot join a channel: %s", argumentError_);
    return false;
  }
  // One deadline covers reaching the channel and waiting for the welcome: if Reach takes 3000 ms,
  // 2000 ms are left for the host's answer.
  const int64_t deadline = NowMilliseconds() + kJoinTimeoutMilliseconds;
  if (!link_.Reach(name_, nameLength_, printableName_, deadline)) return false;

  HelloMessage hello{};
  hello.type = kMessageHello;
  hello.version = kProtocolVersion;
  hello.role = role_;
  std::memcpy(hello.name, name_, nameLength_);
  std::string error;
  // Goes to the link directly, since this class's Send refuses until `connected_` is set.
  if (link_.Send(&hello, sizeof(hello), &error) != 0) {
    Log(kLogError, "channel \"%s\": cannot greet the host: %s", printableName_.c_str(),
        error.c_str());
    return false;
  }
  for (;;) {
    // Worked out anew in each round, so messages dropped below do not extend the wait. With no
    // time left, `ready` becomes 0 without a wait and the join fails as a timeout.
    int64_t left = deadline - NowMilliseconds();
    int ready = left > 0 ? link_.Wait(static_cast<int>(left)) : 0;
    if (ready < 0) return false;
    if (ready == 0) {
      Log(kLogError, "channel \"%s\" not reached within 5 s: the host did not answer",
          printableName_.c_str());
      return false;
    }
    uint8_t data[kMaxMessageBytes];
    LinkMessage received = link_.Receive(data, sizeof(data));
    if (received.size <= 0) {
      Log(kLogError, "channel \"%s\": the host refused the worker", printableName_.c_str());
      return false;
    }
    ParsedMessage message;
    const char* why = nullptr;
    // An unusable message is not parsed, so `why` stays null and the log says "not a welcome".
    if (received.unusable != nullptr ||
        ParseHostMessage(data, received.size, received.memory.valid(), &message, &why) != 0 ||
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
    if (link_.Wait(-1) < 0) return;
    uint8_t data[kMaxMessageBytes];
    LinkMessage received = link_.Receive(data, sizeof(data));
    if (received.size == 0) {
      Log(kLogInfo, "the host closed the channel");
      return;
    }
    if (received.size < 0) {
      Log(kLogInfo, "the channel broke: %s", received.error.c_str());
      return;
    }
    if (received.memoryLost) {
      MemoryLost(data, received.size);
      continue;
    }
    if (received.unusable != nullptr) {
      Log(kLogWarning, "dropped a message: %s", received.unusable);
      continue;
    }
    ParsedMessage message;
    const char* why = nullptr;
    if (ParseHostMessage(data, received.size, received.memory.valid(), &message, &why) != 0) {
      uint32_t type = 0;
      if (received.size >= 4) std::memcpy(&type, data, sizeof(type));
      Log(kLogWarning, "dropped a message (type %u, %lld bytes): %s", type,
          static_cast<long long>(received.size), why);
      continue;
    }
    Dispatch(message, std::move(received.memory));
  }
}

void WorkerExchange::RefuseSlot(uint32_t slot, uint64_t bytes, const SlotRefusal& refusal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_[slot].state == SlotState::kEmpty) slots_[slot].state = SlotState::kRefused;
  }
  SlotRefusedMessage refused{kMessageSlotRefused, slot, refusal.reason, refusal.systemError, bytes};
  if (Send(&refused, sizeof(refused)) != 0) {
    Log(kLogWarning, "cannot tell the host that slot %u was dropped", slot);
  }
}

void WorkerExchange::MemoryLost(const void* data, int64_t size) {
  ParsedMessage message;
  const char* why = nullptr;
  // Checked as it was sent, with its descriptor.
  if (ParseHostMessage(data, static_cast<size_t>(size), true, &message, &why) == 0 &&
      message.type == kMessageAddSlot) {
    Log(kLogWarning,
        "dropped slot %u: the descriptor of its memory was lost on the way (the worker has no "
        "free descriptor)",
        message.slot);
    if (!workEnded_) RefuseSlot(message.slot, message.bytes, SlotRefusal{kRefusalMemoryLost, 0});
    return;
  }
  uint32_t type = 0;
  if (size >= 4) std::memcpy(&type, data, sizeof(type));
  Log(kLogWarning, "dropped a message (type %u, %lld bytes): a descriptor beside it was lost", type,
      static_cast<long long>(size));
}

void WorkerExchange::AddSlot(const ParsedMessage& message, SlotMemory memory) {
  SlotRefusal refusal;
  if (!link_.TakeSlotMemory(&memory, message.slot, message.bytes, &refusal)) {
    RefuseSlot(message.slot, message.bytes, refusal);
    return;
  }
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    WorkerSlot& slot = slots_[message.slot];
    if (slot.state != SlotState::kEmpty && slot.state != SlotState::kRefused) {
      Log(kLogWarning, "dropped slot %u: the slot exists already", message.slot);
      return;
    }
    slot.state = SlotState::kEmpty;
    refusal.reason = kRefusalMapFailed;
    if (link_.MapSlot(memory, message.bytes, &slot.view, &error, &refusal.systemError)) {
      slot.state = SlotState::kIdle;
      return;
    }
  }
  Log(kLogWarning, "dropped slot %u: cannot map it: %s", message.slot, error.c_str());
  RefuseSlot(message.slot, message.bytes, refusal);
}

void WorkerExchange::Dispatch(const ParsedMessage& message, SlotMemory memory) {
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
      AddSlot(message, std::move(memory));
      return;
    case kMessageRemoveSlot: {
      std::lock_guard<std::mutex> lock(mutex_);
      WorkerSlot& slot = slots_[message.slot];
      if (slot.state == SlotState::kRefused) {
        slot.state = SlotState::kEmpty;
        return;
      }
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
          // The host knows of a refused slot already; its frame is not reported again.
          Log(kLogWarning, "dropped prepared buffer %u: the slot is %s", message.slot,
              slot.state == SlotState::kEmpty     ? "empty"
              : slot.state == SlotState::kRefused ? "one the worker could not take"
                                                  : "busy");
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

// Gives -1 before the join and after the read loop has ended. The lock lets several threads report
// without their sends overlapping.
int WorkerExchange::Send(const void* data, size_t size) {
  if (!connected_.load(std::memory_order_acquire)) return -1;
  std::lock_guard<std::mutex> lock(sendMutex_);
  std::string error;
  return link_.Send(data, size, &error);
}

// Takes the oldest queued frame, which need not be the one the latest notification named. Gives -1
// when nothing is queued or the frame is refused; `ref` is then left as it was.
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
    SlotView& view = slots_[number].view;
    // From here on the worker's own start of the slot holds what is judged; the host's writes
    // to its memory there no longer reach it.
    std::memcpy(view.address, view.hostHead, view.headBytes);
    PreparedBuffer head;
    std::memcpy(&head, view.address, sizeof(head));
    width = head.width;
    height = head.height;
    // The size comes from the host, so it is checked against the bytes really mapped before the
    // worker gets the pointer. A slot made for 8x8 cannot carry a head that claims 16x16 unless
    // its memory is large enough for that.
    fits = ValidFrameSize(width, height) && SlotBytes(width, height) <= view.bytes;
    if (fits) {
      slots_[number].state = SlotState::kInWorker;
      ref->buffer = reinterpret_cast<PreparedBuffer*>(view.address);
      ref->slot = number;
    } else {
      slots_[number].state = SlotState::kIdle;
    }
  }
  if (!fits) {
    Log(kLogWarning, "refused buffer %u: a frame of %d x %d does not fit its slot", number, width,
        height);
    // The slot is idle again before the host is told, so its next prepared message for it finds
    // the slot ready. It is sent outside `mutex_`, which only guards the state.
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
    // The range test comes first because the number is used as an index next. Handing back the
    // same buffer twice fails on the state, and a reference with the right slot but another
    // pointer fails on the address.
    if (ref->slot >= kMaxSlots || slots_[ref->slot].state != SlotState::kInWorker ||
        reinterpret_cast<uint8_t*>(ref->buffer) != slots_[ref->slot].view.address) {
      Log(kLogWarning, "refused to hand back a buffer that the worker does not hold");
      return -1;
    }
    WorkerSlot& slot = slots_[ref->slot];
    // What the worker's own start holds goes back to the host, with the head it was given.
    std::memcpy(slot.view.hostHead, slot.view.address, slot.view.headBytes);
    // After the copy and before the message: once told, the host may prepare the slot again, and
    // Dispatch would drop that if the slot were not idle. The slot stays idle even when the send
    // fails and -1 is returned.
    slot.state = SlotState::kIdle;
  }
  SlotMessage processed{kMessageBufferProcessed, ref->slot, 0};
  return Send(&processed, sizeof(processed));
}

int WorkerExchange::NotifyState(int32_t code) {
  StateMessage state{kMessageState, code};
  return Send(&state, sizeof(state));
}

// Gives 0 x 0 until the host has sent a resolution, still with a return value of 0.
int WorkerExchange::GetResolution(int32_t* width, int32_t* height) {
  if (width == nullptr || height == nullptr) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  *width = width_;
  *height = height_;
  return 0;
}

// Copies the whole set under the lock, so the reader cannot change it halfway. Before the first
// function message the values are zero.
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
  // On failure `module` is left untouched, and deleting a null pointer does nothing, so one path
  // serves both failures.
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
  // Every module of this library is a WorkerExchange.
  auto* worker = static_cast<exchange::WorkerExchange*>(module);
  worker->StopReader();
  const bool joined = worker->EverJoined();
  delete worker;
  module = nullptr;
  return joined ? DestroyedAfterJoin : DestroyedNeverJoined;
}
