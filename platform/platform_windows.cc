#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "text/windows_text.h"

namespace platform {
namespace {

uint64_t FileTimeTo100ns(const FILETIME& value) {
  return (static_cast<uint64_t>(value.dwHighDateTime) << 32) | value.dwLowDateTime;
}

// The stream that takes `handle` over, its descriptor opened with `flags`; the handle is
// closed when no stream can be made of it.
FILE* StreamOfHandle(HANDLE handle, int flags, const char* mode) {
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (descriptor < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = _fdopen(descriptor, mode);
  if (file == nullptr) _close(descriptor);  // closes the handle with it
  return file;
}

}  // namespace

const char kPathSeparator[] = "\\";

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  // Text that is not valid UTF-16 (a lone surrogate) gets the replacement character.
  for (int i = 0; i < count; ++i) arguments.push_back(text::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

bool NamesThisProgram(const std::string& word) {
  wchar_t module[MAX_PATH];
  const DWORD moduleLength = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (word.empty() || moduleLength == 0 || moduleLength >= MAX_PATH) return false;
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, word.data(), static_cast<int>(word.size()), nullptr, 0);
  if (length <= 0) return false;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, word.data(), static_cast<int>(word.size()), wide.data(), length);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  const std::wstring self(module, moduleLength);
  auto sameName = [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring named;
  if (wide.find_first_of(L"\\/") == std::wstring::npos) {
    // A bare name: the shell found it in the working directory or on the search path.
    named = self.substr(self.find_last_of(L"\\/") + 1);
  } else {
    wchar_t full[MAX_PATH];
    const DWORD fullLength = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
    if (fullLength == 0 || fullLength >= MAX_PATH) return false;
    named = self;
    wide.assign(full, fullLength);
  }
  return sameName(wide, named) || sameName(wide + L".exe", named);
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::string SignalName(int) { return ""; }

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

LocalTime CurrentLocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

// On Windows clock() counts wall-clock milliseconds since the process started.
int32_t ProcessClockMilliseconds() { return static_cast<int32_t>(clock()); }

uint64_t SystemTime100ns() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeTo100ns(now);
}

bool ProcessTimes100ns(uint64_t* kernel, uint64_t* user) {
  FILETIME creation, exit, kernelTime, userTime;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernelTime, &userTime)) {
    return false;
  }
  *kernel = FileTimeTo100ns(kernelTime);
  *user = FileTimeTo100ns(userTime);
  return true;
}

int32_t ProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<int32_t>(info.dwNumberOfProcessors);
}

FILE* OpenRegularFileForReading(const std::wstring& path, uint64_t* size) {
  // Shared as _wfopen shares; opening a pipe or a device does not wait, and the checks below
  // refuse them (and directories) before anything is read.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER length;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &length)) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* file = StreamOfHandle(handle, _O_RDONLY | _O_BINARY, "rb");
  if (file != nullptr) *size = static_cast<uint64_t>(length.QuadPart);
  return file;
}

FileStamp RegularFileStamp(const std::wstring& path) {
  FileStamp stamp;
  // Attributes only, shared with every other use; a pipe or a device is refused below.
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return stamp;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    stamp.regular = true;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modified = static_cast<int64_t>(FileTimeTo100ns(info.ftLastWriteTime));
    stamp.changed = basic.ChangeTime.QuadPart;
  }
  CloseHandle(handle);
  return stamp;
}

FILE* OpenFile(const std::wstring& path, const char* mode) {
  // "N": not inherited by a child process.
  std::wstring wideMode(mode, mode + strlen(mode));
  return _wfopen(path.c_str(), (wideMode + L"N").c_str());
}

FILE* OpenFile(const std::string& path, const char* mode) {
  std::wstring wide;
  if (!text::WideFromUtf8(path, &wide)) {
    errno = EINVAL;
    return nullptr;
  }
  return OpenFile(wide, mode);
}

namespace {

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.regular = true;
  identity.device = info.dwVolumeSerialNumber;
  identity.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

}  // namespace

FILE* OpenLogFile(const std::wstring& path, bool* refused, FileIdentity* identity) {
  *refused = false;
  // A link, a junction or a directory in the file's place is refused before it is opened.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotAFile) != 0) {
    *refused = true;
    return nullptr;
  }
  // Shared as _wfopen shares, and for deletion too, so that another worker in the same folder
  // can rotate the file while it is open here. A link that came since the look is opened as
  // itself, and refused below.
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  const bool read = disk && GetFileInformationByHandle(handle, &info) != 0;
  if (!read || (info.dwFileAttributes & kNotAFile) != 0) {
    *refused = !disk || read;
    CloseHandle(handle);
    return nullptr;
  }
  // Text mode and appending, as "a+" gives them.
  FILE* file = StreamOfHandle(handle, _O_APPEND | _O_TEXT, "a+");
  if (file == nullptr) return nullptr;
  *identity = IdentityOf(info);
  return file;
}

FileIdentity LogPathIdentity(const std::wstring& path) {
  HANDLE handle = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FileIdentity{};
  BY_HANDLE_FILE_INFORMATION info;
  FileIdentity identity;
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & kNotAFile) == 0) {
    identity = IdentityOf(info);
  }
  CloseHandle(handle);
  return identity;
}

// A link in the file's place is removed itself, never the file it names.
int RemoveFile(const std::wstring& path) { return _wremove(path.c_str()); }

int RemoveFile(const std::string& path) {
  std::wstring wide;
  if (!text::WideFromUtf8(path, &wide)) {
    errno = EINVAL;
    return -1;
  }
  return RemoveFile(wide);
}

int ResolveReadableFile(const std::string& path, std::string* resolved, std::string* error) {
  std::wstring wide;
  if (!text::WideFromUtf8(path, &wide)) {
    *error = "the name is not UTF-8 text";
    return -1;
  }
  std::wstring absolute(32768, L'\0');
  DWORD length =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(absolute.size()), absolute.data(), nullptr);
  if (length == 0 || length >= absolute.size()) {
    *error = text::SystemErrorText(GetLastError());
    return -1;
  }
  absolute.resize(length);
  DWORD attributes = GetFileAttributesW(absolute.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = text::SystemErrorText(GetLastError());
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kNotARegularFile;
  // Opened for reading once, as the worker will: that is what "readable" means here.
  HANDLE file = CreateFileW(absolute.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = text::SystemErrorText(GetLastError());
    return -1;
  }
  bool disk = GetFileType(file) == FILE_TYPE_DISK;
  CloseHandle(file);
  if (!disk) return kNotARegularFile;
  *resolved = text::Utf8FromWide(absolute);
  return 0;
}

bool RenameNoReplace(const std::wstring& from, const std::wstring& to) {
  return MoveFileW(from.c_str(), to.c_str()) != 0;
}

// Windows has no signal for the file-size limit.
void IgnoreFileSizeLimitSignal() {}

bool FileSize(FILE* file, uint64_t* size) {
  const __int64 length = _filelengthi64(_fileno(file));
  if (length < 0) return false;
  *size = static_cast<uint64_t>(length);
  return true;
}

bool AppendWhole(FILE* file, const char* data, size_t size) {
  const int descriptor = _fileno(file);
  // Text mode turns each line feed into two bytes, so the size before is taken first.
  const __int64 before = _filelengthi64(descriptor);
  if (before < 0) return false;
  size_t done = 0;
  while (done < size) {
    const int wrote = _write(descriptor, data + done, static_cast<unsigned>(size - done));
    if (wrote <= 0) break;
    done += static_cast<size_t>(wrote);
  }
  if (done == size) return true;
  _chsize_s(descriptor, before);
  return false;
}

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

}  // namespace platform
#endif  // _WIN32
