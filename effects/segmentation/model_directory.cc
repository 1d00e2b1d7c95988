#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "effects/segmentation/segmenter.h"
#ifdef _WIN32
#include "text/windows_text.h"
#endif

namespace effects::segmentation {
namespace {

// The file this code was loaded from, as UTF-8 with forward slashes: the shared library, or
// an executable that linked it statically. Empty when the system does not say.
std::string LoadedFrom() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&LoadedFrom), &module)) {
    return "";
  }
  // Wide, so that a folder of any name is found; 32767 characters is the longest path there is.
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return "";
  path.resize(length);
  std::string name = text::Utf8FromWide(path);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
#else
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LoadedFrom), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  return info.dli_fname;
#endif
}

bool IsFolder(const std::string& path) {
#ifdef _WIN32
  std::wstring wide;
  if (!text::WideFromUtf8(path, &wide)) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
#else
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

// The setting as UTF-8; Windows' narrow environment is in the ANSI code page.
std::string Setting(const char* name) {
#ifdef _WIN32
  const std::wstring wideName(name, name + strlen(name));
  const wchar_t* value = _wgetenv(wideName.c_str());
  return value != nullptr ? text::Utf8FromWide(value) : std::string();
#else
  const char* value = getenv(name);
  return value != nullptr ? value : std::string();
#endif
}

}  // namespace

std::string ModelDirectory() {
  const std::string setting = Setting("BLUR_MODEL_DIR");
  if (!setting.empty()) return setting;
  // The installed folder, found from the library's own place (lib/ on Linux, beside the
  // programs in bin/ on Windows).
  const std::string path = LoadedFrom();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string installed = path.substr(0, slash + 1) + BLUR_MODEL_DIR_FROM_LIBRARY;
    if (IsFolder(installed) || BLUR_BUILD_MODEL_DIR[0] == '\0') return installed;
  }
  return BLUR_BUILD_MODEL_DIR;
}

}  // namespace effects::segmentation
