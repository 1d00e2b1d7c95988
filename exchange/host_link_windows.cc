// The host's end of a channel on Windows: one instance of a message-mode named pipe that only
// this user may open, a worker started with CreateProcessW and watched through its process
// handle, and slot file mappings backed by the paging file, which the worker takes out of
// this process by their handles.
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <cstring>
#include <vector>

#include "exchange/channel_log.h"
#include "exchange/exchange_log.h"
#include "exchange/host_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// Bytes the pipe buffers each way; far more than the few messages in flight.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// The exit code of a worker that would not leave and was ended.
constexpr UINT kKilledExitCode = 1;

DWORD RemainingMilliseconds(int64_t deadline) {
  if (deadline < 0) return INFINITE;
  int64_t left = deadline - NowMilliseconds();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One argument as the runtime's command-line parser gives it back: in quotes when it has blanks
// or quotes or is empty, with backslashes doubled before a quote.
void AppendQuoted(const std::wstring& argument, std::wstring* line) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += argument;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(2 * backslashes, L'\\');
  *line += L'"';
}

}  // namespace

struct HostLink::State {
  std::string shownName;  // the channel's name as log lines show it
  Handle pipe;
  bool listening = false;
  bool connected = false;  // a worker has the pipe open: a candidate, or the one that joined
  bool peerChecked = false;
  Handle connectEvent;
  OVERLAPPED connecting{};
  bool connectUnderWay = false;
  PipeReader reader;
  Handle writeEvent;
  Handle process;  // the started worker, until reaped
  int32_t workerPid = -1;
  bool reaped = false;
  WorkerExit exit;

  void CancelConnect() {
    if (!connectUnderWay) return;
    CancelIoEx(pipe.get(), &connecting);
    DWORD bytes = 0;
    GetOverlappedResult(pipe.get(), &connecting, &bytes, TRUE);
    connectUnderWay = false;
  }
  // Waits for a client on the pipe, unless a wait is under way; false with `error` set when
  // the pipe cannot wait.
  bool BeginConnect(std::string* error) {
    if (connected || connectUnderWay) return true;
    connecting = OVERLAPPED{};
    connecting.hEvent = connectEvent.get();
    ResetEvent(connectEvent.get());
    if (ConnectNamedPipe(pipe.get(), &connecting)) {
      connected = true;
      return true;
    }
    switch (GetLastError()) {
      case ERROR_IO_PENDING:
        connectUnderWay = true;
        return true;
      case ERROR_PIPE_CONNECTED:
        connected = true;
        return true;
      case ERROR_NO_DATA:
        // A client that came and went before the wait: let it go and wait afresh.
        DisconnectNamedPipe(pipe.get());
        SetEvent(connectEvent.get());
        return true;
      default:
        *error = LastErrorText();
        return false;
    }
  }
  // The peer: the started worker if there is one, and in any case a process of this user.
  bool CheckPeer() {
    ULONG processId = 0;
    std::string user = "unknown", why;
    bool accepted = GetNamedPipeClientProcessId(pipe.get(), &processId) != FALSE &&
                    (workerPid < 0 || processId == static_cast<ULONG>(workerPid));
    if (accepted) {
      Handle peer(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
      accepted = peer.valid() && SameUser(peer.get(), &user, &why);
    }
    if (!accepted) {
      Log(kLogWarning, "refused a peer on channel \"%s\": user %s, process %lu", shownName.c_str(),
          user.c_str(), static_cast<unsigned long>(processId));
    }
    return accepted;
  }
};

HostLink::HostLink() : state_(std::make_unique<State>()) {}

HostLink::~HostLink() {
  Disconnect();
  StopListening();
}

int HostLink::Listen(const std::string& name, std::string* error) {
  State& s = *state_;
  s.shownName = text::PrintableText(name);
  std::wstring pipeName;
  if (ChannelPipeName(name.data(), name.size(), &pipeName, error) != 0) return -1;
  s.connectEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.writeEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s.connectEvent.valid() || !s.writeEvent.valid() || !s.reader.Initialise()) {
    *error = "cannot make the channel's events: " + LastErrorText();
    return -1;
  }
  // Only this user may open the pipe, whatever the system's default for pipes is.
  std::vector<uint8_t> sid;
  std::string user, why;
  if (!ProcessUser(GetCurrentProcess(), &sid, &user, &why)) {
    *error = "cannot make the channel: this process's user: " + why;
    return -1;
  }
  std::wstring descriptorText;
  WideFromUtf8("D:P(A;;GA;;;" + user + ")", &descriptorText);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptorText.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *error = "cannot make the channel's security: " + LastErrorText();
    return -1;
  }
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
  // The first instance and the only one: a name in use is refused, and once a worker holds the
  // pipe nobody else can open it.
  s.pipe.Reset(CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, 0, &security));
  DWORD failure = GetLastError();
  LocalFree(descriptor);
  if (!s.pipe.valid()) {
    if (failure == ERROR_ACCESS_DENIED || failure == ERROR_PIPE_BUSY) {
      *error = "channel \"" + s.shownName + "\" is in use";
    } else {
      *error = "cannot make the channel's pipe " + text::PrintableText(Utf8FromWide(pipeName)) +
               ": " + SystemErrorText(failure);
    }
    return -1;
  }
  s.listening = true;
  return s.BeginConnect(error) ? 0 : -1;
}

bool HostLink::listening() const { return state_->listening; }

void HostLink::StopListening() {
  State& s = *state_;
  s.listening = false;
  if (!s.connected) {
    s.CancelConnect();
    s.pipe.Reset();
  }
}

int HostLink::StartWorker(const std::string& workerPath, const std::string& logDirectory,
                          const std::string& name, std::string* error) {
  State& s = *state_;
  const std::string shownPath = text::PrintableText(workerPath);
  std::wstring path, directory, channel;
  if (!WideFromUtf8(workerPath, &path) || !WideFromUtf8(logDirectory, &directory) ||
      !WideFromUtf8(name, &channel)) {
    *error = "cannot start the worker " + shownPath +
             ": its path, the log directory and the channel name must be UTF-8 text";
    return -1;
  }
  // The worker runs without a log in a folder that is not there, and cannot say so.
  const DWORD folder = GetFileAttributesW(directory.c_str());
  if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = "cannot use the log directory " + text::PrintableText(logDirectory) +
             (folder == INVALID_FILE_ATTRIBUTES ? ": it does not exist" : ": not a directory");
    return -1;
  }
  // A program named without its ".exe", as on other systems, is found with it.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      GetFileAttributesW((path + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
    path += L".exe";
  }
  // The first argument is taken from quote to quote, with no escapes: a quote cannot be in it.
  if (directory.find(L'"') != std::wstring::npos) {
    *error = "cannot start the worker " + shownPath + ": the log directory has a double quote";
    return -1;
  }
  std::wstring line = L"\"" + directory + L"\" ";
  AppendQuoted(channel, &line);

  // Standard input reads nothing; standard output and error go to the host's standard error.
  // Only these two handles are inherited.
  SECURITY_ATTRIBUTES inherited{sizeof(inherited), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr));
  Handle output;
  HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE duplicate = nullptr;
  if (standardError != nullptr && standardError != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), standardError, GetCurrentProcess(), &duplicate, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    output.Reset(duplicate);
  } else {
    output.Reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr));
  }
  if (!input.valid() || !output.valid()) {
    *error = "cannot start the worker " + shownPath + ": no standard handles: " + LastErrorText();
    return -1;
  }
  HANDLE handles[2] = {input.get(), output.get()};
  SIZE_T listBytes = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
  std::vector<uint8_t> listMemory(listBytes);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  bool haveList = listBytes > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listBytes) &&
                  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                            sizeof(handles), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = haveList ? list : nullptr;
  // Its own process group, so that a Ctrl+C in the console reaches the host, which then ends
  // the work in order.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION started{};
  BOOL created = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                nullptr, &startup.StartupInfo, &started);
  DWORD failure = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(list);
  if (!created) {
    *error = "cannot start the worker " + shownPath + ": " + SystemErrorText(failure);
    return -1;
  }
  CloseHandle(started.hThread);
  s.process.Reset(started.hProcess);
  s.workerPid = static_cast<int32_t>(started.dwProcessId);
  return 0;
}

int32_t HostLink::workerProcessId() const { return state_->workerPid; }
bool HostLink::watchingWorker() const { return state_->process.valid(); }
bool HostLink::reaped() const { return state_->reaped; }
const WorkerExit& HostLink::exit() const { return state_->exit; }

void HostLink::Reap(bool wait) {
  State& s = *state_;
  if (!s.process.valid() || s.reaped) return;
  if (WaitForSingleObject(s.process.get(), wait ? INFINITE : 0) != WAIT_OBJECT_0) return;
  DWORD code = 0;
  GetExitCodeProcess(s.process.get(), &code);
  s.reaped = true;
  s.exit.known = true;
  s.exit.exited = true;
  s.exit.exitCode = static_cast<int32_t>(code);
  s.exit.signal = 0;
  s.process.Reset();
}

void HostLink::EndWorker(int milliseconds) {
  State& s = *state_;
  if (!s.process.valid() || s.reaped) return;
  WaitForSingleObject(s.process.get(), static_cast<DWORD>(milliseconds));
  Reap(false);
  if (!s.reaped) {
    TerminateProcess(s.process.get(), kKilledExitCode);
    Reap(true);
  }
}

LinkReady HostLink::WaitForCandidate(int64_t deadline, std::string* error) {
  State& s = *state_;
  for (;;) {
    if (!s.pipe.valid()) {
      *error = "the channel's pipe is closed";
      return LinkReady::kFailed;
    }
    if (!s.connected && !s.BeginConnect(error)) return LinkReady::kFailed;
    if (s.connected && !s.peerChecked) {
      if (!s.CheckPeer()) {
        Disconnect();
        continue;
      }
      s.peerChecked = true;
    }
    if (s.connected) s.reader.Start(s.pipe.get());
    HANDLE watched[2] = {s.connected ? s.reader.event() : s.connectEvent.get(), s.process.get()};
    DWORD count = s.process.valid() ? 2 : 1;
    DWORD result = WaitForMultipleObjects(count, watched, FALSE, RemainingMilliseconds(deadline));
    if (result == WAIT_TIMEOUT) return LinkReady::kTimeout;
    if (result == WAIT_FAILED) {
      *error = LastErrorText();
      return LinkReady::kFailed;
    }
    const bool message = s.connected && s.reader.ready();
    if (result == WAIT_OBJECT_0 + 1 && !message) return LinkReady::kWorkerExited;
    if (message) return LinkReady::kMessage;
    if (s.connectUnderWay) {
      DWORD bytes = 0;
      s.connectUnderWay = false;
      if (GetOverlappedResult(s.pipe.get(), &s.connecting, &bytes, FALSE)) {
        s.connected = true;
      } else {
        DisconnectNamedPipe(s.pipe.get());
      }
    }
  }
}

LinkReady HostLink::WaitForMessage(int64_t deadline, std::string* error) {
  State& s = *state_;
  HANDLE watched[2];
  DWORD count = 0;
  if (s.connected) {
    s.reader.Start(s.pipe.get());
    watched[count++] = s.reader.event();
  }
  if (s.process.valid()) watched[count++] = s.process.get();
  if (count == 0) return LinkReady::kTimeout;
  DWORD result = WaitForMultipleObjects(count, watched, FALSE, RemainingMilliseconds(deadline));
  if (result == WAIT_TIMEOUT) return LinkReady::kTimeout;
  if (result == WAIT_FAILED) {
    *error = LastErrorText();
    return LinkReady::kFailed;
  }
  // Messages first: what the worker said before it went still counts.
  if (s.connected && s.reader.ready()) return LinkReady::kMessage;
  if (s.process.valid() && WaitForSingleObject(s.process.get(), 0) == WAIT_OBJECT_0) {
    return LinkReady::kWorkerExited;
  }
  return LinkReady::kTimeout;
}

LinkMessage HostLink::Receive(void* data, size_t capacity) {
  LinkMessage message;
  state_->reader.Take(data, capacity, &message);
  return message;
}

int HostLink::Send(const void* data, size_t size, HostSlotMemory* memory, std::string* error) {
  const uint64_t handle = memory != nullptr ? static_cast<uint64_t>(memory->handle) : 0;
  return WritePipeMessage(state_->pipe.get(), state_->writeEvent.get(), data, size, handle, error);
}

bool HostLink::connected() const { return state_->connected && state_->pipe.valid(); }

void HostLink::Disconnect() {
  State& s = *state_;
  if (!s.connected) return;
  s.reader.Cancel();
  s.connected = false;
  s.peerChecked = false;
  if (s.listening) {
    // The pipe waits for the next candidate.
    DisconnectNamedPipe(s.pipe.get());
  } else {
    s.pipe.Reset();
  }
}

int HostLink::MakeSlotMemory(uint64_t bytes, HostSlotMemory* memory, std::string* error) {
  const uint64_t total = SlotMappingBytes(bytes);
  Handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                    static_cast<DWORD>(total >> 32), static_cast<DWORD>(total),
                                    nullptr));
  if (!mapping.valid()) {
    *error = "cannot make frame memory: " + LastErrorText();
    return -1;
  }
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                             static_cast<SIZE_T>(total));
  if (view == nullptr) {
    *error = "cannot map frame memory: " + LastErrorText();
    return -1;
  }
  memory->address = static_cast<uint8_t*>(view) + kSlotHeadOffset;
  memory->bytes = bytes;
  memory->handle = static_cast<int64_t>(reinterpret_cast<intptr_t>(mapping.Release()));
  return 0;
}

void HostLink::FreeSlotMemory(HostSlotMemory* memory) {
  if (memory->address != nullptr) UnmapViewOfFile(memory->address - kSlotHeadOffset);
  if (memory->handle >= 0) CloseHandle(reinterpret_cast<HANDLE>(memory->handle));
  *memory = HostSlotMemory();
}

}  // namespace exchange
