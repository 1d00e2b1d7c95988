/*
 * Carries channel messages over Windows named pipes and tells whether a process runs as the same
 * user. A message is one pipe write, an envelope with a handle value followed by the record, and
 * the reader splits it again. `PipeReader` keeps at most one overlapped read going: `Initialise`
 * makes its event, `Start` begins a read, `ready` polls and `Take` collects the result, after
 * which `Start` may be called again.
 */
#include "exchange/channel_pipe.h"

#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exchange/channel_link.h"
#include "text/windows_text.h"

namespace exchange {

int64_t NowMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

bool Handle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void Handle::Reset(void* handle) {
  if (valid()) CloseHandle(handle_);
  handle_ = handle;
}

bool ProcessUser(void* process, std::vector<uint8_t>* sid, std::string* shown, std::string* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    *error = "cannot open its token: " + LastErrorText();
    return false;
  }
  Handle owned(token);
  DWORD needed = 0;
  // This call has no buffer and is expected to fail; it is made only to learn the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<uint8_t> information(needed > 0 ? needed : 1);
  if (needed == 0 || !GetTokenInformation(token, TokenUser, information.data(), needed, &needed)) {
    *error = "cannot read its token's user: " + LastErrorText();
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(information.data())->User.Sid;
  if (!IsValidSid(user)) {
    *error = "its token's user is not a valid SID";
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(user);
  // The SID points into `information`, which goes when the function returns, so its bytes are
  // copied out.
  sid->assign(bytes, bytes + GetLengthSid(user));
  char* text = nullptr;
  if (ConvertSidToStringSidA(user, &text)) {
    *shown = text;
    LocalFree(text);
  } else {
    *shown = "(unnamed)";
  }
  return true;
}

// False means either another user or a failure, and only a failure writes `*error`. This process's
// own user is looked up once, and that outcome, even a failure, is kept for the life of the
// process.
bool SameUser(void* process, std::string* shown, std::string* error) {
  static std::vector<uint8_t> own;
  static std::string ownShown;
  static std::string ownError;
  static const bool haveOwn = ProcessUser(GetCurrentProcess(), &own, &ownShown, &ownError);
  if (!haveOwn) {
    *error = "this process's user: " + ownError;
    return false;
  }
  std::vector<uint8_t> peer;
  if (!ProcessUser(process, &peer, shown, error)) return false;
  return peer == own;
}

// Both ends work out the name for themselves, so they meet only with the same user, scope variable
// and channel name. Hashing keeps the length fixed at 56 characters, within `text`, however long
// the inputs are.
int ChannelPipeName(const char* name, size_t length, std::wstring* pipe, std::string* error) {
  std::vector<uint8_t> sid;
  std::string user, why;
  if (!ProcessUser(GetCurrentProcess(), &sid, &user, &why)) {
    *error = "cannot name the channel's pipe: this process's user: " + why;
    return -1;
  }
  std::string scope = user;
  if (const char* chosen = std::getenv(kScopeVariable)) scope += std::string("\n") + chosen;
  wchar_t text[80];
  std::swprintf(text, sizeof(text) / sizeof(text[0]), L"\\\\.\\pipe\\blur-exchange-%016llx-%016llx",
                static_cast<unsigned long long>(ChannelNameHash(scope.data(), scope.size())),
                static_cast<unsigned long long>(ChannelNameHash(name, length)));
  *pipe = text;
  return 0;
}

namespace {

// Waits for an overlapped operation begun with `overlapped`; the bytes it moved, or false with
// the error code in GetLastError.
bool Finish(HANDLE pipe, OVERLAPPED* overlapped, DWORD* bytes) {
  return GetOverlappedResult(pipe, overlapped, bytes, TRUE) != FALSE;
}

}  // namespace

int WritePipeMessage(void* pipe, void* event, const void* record, size_t size, uint64_t handle,
                     std::string* error) {
  uint8_t message[sizeof(PipeEnvelope) + kMaxMessageBytes];
  if (size > kMaxMessageBytes) {
    *error = "message too large";
    return -1;
  }
  PipeEnvelope envelope{handle};
  std::memcpy(message, &envelope, sizeof(envelope));
  std::memcpy(message + sizeof(envelope), record, size);
  const DWORD total = static_cast<DWORD>(sizeof(envelope) + size);
  // The system uses this structure and `message` until the write ends, so a pending write is
  // waited for before the function returns and the stack goes.
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD written = 0;
  if (!WriteFile(pipe, message, total, &written, &overlapped)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      *error = LastErrorText();
      return -1;
    }
    if (!Finish(pipe, &overlapped, &written)) {
      *error = LastErrorText();
      return -1;
    }
  }
  if (written != total) {
    *error = "the message was cut short";
    return -1;
  }
  return 0;
}

// The system writes into `overlapped` and `buffer` during a read, so the state must stay in place
// until that read has finished or been cancelled.
struct PipeReader::State {
  Handle event;
  HANDLE pipe = nullptr;
  OVERLAPPED overlapped{};
  bool underWay = false;  // the system holds `buffer`
  DWORD failure = 0;      // the read failed at once with this code
  bool failedAtOnce = false;
  // Room for the largest record and one byte more, so that an oversized message is seen.
  uint8_t buffer[sizeof(PipeEnvelope) + kMaxMessageBytes + 1];
};

PipeReader::PipeReader() : state_(std::make_unique<State>()) {}

PipeReader::~PipeReader() { Cancel(); }

bool PipeReader::Initialise() {
  // A manual-reset event, so that polling it in `ready` does not clear the signal.
  state_->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return state_->event.valid();
}

void* PipeReader::event() const { return state_->event.get(); }

bool PipeReader::ready() const {
  return (state_->underWay || state_->failedAtOnce) &&
         WaitForSingleObject(state_->event.get(), 0) == WAIT_OBJECT_0;
}

void PipeReader::Start(void* pipe) {
  State& s = *state_;
  // A result not yet taken blocks a new read, which would overwrite it.
  if (s.underWay || s.failedAtOnce) return;
  s.pipe = pipe;
  s.overlapped = OVERLAPPED{};
  s.overlapped.hEvent = s.event.get();
  ResetEvent(s.event.get());
  DWORD bytes = 0;
  if (ReadFile(pipe, s.buffer, sizeof(s.buffer), &bytes, &s.overlapped) ||
      GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
    // Done at once or later, the event is set and the result is the overlapped one.
    s.underWay = true;
    return;
  }
  s.failure = GetLastError();
  s.failedAtOnce = true;
  // An immediate failure is signalled like a finished read, so `ready` turns true and `Take`
  // reports it.
  SetEvent(s.event.get());
}

// Waits if the read is still going, so call `ready` first to avoid blocking.
void PipeReader::Take(void* data, size_t capacity, LinkMessage* message) {
  State& s = *state_;
  *message = LinkMessage();
  DWORD bytes = 0;
  DWORD failure = 0;
  if (s.failedAtOnce) {
    failure = s.failure;
  } else if (!s.underWay) {
    message->error = "no read under way";
    return;
  } else if (!Finish(s.pipe, &s.overlapped, &bytes)) {
    failure = GetLastError();
  }
  s.underWay = false;
  s.failedAtOnce = false;
  if (failure == ERROR_BROKEN_PIPE || failure == ERROR_PIPE_NOT_CONNECTED ||
      failure == ERROR_NO_DATA) {
    message->size = 0;
    return;
  }
  if (failure == ERROR_MORE_DATA) {
    // The rest of the message is read and thrown away, so the next read starts at the next.
    uint8_t rest[1024];
    // With 2500 bytes left, two reads of 1024 end in ERROR_MORE_DATA and the third takes the last
    // 452 and leaves the loop.
    for (;;) {
      OVERLAPPED more{};
      more.hEvent = s.event.get();
      ResetEvent(s.event.get());
      DWORD moved = 0;
      if (ReadFile(s.pipe, rest, sizeof(rest), &moved, &more)) break;
      DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING && Finish(s.pipe, &more, &moved)) break;
      if (code == ERROR_IO_PENDING) code = GetLastError();
      if (code != ERROR_MORE_DATA) break;
    }
    message->size = static_cast<int64_t>(sizeof(s.buffer));
    message->unusable = "too large";
    return;
  }
  if (failure != 0) {
    message->error = SystemErrorText(failure);
    return;
  }
  if (bytes == 0) {
    // A message of no bytes: no envelope, nothing to act on.
    message->size = 1;
    message->unusable = "shorter than its envelope";
    return;
  }
  if (bytes < sizeof(PipeEnvelope)) {
    message->size = bytes;
    message->unusable = "shorter than its envelope";
    return;
  }
  PipeEnvelope envelope;
  std::memcpy(&envelope, s.buffer, sizeof(envelope));
  const size_t size = bytes - sizeof(PipeEnvelope);
  if (size > capacity) {
    message->size = static_cast<int64_t>(size);
    message->unusable = "too large";
    return;
  }
  std::memcpy(data, s.buffer + sizeof(PipeEnvelope), size);
  message->size = static_cast<int64_t>(size);
  // The handle is passed on before the check for an empty record, so `memory` holds it even when
  // the message is unusable.
  message->memory.Reset(envelope.handle);
  if (size == 0) {
    message->size = 1;
    message->unusable = "an envelope without a record";
  }
}

void PipeReader::Cancel() {
  State& s = *state_;
  if (s.underWay) {
    CancelIoEx(s.pipe, &s.overlapped);
    DWORD bytes = 0;
    // Cancelling only asks for the read to stop. The wait makes sure the system has let go of the
    // buffer before the destructor frees it.
    Finish(s.pipe, &s.overlapped, &bytes);
  }
  s.underWay = false;
  s.failedAtOnce = false;
}

}  // namespace exchange
