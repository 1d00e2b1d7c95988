#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "effects/segmentation/segmenter.h"

namespace effects::segmentation {
namespace {

// The file this code was loaded from: the shared library, or an executable that linked it
// statically. Empty when the system does not say.
std::string LoadedFrom() {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&LoadedFrom), &module)) {
    return "";
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return "";
  std::string name(path, length);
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

}  // namespace

std::string ModelDirectory() {
  const char* setting = getenv("BLUR_MODEL_DIR");
  if (setting != nullptr && setting[0] != '\0') return setting;
  // The installed folder, found from the library's own place.
  const std::string path = LoadedFrom();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string installed = path.substr(0, slash + 1) + BLUR_MODEL_DIR_FROM_LIBDIR;
    struct stat status;
    if (stat(installed.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return installed;
  }
  return BLUR_BUILD_MODEL_DIR;
}

}  // namespace effects::segmentation
