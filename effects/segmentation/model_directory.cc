#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "effects/segmentation/segmenter.h"

namespace effects::segmentation {

std::string ModelDirectory() {
  const char* setting = getenv("BLUR_MODEL_DIR");
  if (setting != nullptr && setting[0] != '\0') return setting;
  // The installed folder, found from wherever this code was loaded: the shared library in its
  // lib folder, or an executable that linked it statically.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ModelDirectory), &info) != 0 && info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      const std::string installed = path.substr(0, slash + 1) + BLUR_MODEL_DIR_FROM_LIBDIR;
      struct stat status;
      if (stat(installed.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return installed;
    }
  }
  return BLUR_BUILD_MODEL_DIR;
}

}  // namespace effects::segmentation
