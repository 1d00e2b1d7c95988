// A process of its own that caps its address space, loads each model named and runs it once:
//   segmenter_probe KIB MODEL...
// Exit 0 when every model loaded and ran, 1 when one could not be loaded (the reason on
// standard output), 2 when one failed to run.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "effects/segmentation/segmenter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s KIB MODEL...\n", argv[0]);
    return 3;
  }
  const rlim_t bytes = static_cast<rlim_t>(std::atol(argv[1])) << 10;
  const rlimit cap{bytes, bytes};
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 3;
  // Loaded one after another and kept, as the effects library keeps both of its models.
  std::unique_ptr<effects::segmentation::Segmenter> kept[8];
  for (int i = 2; i < argc && i - 2 < 8; ++i) {
    std::string error;
    try {
      kept[i - 2] = effects::segmentation::Segmenter::Load(argv[i], 1, &error);
    } catch (const std::bad_alloc&) {
      error = "no memory";  // the effects library catches this one
    }
    if (!kept[i - 2]) {
      std::printf("cannot load: %s\n", error.c_str());
      return 1;
    }
    if (kept[i - 2]->Run() != 0) {
      std::puts("the model failed to run");
      return 2;
    }
  }
  std::puts("ran");
  return 0;
}
