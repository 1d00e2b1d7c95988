// The worker's end of a channel on Windows: the client end of the host's message-mode named
// pipe, the host's process (to check its user and to take slot file mappings out of it), and
// an event that ends every wait.
#include <windows.h>

#include <cstring>

#include "exchange/channel_log.h"
#include "exchange/exchange_log.h"
#include "exchange/worker_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// How often a worker whose channel's pipe is busy (its host not yet waiting) tries again.
constexpr DWORD kJoinRetryMilliseconds = 20;
// A view of the pixels must land right behind the worker's own head granule; another thread
// can take that address in between, and then it is tried again elsewhere.
constexpr int kPlacementTries = 16;

std::string PipeShown(const std::wstring& pipe) { return text::PrintableText(Utf8FromWide(pipe)); }

}  // namespace

struct WorkerLink::State {
  Handle stop;
  Handle pipe;
  Handle host;  // the host's process
  Handle writeEvent;
  PipeReader reader;
};

WorkerLink::WorkerLink() : state_(std::make_unique<State>()) {}
WorkerLink::~WorkerLink() = default;

bool WorkerLink::Initialise() {
  State& s = *state_;
  s.stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.writeEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return s.stop.valid() && s.writeEvent.valid() && s.reader.Initialise();
}

void WorkerLink::Stop() {
  if (state_->stop.valid()) SetEvent(state_->stop.get());
}

int WorkerLink::Wait(int timeoutMilliseconds) {
  State& s = *state_;
  HANDLE watched[2] = {s.stop.get(), s.reader.event()};
  DWORD count = 1;
  if (s.pipe.valid()) {
    s.reader.Start(s.pipe.get());
    count = 2;
  }
  DWORD result = WaitForMultipleObjects(
      count, watched, FALSE,
      timeoutMilliseconds < 0 ? INFINITE : static_cast<DWORD>(timeoutMilliseconds));
  if (result == WAIT_OBJECT_0 + 1) return 1;
  if (result == WAIT_TIMEOUT) return 0;
  return -1;
}

bool WorkerLink::Reach(const char* name, size_t length, const std::string& shownName,
                       int64_t deadline) {
  State& s = *state_;
  const char* shown = shownName.c_str();
  std::wstring pipe;
  std::string error;
  if (ChannelPipeName(name, length, &pipe, &error) != 0) {
    Log(kLogError, "cannot join channel \"%s\": %s", shown, error.c_str());
    return false;
  }
  for (;;) {
    // Identification only: the host may learn who the worker is, never act as it.
    s.pipe.Reset(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr));
    if (s.pipe.valid()) break;
    DWORD failure = GetLastError();
    if (failure == ERROR_FILE_NOT_FOUND) {
      Log(kLogError, "channel \"%s\" does not exist (no pipe %s)", shown, PipeShown(pipe).c_str());
      return false;
    }
    if (failure != ERROR_PIPE_BUSY) {
      Log(kLogError, "cannot reach channel \"%s\": %s", shown, SystemErrorText(failure).c_str());
      return false;
    }
    // Another worker holds the pipe, or the host is between two of them; try again until the
    // deadline.
    if (NowMilliseconds() >= deadline) {
      Log(kLogError, "channel \"%s\" not reached within 5 s", shown);
      return false;
    }
    if (Wait(kJoinRetryMilliseconds) < 0) return false;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(s.pipe.get(), &mode, nullptr, nullptr)) {
    Log(kLogError, "channel \"%s\": cannot read the pipe by messages: %s", shown,
        LastErrorText().c_str());
    return false;
  }

  ULONG processId = 0;
  if (!GetNamedPipeServerProcessId(s.pipe.get(), &processId)) {
    Log(kLogError, "channel \"%s\": cannot read the host's credentials", shown);
    return false;
  }
  s.host.Reset(
      OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  std::string user;
  if (!s.host.valid()) {
    Log(kLogError, "channel \"%s\": cannot read the host's credentials: %s", shown,
        LastErrorText().c_str());
    return false;
  }
  bool same = SameUser(s.host.get(), &user, &error);
  if (!error.empty()) {
    Log(kLogError, "channel \"%s\": cannot read the host's credentials: %s", shown, error.c_str());
    return false;
  }
  if (!same) {
    Log(kLogError, "channel \"%s\" refused: its host runs as user %s", shown, user.c_str());
    return false;
  }
  return true;
}

LinkMessage WorkerLink::Receive(void* data, size_t capacity) {
  LinkMessage message;
  state_->reader.Take(data, capacity, &message);
  return message;
}

int WorkerLink::Send(const void* data, size_t size, std::string* error) {
  return WritePipeMessage(state_->pipe.get(), state_->writeEvent.get(), data, size, 0, error);
}

// The file mapping is duplicated out of the host with the rights a slot needs and no more; it is
// a handle of the worker's own from then on, whatever value the host named. A mapping backed by
// the paging file never shrinks, and a file under a mapping cannot be cut shorter than it, so
// what maps at the slot's size stays backed.
bool WorkerLink::TakeSlotMemory(SlotMemory* memory, uint32_t slot, uint64_t bytes,
                                SlotRefusal* refusal) {
  HANDLE local = nullptr;
  if (!DuplicateHandle(state_->host.get(), reinterpret_cast<HANDLE>(memory->value()),
                       GetCurrentProcess(), &local, FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0)) {
    const DWORD failure = GetLastError();
    Log(kLogWarning, "dropped slot %u: cannot take its memory from the host: %s", slot,
        SystemErrorText(failure).c_str());
    refusal->reason = kRefusalMemoryLost;
    refusal->systemError = static_cast<int32_t>(failure & 0x7fffffff);
    return false;
  }
  memory->local.Reset(local);
  const uint64_t total = SlotMappingBytes(bytes);
  // A view of the whole extent maps only when the mapping is at least that large, and for
  // writing only when its pages may be written.
  void* whole =
      MapViewOfFile(local, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(total));
  if (whole == nullptr) {
    const DWORD failure = GetLastError();
    // Address space that has run out is a failed map, not memory that is unfit.
    refusal->reason = failure == ERROR_NOT_ENOUGH_MEMORY || failure == ERROR_COMMITMENT_LIMIT
                          ? kRefusalMapFailed
                          : kRefusalMemoryUnfit;
    refusal->systemError = static_cast<int32_t>(failure & 0x7fffffff);
    Log(kLogWarning,
        "dropped slot %u: its memory is not a writable file mapping of at least %llu bytes: %s",
        slot, static_cast<unsigned long long>(total), SystemErrorText(failure).c_str());
    return false;
  }
  UnmapViewOfFile(whole);
  *refusal = SlotRefusal();
  return true;
}

// The worker's view: a granule of its own memory whose last 12 bytes are the head, then a view
// of the mapping's pixels from kSlotGranule on, at the address right behind it.
bool WorkerLink::MapSlot(const SlotMemory& memory, uint64_t bytes, SlotView* view,
                         std::string* error, int32_t* systemError) {
  HANDLE mapping = memory.local.get();
  const uint64_t pixels = bytes - kPreparedBufferPixelOffset;
  void* hostGranule = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSlotGranule);
  if (hostGranule == nullptr) {
    const DWORD failure = GetLastError();
    *systemError = static_cast<int32_t>(failure & 0x7fffffff);
    *error = SystemErrorText(failure);
    return false;
  }
  uint8_t* base = nullptr;
  for (int attempt = 0; attempt < kPlacementTries && base == nullptr; ++attempt) {
    void* found = VirtualAlloc(nullptr, static_cast<SIZE_T>(kSlotGranule + pixels), MEM_RESERVE,
                               PAGE_NOACCESS);
    if (found == nullptr) break;
    VirtualFree(found, 0, MEM_RELEASE);
    auto* candidate = static_cast<uint8_t*>(found);
    if (VirtualAlloc(candidate, kSlotGranule, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) !=
        candidate) {
      continue;
    }
    if (pixels > 0 && MapViewOfFileEx(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0,
                                      static_cast<DWORD>(kSlotGranule), static_cast<SIZE_T>(pixels),
                                      candidate + kSlotGranule) != candidate + kSlotGranule) {
      VirtualFree(candidate, 0, MEM_RELEASE);
      continue;
    }
    base = candidate;
  }
  if (base == nullptr) {
    const DWORD failure = GetLastError();
    *systemError = static_cast<int32_t>(failure & 0x7fffffff);
    *error = "no room for the slot's view: " + SystemErrorText(failure);
    UnmapViewOfFile(hostGranule);
    return false;
  }
  view->address = base + kSlotHeadOffset;
  view->bytes = bytes;
  view->hostHead = static_cast<uint8_t*>(hostGranule) + kSlotHeadOffset;
  view->headBytes = kPreparedBufferPixelOffset;
  return true;
}

void WorkerLink::UnmapSlot(SlotView* view) {
  if (view->address != nullptr) {
    uint8_t* base = view->address - kSlotHeadOffset;
    if (view->bytes > kPreparedBufferPixelOffset) UnmapViewOfFile(base + kSlotGranule);
    VirtualFree(base, 0, MEM_RELEASE);
  }
  if (view->hostHead != nullptr) UnmapViewOfFile(view->hostHead - kSlotHeadOffset);
  *view = SlotView();
}

}  // namespace exchange
