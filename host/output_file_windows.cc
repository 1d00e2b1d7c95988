// OutputFile on Windows: paths are UTF-8 and become wide; a file is written beside its target
// and moved over it with MoveFileExW at the end; a device (NUL, CON, \\.\pipe\...) is written
// as it is.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "host/output_file.h"
#include "text/windows_text.h"

namespace host {
namespace {

using text::LastErrorText;
using text::Utf8FromWide;
using text::WideFromUtf8;

// The file's identity, as two handles to one file share it.
struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  // Stays false for a handle that is not a disk file or cannot be queried.
  bool known = false;
};

// Consoles, pipes and NUL fail the FILE_TYPE_DISK test and come back unknown, so one of them can
// be input and output at once.
FileIdentity IdentityOf(HANDLE file) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION information;
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file, &information)) {
    identity.volume = information.dwVolumeSerialNumber;
    identity.high = information.nFileIndexHigh;
    identity.low = information.nFileIndexLow;
    identity.known = true;
  }
  return identity;
}

// The handle still belongs to the stream and is not closed here, unlike the one the path overload
// opens for itself.
FileIdentity IdentityOf(FILE* stream) {
  if (stream == nullptr) return FileIdentity();
  return IdentityOf(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

// Access 0 asks for no reading or writing, just enough to query the file, and full sharing lets
// the call work beside other open handles. A path that cannot be opened gives an unknown identity.
FileIdentity IdentityOf(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FileIdentity identity = IdentityOf(file);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return identity;
}

// An unknown identity matches nothing, not even another unknown one, although their zero fields
// are equal.
bool Same(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.volume == b.volume && a.high == b.high && a.low == b.low;
}

// \\.\ and \\?\ paths name devices and pipes as well as files; NUL, CON and their kind are
// devices in every folder.
bool NamesADevice(const std::wstring& path) {
  if (path.rfind(L"\\\\.\\", 0) == 0) return true;
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name. It is then cut at its first dot and upper-cased: "C:\out\nul.txt" becomes "NUL" and
  // counts as a device.
  std::wstring name = path.substr(path.find_last_of(L"\\/:") + 1);
  name = name.substr(0, name.find(L'.'));
  for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
  static const wchar_t* const kDevices[] = {L"NUL", L"CON", L"PRN", L"AUX", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (name == device) return true;
  }
  // Exactly four characters ending in 1 to 9: "com3.y4m" is a device, while "COM10" and "COM" are
  // ordinary names.
  return name.size() == 4 && (name.rfind(L"COM", 0) == 0 || name.rfind(L"LPT", 0) == 0) &&
         name[3] >= L'1' && name[3] <= L'9';
}

// Takes the handle over whatever happens: it is closed here on failure, and belongs to the stream
// on success. Once _open_osfhandle has succeeded, _close closes the handle too, so a caller that
// gets null must not close it again.
FILE* StreamOf(HANDLE file) {
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(descriptor, "wb");
  if (stream == nullptr) _close(descriptor);
  return stream;
}

}  // namespace

int OutputFile::Open(const std::string& path, FILE* input, std::string* error) {
  Discard();
  shownName_ = path == "-" ? "standard output" : path;
  const FileIdentity inputIdentity = IdentityOf(input);
  auto refuseInput = [&](const FileIdentity& output) {
    if (!Same(output, inputIdentity)) return false;
    *error = shownName_ + " is the input file; write the output to another file";
    return true;
  };

  if (path == "-") {
    // Redirection can make standard output the input file itself, so it is compared by handle
    // although it has no name here.
    if (refuseInput(IdentityOf(stdout))) return -1;
    stream_ = stdout;
    ownsStream_ = false;
    return 0;
  }
  std::wstring wide;
  if (!WideFromUtf8(path, &wide)) {
    *error = "cannot write " + path + ": the name is not UTF-8 text";
    return -1;
  }
  if (path.empty() || path.back() == '/' || path.back() == '\\') {
    *error = "the output " + path + " names a directory, not a file";
    return -1;
  }
  if (NamesADevice(wide)) {
    // A device or a pipe: written as it is, never truncated, never removed.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *error = "cannot write " + path + ": " + LastErrorText();
      return -1;
    }
    if (GetFileType(file) == FILE_TYPE_DISK) {
      CloseHandle(file);
      *error = "cannot write " + path + ": a file named like a device";
      return -1;
    }
    stream_ = StreamOf(file);
    if (stream_ == nullptr) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return -1;
    }
    ownsStream_ = true;
    return 0;
  }
  std::wstring target = wide;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Saved at once, before another call replaces it. ERROR_FILE_NOT_FOUND means that the folder
    // exists and the file does not; a missing folder gives a different code and is reported.
    DWORD failure = GetLastError();
    if (failure != ERROR_FILE_NOT_FOUND) {
      *error = "cannot write " + path + ": " + text::SystemErrorText(failure);
      return -1;
    }
    return OpenTemporary(Utf8FromWide(target), error);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "the output " + path + " is a directory";
    return -1;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link is written through to its target, in the target's folder, so the link stays.
    HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // Room for the longest path Windows allows, 32767 characters, and its terminator.
    std::wstring resolved(32768, L'\0');
    DWORD length = file == INVALID_HANDLE_VALUE
                       ? 0
                       : GetFinalPathNameByHandleW(file, resolved.data(),
                                                   static_cast<DWORD>(resolved.size()), 0);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // A length of 0 is a failure, and one that does not fit is the size that would have been
    // needed. On success the terminator is not counted, so resizing to length leaves exactly the
    // path.
    if (length == 0 || length >= resolved.size()) {
      *error = "cannot write " + path + ": " + LastErrorText();
      return -1;
    }
    resolved.resize(length);
    target = resolved;
  }
  // Made on the resolved target, so a link that leads to the input file is refused too.
  if (refuseInput(IdentityOf(target))) return -1;
  // Replacing a file by moving another over it needs only the folder's permission; the file's
  // own decides, as it would for writing it in place.
  if ((GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY) != 0) {
    *error = "cannot write " + path + ": the file is read-only";
    return -1;
  }
  return OpenTemporary(Utf8FromWide(target), error);
}

const char OutputFile::kSeparators[] = "\\/";

FILE* OutputFile::MakeTemporary(const std::string& path, bool* taken, std::string* reason) {
  std::wstring wide;
  WideFromUtf8(path, &wide);
  // Made new, hidden, and not inherited by the worker.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *taken = GetLastError() == ERROR_FILE_EXISTS;
    *reason = LastErrorText();
    return nullptr;
  }
  FILE* stream = StreamOf(file);
  if (stream == nullptr) {
    *reason = std::strerror(errno);
    DeleteFileW(wide.c_str());
  }
  return stream;
}

bool OutputFile::PutInPlace(const std::string& temporary, const std::string& target,
                            std::string* reason) {
  std::wstring from, to;
  WideFromUtf8(temporary, &from);
  WideFromUtf8(target, &to);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) == FALSE) {
    *reason = LastErrorText();
    return false;
  }
  SetFileAttributesW(to.c_str(), GetFileAttributesW(to.c_str()) & ~FILE_ATTRIBUTE_HIDDEN);
  return true;
}

void OutputFile::RemoveTemporary(const std::string& path) {
  std::wstring wide;
  WideFromUtf8(path, &wide);
  DeleteFileW(wide.c_str());
}

}  // namespace host
