#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "host/host_system.h"
#include "text/windows_text.h"

namespace host {

using text::SystemErrorText;
using text::Utf8FromWide;
using text::WideFromUtf8;

const char kWorkerFileName[] = "blur-worker.exe";

namespace {

volatile sig_atomic_t* interruptFlag = nullptr;
void OnSignal(int signal) {
  *interruptFlag = 1;
  // The runtime puts the default back before it calls a handler.
  std::signal(signal, OnSignal);
}

}  // namespace

void PrepareProcess(volatile sig_atomic_t* flag) {
  // Set before the handlers are installed, because OnSignal writes through it.
  interruptFlag = flag;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGBREAK, OnSignal);
  // In text mode a 0x0A byte would be written as two bytes, and 0x1A could end the input early.
  // Switch before any video passes through.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::string ProgramFolder() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A result equal to the buffer size means that the path was cut off.
  if (length == 0 || length >= path.size()) return "";
  path.resize(length);
  size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? "" : Utf8FromWide(path.substr(0, separator + 1));
}

int MakeFolder(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!WideFromUtf8(path, &wide)) {
    *error = "cannot make the log directory " + path + ": the name is not UTF-8 text";
    return -1;
  }
  // A folder that is already there counts as success. Only the last folder of the path is made.
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = "cannot make the log directory " + path + ": " + SystemErrorText(GetLastError());
    return -1;
  }
  return 0;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

// Ctrl+C comes on a thread of its own here, and a console read ends with it.
void EndWaitsOnSignal(FILE*, int) {}

namespace {

DWORD TypeOf(FILE* stream) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return handle == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN : GetFileType(handle);
}

}  // namespace

void UnbufferedUnlessFile(FILE* stream) {
  if (TypeOf(stream) != FILE_TYPE_DISK) setvbuf(stream, nullptr, _IONBF, 0);
}

bool InputHasCome(FILE* stream) {
  // A pipe shows what waits in it; a console cannot say, and is read as it comes.
  if (TypeOf(stream) != FILE_TYPE_PIPE) return true;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD waiting = 0;
  if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &waiting, nullptr)) return true;
  return waiting > 0;
}

}  // namespace host
