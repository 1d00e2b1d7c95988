/*
 * Reads and writes whole files, splits text into lines, and wraps the folder, environment and
 * temporary-file calls that differ between Windows and POSIX. The public readers and writers go
 * through one shared template and one shared write function, which open files in binary mode, so
 * bytes pass unchanged and line ends are handled afterwards in memory. Failures come back as
 * false, null or an empty result.
 */
#include "testing/files.h"

#include <dirent.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace test_support {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Paths are UTF-8 text on every system; Windows' narrow file functions would read them in the
// ANSI code page.
FILE* Open(const std::string& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(std::filesystem::u8path(path).c_str(), wideMode.c_str());
#else
  return fopen(path.c_str(), mode);
#endif
}

template <typename Buffer>
Buffer ReadInto(const std::string& path) {
  // A file that can't be opened gives the same empty result as an empty file, so callers that must
  // tell them apart need another check. The null handle is harmless, since unique_ptr skips its
  // deleter for null.
  Buffer contents;
  const File file(Open(path, "rb"), fclose);
  if (!file) return contents;
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    contents.insert(contents.end(), chunk, chunk + got);
  }
  return contents;
}

bool Write(const std::string& path, const void* data, size_t size) {
  File file(Open(path, "wb"), fclose);
  if (!file) return false;
  // The size test comes first because an empty vector's data() may be null.
  const bool written = size == 0 || fwrite(data, 1, size, file.get()) == size;
  // Closing flushes buffered bytes, so a failed close counts as a failed write. It stands before
  // the && so that the file is closed even after a short write, and release() keeps the destructor
  // from closing it again.
  return fclose(file.release()) == 0 && written;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) { return ReadInto<std::string>(path); }

std::vector<uint8_t> ReadWholeFileBytes(const std::string& path) {
  return ReadInto<std::vector<uint8_t>>(path);
}

constexpr bool kCarriageReturns = kTextLineEnd[0] == '\r';

// "a\n\nb" gives "a" and "", plus "b" only with keepPartial; a final newline adds no empty line.
std::vector<std::string> SplitLines(const std::string& text, bool keepPartial) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (keepPartial) lines.push_back(text.substr(start));
      break;
    }
    size_t stop = end;
    // Without stop > start, an empty first line would index before the text.
    if (kCarriageReturns && stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string FromTextMode(const std::string& fileBytes) {
  if (!kCarriageReturns) return fileBytes;
  std::string text;
  for (size_t at = 0; at < fileBytes.size(); ++at) {
    // Only a '\r' directly before '\n' is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (fileBytes[at] == '\r' && at + 1 < fileBytes.size() && fileBytes[at + 1] == '\n') continue;
    text.push_back(fileBytes[at]);
  }
  return text;
}

std::vector<std::string> ReadLines(const std::string& path) {
  return SplitLines(ReadWholeFile(path));
}

bool WriteWholeFile(const std::string& path, const std::string& contents) {
  return Write(path, contents.data(), contents.size());
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return Write(path, bytes.data(), bytes.size());
}

bool FileExists(const std::string& path) {
#ifdef _WIN32
  struct _stat64 status;
  return _wstat64(std::filesystem::u8path(path).c_str(), &status) == 0;
#else
  struct stat status;
  // lstat doesn't follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
#endif
}

bool MakeFolder(const std::string& path) {
#ifdef _WIN32
  return _wmkdir(std::filesystem::u8path(path).c_str()) == 0;
#else
  return mkdir(path.c_str(), 0700) == 0;
#endif
}

std::string Environment(const std::string& name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(std::filesystem::u8path(name).c_str());
  return value != nullptr ? std::filesystem::path(value).u8string() : std::string();
#else
  const char* value = getenv(name.c_str());
  return value != nullptr ? value : std::string();
#endif
}

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _wputenv_s(std::filesystem::u8path(name).c_str(), std::filesystem::u8path(value).c_str());
#else
  // An empty value removes the variable, as _wputenv_s does on Windows.
  if (value.empty()) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

FILE* TemporaryFile() {
#ifdef _WIN32
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"blr", 0, name) == 0) {
    return nullptr;
  }
  // "D": deleted when closed; "T": kept in memory as far as the system can.
  return _wfopen(name, L"w+bDT");
#else
  return std::tmpfile();
#endif
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  // readdir promises no order, so sorting makes results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
