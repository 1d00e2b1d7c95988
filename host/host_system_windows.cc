#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>
#include <cstring>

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

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

void PrepareProcess(volatile sig_atomic_t* flag) {
  interruptFlag = flag;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGBREAK, OnSignal);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

FILE* OpenFile(const std::string& path, const char* mode) {
  std::wstring wide, wideMode;
  // "N": not inherited by the worker.
  if (!WideFromUtf8(path, &wide) || !WideFromUtf8(std::string(mode) + "N", &wideMode)) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(wide.c_str(), wideMode.c_str());
}

int RemoveFile(const std::string& path) {
  std::wstring wide;
  if (!WideFromUtf8(path, &wide)) return -1;
  return _wremove(wide.c_str());
}

std::string ProgramFolder() {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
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
  if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = "cannot make the log directory " + path + ": " + SystemErrorText(GetLastError());
    return -1;
  }
  return 0;
}

int ResolveReadableFile(const std::string& path, std::string* resolved, std::string* error) {
  std::wstring wide;
  if (!WideFromUtf8(path, &wide)) {
    *error = "the name is not UTF-8 text";
    return -1;
  }
  std::wstring absolute(32768, L'\0');
  DWORD length =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(absolute.size()), absolute.data(), nullptr);
  if (length == 0 || length >= absolute.size()) {
    *error = SystemErrorText(GetLastError());
    return -1;
  }
  absolute.resize(length);
  DWORD attributes = GetFileAttributesW(absolute.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = SystemErrorText(GetLastError());
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kNotAFile;
  // Opened for reading once, as the worker will: that is what "readable" means here.
  HANDLE file = CreateFileW(absolute.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = SystemErrorText(GetLastError());
    return -1;
  }
  bool disk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  if (!disk) return kNotAFile;
  *resolved = Utf8FromWide(absolute);
  return 0;
}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

int32_t CurrentProcessId() { return static_cast<int32_t>(GetCurrentProcessId()); }

ProcessState StateOfProcess(int32_t process) {
  HANDLE handle =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(process));
  if (handle == nullptr) return ProcessState::kGone;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
  CloseHandle(handle);
  // Windows cannot tell a suspended process from a waiting one.
  return running ? ProcessState::kRunning : ProcessState::kGone;
}

void KillProcess(int32_t process) {
  HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(process));
  if (handle == nullptr) return;
  TerminateProcess(handle, 1);
  CloseHandle(handle);
}

std::string WorkerEnd(const exchange::WorkerExit& exit) {
  if (!exit.known) return "ended";
  // Windows has no signals: a process ends with a code, and a crash with its status.
  return "ended with " + exchange::DescribeWorkerExit(exit);
}

}  // namespace host
