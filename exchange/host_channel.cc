// The host side of the exchange: the slot pool, the settings and the events of one channel.
// What depends on the system (the channel itself, the worker process, slot memory) is
// HostLink's.
#include "exchange/host_channel.h"

#include <cstdio>
#include <cstring>
#include <deque>

#ifdef _WIN32
#include "text/windows_text.h"
#endif

#include "exchange/channel_log.h"
#include "exchange/channel_protocol.h"
#include "exchange/exchange_log.h"
#include "exchange/host_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// How long the destructor lets a worker leave on its own before it kills it.
constexpr int kWorkerLeaveMilliseconds = 2000;

// A slot goes from kUnused to kFree when its memory is made and announced, to kWriting in
// AcquireSlot, to kInWorker in Submit and to kReturned when its frame comes back or is refused.
// Release turns kWriting or kReturned into kFree, or into kUnused by dropping the slot. A frame
// that waits in the held queue is kReturned already.
enum class SlotState { kUnused, kFree, kWriting, kInWorker, kReturned };

// What the host keeps for one slot number. Assigning HostSlot() makes the number unused again but
// does not free the memory, so FreeSlotMemory has to come first.
struct HostSlot {
  SlotState state = SlotState::kUnused;
  int32_t width = 0;
  int32_t height = 0;
  HostSlotMemory memory;
  // The channel's generation when the slot was made. A slot whose generation differs from the
  // channel's belongs to an earlier resolution and is not handed out again.
  uint32_t generation = 0;
  uint32_t sequence = 0;
  // The worker said it could not take the slot: its frames are rejected for this reason.
  bool refused = false;
  FrameRejection rejection = FrameRejection::kHeadUnfit;
  int32_t systemError = 0;
};

// A reason this host does not know is reported as a failed mapping, so each refusal has some
// rejection to show.
FrameRejection RejectionOf(uint32_t reason) {
  switch (reason) {
    case kRefusalMemoryLost:
      return FrameRejection::kSlotMemoryLost;
    case kRefusalMemoryUnfit:
      return FrameRejection::kSlotMemoryUnfit;
    default:
      return FrameRejection::kSlotMapFailed;
  }
}

std::string SystemErrorOf(int32_t code) {
#ifdef _WIN32
  return text::SystemErrorText(static_cast<unsigned long>(code));
#else
  return std::strerror(code);
#endif
}

// The planes follow the head without gaps. For 5 x 3, u starts 15 bytes after y, and v starts 3 *
// 2 = 6 bytes after u, because chroma sizes round up. The pointers lead into the slot's shared
// memory and are valid until the slot is dropped.
void FillFrame(const HostSlot& slot, int32_t number, FrameSlot* frame) {
  frame->slot = number;
  frame->width = slot.width;
  frame->height = slot.height;
  frame->sequence = slot.sequence;
  frame->buffer = reinterpret_cast<PreparedBuffer*>(slot.memory.address);
  frame->y = slot.memory.address + kPreparedBufferPixelOffset;
  frame->u = frame->y + static_cast<size_t>(slot.width) * slot.height;
  frame->v = frame->u + static_cast<size_t>(ChromaWidth(slot.width)) * ChromaHeight(slot.height);
}

// Builds the event for a slot the worker could not take, from the reason recorded in the slot.
// Receive uses it for a frame that was already sent, Submit for one that is not sent at all.
void Reject(const HostSlot& slot, int32_t number, HostEvent* event) {
  *event = HostEvent();
  event->type = HostEventType::kFrameRejected;
  event->rejection = slot.rejection;
  event->systemError = slot.systemError;
  FillFrame(slot, number, &event->frame);
}

}  // namespace

struct HostChannel::State {
  std::string name;
  Options options;
  HostLink link;
  bool joined = false;
  bool ended = false;
  // Set once the end of the worker has been seen. From then on Usable fails, and Release drops
  // slots instead of keeping them.
  bool gone = false;
  bool haveResolution = false;
  int32_t width = 0;
  int32_t height = 0;
  // Goes up with each change of size, not with a repeated announcement of the same size.
  uint32_t generation = 0;
  uint32_t sequence = 0;
  int32_t inWorker = 0;  // frames submitted and not yet given to the host by WaitEvent
  HostSlot slots[kMaxSlots];
  // Events that came while ApplyResolution waited for its answer, for WaitEvent in order.
  std::deque<HostEvent> held;
  // True from ApplyResolution until the answer, the worker's end or a failure. A timeout or a
  // signal leaves it set, so that WaitForResolution can go on waiting.
  bool awaitingResolution = false;
  std::string error;

  // Returns -1 so that a caller can record the reason and fail in one statement.
  int Fail(const std::string& text) {
    error = text;
    return -1;
  }
  // Fail returns -1, so comparing its result with 0 records the reason and yields false in one
  // expression. The worker's end is checked first, as it is the more telling reason when the work
  // has ended too.
  bool Usable() {
    if (gone) return Fail("the worker has gone") == 0;
    if (!joined) return Fail("no worker has joined the channel") == 0;
    if (ended) return Fail("the work has ended") == 0;
    return true;
  }
  int Send(const void* data, size_t size, HostSlotMemory* memory = nullptr) {
    if (!link.connected()) return Fail("the worker closed the channel");
    std::string reason;
    if (link.Send(data, size, memory, &reason) != 0) {
      return Fail("cannot send to the worker: " + reason);
    }
    return 0;
  }
  // Tells the worker to forget the slot, then frees the host's memory and the number. The result
  // of the send is ignored: the slot goes either way. Once the work has ended or the connection is
  // closed, no message is sent.
  void DropSlot(uint32_t number) {
    HostSlot& slot = slots[number];
    if (link.connected() && !ended) {
      SlotMessage remove{kMessageRemoveSlot, number, 0};
      Send(&remove, sizeof(remove));
    }
    HostLink::FreeSlotMemory(&slot.memory);
    slot = HostSlot();
  }
  int MakeSlot(uint32_t number);
  // The next event from the worker before `deadline` (-1: none). 0 filled; 1 timeout; 2 a
  // signal came; -1 failure.
  int Receive(HostEvent* event, int64_t deadline);
  // Until the answer to the resolution that was sent, holding what comes before it.
  int AwaitResolution(int32_t timeoutMilliseconds);
};

// Makes memory for the current size and announces it to the worker. The pool entry is written
// after the send has succeeded, so a failure leaves the number unused. A 1280 x 720 slot holds
// 921600 + 2 * 640 * 360 = 1382400 bytes of pixels after its head.
int HostChannel::State::MakeSlot(uint32_t number) {
  HostSlotMemory memory;
  std::string reason;
  if (link.MakeSlotMemory(SlotBytes(width, height), &memory, &reason) != 0) return Fail(reason);
  SlotMessage add{kMessageAddSlot, number, memory.bytes};
  if (Send(&add, sizeof(add), &memory) != 0) {
    HostLink::FreeSlotMemory(&memory);
    return -1;
  }
  HostSlot& slot = slots[number];
  slot.state = SlotState::kFree;
  slot.width = width;
  slot.height = height;
  // Copied after the send, because Send gets the memory by pointer and the handle can change once
  // it has gone to the worker.
  slot.memory = memory;
  slot.generation = generation;
  return 0;
}

std::string DescribeRejection(const HostEvent& event) {
  const std::string slot = "slot " + std::to_string(event.frame.slot);
  const std::string error =
      event.systemError != 0 ? " (" + SystemErrorOf(event.systemError) + ")" : std::string();
  switch (event.rejection) {
    case FrameRejection::kHeadUnfit:
      break;
    case FrameRejection::kSlotMemoryLost:
      // Without a system error number, the lack of a free descriptor is given as the cause.
      return "the memory of frame " + slot + " did not reach the worker" +
             (event.systemError != 0 ? error : " (the worker has no free descriptor)");
    case FrameRejection::kSlotMemoryUnfit:
      return "the worker refused the memory of frame " + slot +
             " (smaller than announced, or not sealed)" + error;
    case FrameRejection::kSlotMapFailed:
      return "the worker could not map frame " + slot + error;
  }
  return "the worker refused the frame in " + slot + ": the size in its head does not fit the slot";
}

std::string DescribeWorkerExit(const WorkerExit& exit) {
  if (!exit.known) return "unknown";
  if (exit.exited && exit.exitCode < 0) {
    // A Windows status such as 0xC0000005, which reads as a negative exit code.
    char status[16];
    // The cast brings back the bits of the status: -1073741819 prints as 0xC0000005. The text
    // takes ten characters and a closing zero, which fit in the 16 bytes.
    std::snprintf(status, sizeof(status), "0x%08X", static_cast<uint32_t>(exit.exitCode));
    return std::string("exit status ") + status;
  }
  if (exit.exited) return "exit status " + std::to_string(exit.exitCode);
  return "killed by signal " + std::to_string(exit.signal);
}

HostChannel::HostChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<HostChannel> HostChannel::Create(const std::string& name, const Options& options,
                                                 std::string* error) {
  // A std::string can hold a zero byte that its length does not reveal, hence the separate search.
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
  if (state->link.Listen(name, error) != 0) return nullptr;
  // The constructor is private, which std::make_unique cannot reach, so the object is made with
  // new.
  return std::unique_ptr<HostChannel>(new HostChannel(std::move(state)));
}

// The order matters. The end of work needs the connection, closing it shows the worker that the
// channel is over, and only then does the wait for its exit begin. Slot memory is freed after
// that, without remove messages.
HostChannel::~HostChannel() {
  State& s = *state_;
  if (s.link.connected() && s.joined && !s.ended) EndWork();
  s.link.Disconnect();
  s.link.EndWorker(kWorkerLeaveMilliseconds);
  for (HostSlot& slot : s.slots) HostLink::FreeSlotMemory(&slot.memory);
  s.link.StopListening();
}

const std::string& HostChannel::name() const { return state_->name; }
int32_t HostChannel::workerProcessId() const { return state_->link.workerProcessId(); }
int32_t HostChannel::framesInWorker() const { return state_->inWorker; }
bool HostChannel::workerGone() const { return state_->gone; }
const WorkerExit& HostChannel::workerExit() const { return state_->link.exit(); }
const std::string& HostChannel::LastError() const { return state_->error; }

int HostChannel::StartWorker(const std::string& workerPath, const std::string& logDirectory) {
  State& s = *state_;
  if (s.link.workerProcessId() >= 0) return s.Fail("a worker was started already");
  if (logDirectory.empty() || logDirectory.find('\0') != std::string::npos) {
    return s.Fail("the log directory must be a non-empty text");
  }
  std::string error;
  if (s.link.StartWorker(workerPath, logDirectory, s.name, &error) != 0) return s.Fail(error);
  return 0;
}

// Takes candidates one after another until one sends a fitting greeting and can be sent the
// welcome. Calling it again after a worker has joined returns 0 at once.
int HostChannel::WaitForWorker(int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (s.joined) return 0;
  if (!s.link.listening()) return s.Fail("the channel no longer listens");
  // Fixed once, so that refused peers and signals do not lengthen the wait. A negative timeout
  // does not mean an endless wait here, unlike in WaitEvent.
  const int64_t deadline = NowMilliseconds() + timeoutMilliseconds;
  for (;;) {
    std::string error;
    switch (s.link.WaitForCandidate(deadline, &error)) {
      case LinkReady::kMessage:
        break;
      case LinkReady::kInterrupted:
        continue;
      case LinkReady::kTimeout:
        return s.Fail("no worker joined the channel in time");
      case LinkReady::kFailed:
        return s.Fail("cannot wait for the worker: " + error);
      case LinkReady::kWorkerExited:
        s.link.Reap(true);
        s.gone = true;
        return s.Fail("the worker ended (" + DescribeWorkerExit(s.link.exit()) +
                      ") before it joined the channel");
    }
    uint8_t data[kMaxMessageBytes];
    LinkMessage received = s.link.Receive(data, sizeof(data));
    ParsedMessage message;
    const char* why = "not a greeting";
    // The order of the tests matters: the bytes are parsed only when a usable message came, and
    // the type is read only after parsing succeeded. A well-formed message of another type leaves
    // the reason at "not a greeting".
    bool greeted =
        received.size > 0 && received.unusable == nullptr &&
        ParseWorkerMessage(data, received.size, received.memory.valid(), &message, &why) == 0 &&
        message.type == kMessageHello;
    // The lengths are compared first, so memcmp runs over names of equal length, and "cam" does
    // not pass for "cam2".
    if (greeted && (message.version != kProtocolVersion || message.role != kConnectAsWorker ||
                    message.nameLength != s.name.size() ||
                    std::memcmp(message.name, s.name.data(), s.name.size()) != 0)) {
      greeted = false;
      why = "another version, role or channel name";
    }
    if (!greeted) {
      Log(kLogWarning, "refused a peer on channel \"%s\": %s", text::PrintableText(s.name).c_str(),
          received.size > 0 ? why : "it left");
      // Lets this peer go and returns to waiting; the channel still listens, so the right worker
      // can still join before the deadline.
      s.link.Disconnect();
      continue;
    }
    WelcomeMessage welcome{kMessageWelcome, kProtocolVersion};
    if (s.link.Send(&welcome, sizeof(welcome), nullptr, &error) != 0) {
      s.link.Disconnect();
      continue;
    }
    // Set only once the welcome has been sent. A peer that cannot be welcomed is treated like one
    // that left, and the wait goes on.
    s.joined = true;
    s.link.StopListening();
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
  // The message goes out even when the size is unchanged, so that ApplyResolution has an answer to
  // wait for. Nothing in the state changes before the send succeeds, so a failure keeps the old
  // size and its slots.
  if (s.Send(&message, sizeof(message)) != 0) return -1;
  if (!s.haveResolution || width != s.width || height != s.height) {
    s.haveResolution = true;
    s.width = width;
    s.height = height;
    // Going from 1280 x 720 to 640 x 360 and back gives generations 1, 2 and 3: slots left from
    // the first are not used again, though their size fits.
    ++s.generation;
    for (uint32_t number = 0; number < kMaxSlots; ++number) {
      // Slots that the host or the worker still holds stay valid; Release drops them later because
      // their generation is old.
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

// One pass looks for a free slot of the current generation, notes the lowest unused number and
// counts the current slots in use. A new slot is made only when no free one was found.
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
    // Slots of an earlier size do not count toward the limit, but they do occupy numbers.
    if (slot.generation != s.generation) continue;
    // The slot may be marked refused already, or its refusal may still be on the way. Submit and
    // Receive deal with that, so a host can write into it as usual.
    if (slot.state == SlotState::kFree) {
      slot.state = SlotState::kWriting;
      FillFrame(slot, static_cast<int32_t>(number), frame);
      return 0;
    }
    ++current;
  }
  // With slotsPerResolution at 4, a fifth request returns 1 until one of the four is released. The
  // same happens when slots of earlier sizes leave no number unused. This is not a failure, and
  // LastError is left as it was.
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
  // The size comes from the pool's own record, not from the caller's frame, so changes the host
  // made to that struct do not reach the head.
  PreparedBuffer head{slot.width, slot.height, slot.sequence};
  // The head has to be in place before the message goes out, since the worker may read the slot as
  // soon as it hears of it.
  std::memcpy(slot.memory.address, &head, sizeof(head));
  frame->sequence = slot.sequence;
  if (slot.refused) {
    // The worker does not have this slot; its answer for the frame is known already.
    slot.state = SlotState::kReturned;
    // Counted although nothing was sent, because WaitEvent takes one off for each rejected frame
    // it delivers.
    ++s.inWorker;
    HostEvent rejected;
    Reject(slot, frame->slot, &rejected);
    s.held.push_back(rejected);
    return 0;
  }
  SlotMessage prepared{kMessageBufferPrepared, static_cast<uint32_t>(frame->slot), 0};
  // If the send fails, the slot stays in kWriting and the host can still release it.
  if (s.Send(&prepared, sizeof(prepared)) != 0) return -1;
  slot.state = SlotState::kInWorker;
  ++s.inWorker;
  return 0;
}

// Does not ask Usable, so slots can be given back after the work has ended or the worker has gone.
int HostChannel::Release(const FrameSlot& frame) {
  State& s = *state_;
  if (frame.slot < 0 || frame.slot >= static_cast<int32_t>(kMaxSlots)) {
    return s.Fail("released a slot that does not exist");
  }
  HostSlot& slot = s.slots[frame.slot];
  if (slot.state != SlotState::kWriting && slot.state != SlotState::kReturned) {
    return s.Fail("released a slot that the host does not hold");
  }
  // A slot of an old size, a slot without a worker and a slot the worker could not take have no
  // further use. Dropping one frees its memory, so the pointers in `frame` must not be used
  // afterwards.
  if (slot.generation != s.generation || s.gone || slot.refused) {
    s.DropSlot(static_cast<uint32_t>(frame.slot));
  } else {
    slot.state = SlotState::kFree;
  }
  return 0;
}

// Reads messages until one makes an event for the host. Messages that only update a slot or are
// dropped keep the loop going under the same deadline.
int HostChannel::State::Receive(HostEvent* event, int64_t deadline) {
  for (;;) {
    if (!link.connected() && !link.watchingWorker()) {
      // A worker this channel did not start: its closing the channel is all there is to see.
      gone = true;
      *event = HostEvent();
      event->type = HostEventType::kWorkerExited;
      event->exit = link.exit();
      return 0;
    }
    std::string reason;
    switch (link.WaitForMessage(deadline, &reason)) {
      case LinkReady::kMessage:
        break;
      case LinkReady::kInterrupted:
        return 2;
      case LinkReady::kTimeout:
        return 1;
      case LinkReady::kFailed:
        return Fail("cannot wait for the worker: " + reason);
      case LinkReady::kWorkerExited:
        // Reaped before the event is filled, so that the exit status is known. Frames the worker
        // still held get no events of their own and stay counted in inWorker.
        link.Reap(true);
        link.Disconnect();
        gone = true;
        *event = HostEvent();
        event->type = HostEventType::kWorkerExited;
        event->exit = link.exit();
        return 0;
    }
    // Messages first: what the worker said before it went still counts.
    uint8_t data[kMaxMessageBytes];
    LinkMessage received = link.Receive(data, sizeof(data));
    if (received.size <= 0) {
      // The connection is over, but a started worker may still be running. The next turn waits for
      // its process to end, or reports the end at once when there is no process to watch.
      link.Disconnect();
      continue;
    }
    ParsedMessage message;
    const char* why = received.unusable;
    if (received.unusable != nullptr ||
        ParseWorkerMessage(data, received.size, received.memory.valid(), &message, &why) != 0) {
      Log(kLogWarning, "dropped a message from the worker: %s", why);
      continue;
    }
    if (message.type == kMessageState) {
      *event = HostEvent();
      event->type = HostEventType::kState;
      event->state = message.code;
      return 0;
    }
    if (message.type == kMessageSlotRefused) {
      HostSlot& slot = slots[message.slot];
      // A refusal that crossed the slot's removal, or names another size, is of a slot that
      // has gone already.
      if (slot.state == SlotState::kUnused || slot.memory.bytes != message.bytes) {
        Log(kLogInfo, "the worker could not take slot %u, which has gone since", message.slot);
        continue;
      }
      slot.refused = true;
      slot.rejection = RejectionOf(message.reason);
      slot.systemError = message.systemError;
      // In any other state there is no frame to report yet. The mark is enough: Submit answers
      // with a rejection, and Release drops the slot.
      if (slot.state != SlotState::kInWorker) continue;
      // The worker dropped the frame it was sent in this slot.
      slot.state = SlotState::kReturned;
      Reject(slot, static_cast<int32_t>(message.slot), event);
      return 0;
    }
    if (message.type == kMessageBufferProcessed || message.type == kMessageBufferRejected) {
      HostSlot& slot = slots[message.slot];
      // Accepts one return for each submission. A second return, or one for a slot whose refusal
      // already gave the frame back, would otherwise be counted twice.
      if (slot.state != SlotState::kInWorker) {
        Log(kLogWarning, "dropped the return of slot %u: the worker did not hold it", message.slot);
        continue;
      }
      slot.state = SlotState::kReturned;
      *event = HostEvent();
      // A rejected frame keeps the event's default reason, kHeadUnfit, as this message reports a
      // frame and not a slot the worker could not take.
      event->type = message.type == kMessageBufferProcessed ? HostEventType::kFrameProcessed
                                                            : HostEventType::kFrameRejected;
      FillFrame(slot, static_cast<int32_t>(message.slot), &event->frame);
      return 0;
    }
    Log(kLogWarning, "dropped a message of type %u from the worker", message.type);
  }
}

// Reads new messages without searching the held queue, which cannot contain an answer: this method
// returns answers rather than holding them, and Submit adds only rejections.
int HostChannel::State::AwaitResolution(int32_t timeoutMilliseconds) {
  if (!awaitingResolution) return Fail("no resolution waits for its answer");
  const int64_t deadline = timeoutMilliseconds < 0 ? -1 : NowMilliseconds() + timeoutMilliseconds;
  for (;;) {
    HostEvent event;
    switch (Receive(&event, deadline)) {
      case 0:
        break;
      case 1:
        // Written to `error` directly, because the result here is 0 and not the -1 that Fail
        // gives.
        error = "the worker did not apply the resolution within " +
                std::to_string(timeoutMilliseconds) + " ms";
        return 0;
      case 2:
        error = "a signal came before the worker applied the resolution";
        return 0;
      default:
        awaitingResolution = false;
        return -1;
    }
    if (event.type == HostEventType::kState &&
        (event.state == StateResolutionApplied || event.state == StateEffectsInitFailed)) {
      awaitingResolution = false;
      return event.state;
    }
    // The worker's exit is queued as well, so WaitEvent still delivers kWorkerExited after this
    // call has failed.
    held.push_back(event);
    if (event.type == HostEventType::kWorkerExited) {
      awaitingResolution = false;
      return Fail("the worker ended (" + DescribeWorkerExit(event.exit) +
                  ") before it applied the resolution");
    }
  }
}

int HostChannel::ApplyResolution(int32_t width, int32_t height, int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (SetResolution(width, height) != 0) return -1;
  // Set only after the size has been sent, so a failed announcement does not leave a wait for an
  // answer that cannot come.
  s.awaitingResolution = true;
  return s.AwaitResolution(timeoutMilliseconds);
}

int HostChannel::WaitForResolution(int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (s.gone && s.held.empty()) return s.Fail("the worker has gone");
  return s.AwaitResolution(timeoutMilliseconds);
}

// Held events come first, even after the worker has gone, and are delivered without waiting. A
// timeout and a signal both give 1.
int HostChannel::WaitEvent(HostEvent* event, int32_t timeoutMilliseconds) {
  State& s = *state_;
  if (s.held.empty()) {
    if (s.gone) return s.Fail("the worker has gone");
    if (!s.joined) return s.Fail("no worker has joined the channel");
    const int64_t deadline = timeoutMilliseconds < 0 ? -1 : NowMilliseconds() + timeoutMilliseconds;
    int result = s.Receive(event, deadline);
    if (result > 0) return 1;
    if (result < 0) return -1;
  } else {
    *event = s.held.front();
    s.held.pop_front();
  }
  if (event->type == HostEventType::kFrameProcessed ||
      event->type == HostEventType::kFrameRejected) {
    // The one place where the count goes down, for held and fresh events alike, so a frame counts
    // until the host has received it.
    --s.inWorker;
  }
  if (event->type == HostEventType::kState &&
      (event->state == StateResolutionApplied || event->state == StateEffectsInitFailed)) {
    // The answer that ApplyResolution gave up waiting for.
    s.awaitingResolution = false;
  }
  return 0;
}

int HostChannel::EndWork() {
  State& s = *state_;
  if (!s.Usable()) return -1;
  EndOfWorkMessage message{kMessageEndOfWork};
  int result = s.Send(&message, sizeof(message));
  // Set even when the send failed, so a second call fails and no new frames or settings are
  // accepted. WaitEvent does not look at it and still delivers returning frames, states and the
  // exit.
  s.ended = true;
  return result;
}

}  // namespace exchange
