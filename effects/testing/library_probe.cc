// A process of its own around the shared library, for tests that restrict what a process may
// use before the library starts:
//   effects_library_probe [--address-space KIB] [--cpus N] WIDTHxHEIGHT... FRAMES
// caps the address space and the CPUs it may run on, starts the library at the first size with
// every effect on and runs FRAMES frames of each size in turn. The library's messages go to
// standard output, one a line, then a summary line. Exit 0 when every Run was made (processed or
// refused with the frame unchanged), 1 when Init failed, 2 when a refused frame was changed, 3
// for a bad command line, 4 when the probe itself could not allocate its frames.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "external/img_bg_blur.h"

namespace {

void Print(void*, int, const char* format, va_list args) {
  std::vprintf(format, args);
  std::putchar('\n');
  std::fflush(stdout);
}

struct Size {
  int width = 0;
  int height = 0;
};

// A dark, textured frame, so that every effect has something to change.
void Fill(uint8_t* pixels, const Size& size, int seed) {
  const size_t luma = static_cast<size_t>(size.width) * size.height;
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      pixels[static_cast<size_t>(y) * size.width + x] =
          static_cast<uint8_t>(20 + ((x * 7 + y * 3 + seed) % 40));
    }
  }
  const size_t chroma = static_cast<size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
  std::memset(pixels + luma, 120, 2 * chroma);
}

size_t I420Bytes(const Size& size) {
  return static_cast<size_t>(size.width) * size.height +
         2 * static_cast<size_t>((size.width + 1) / 2) * ((size.height + 1) / 2);
}

// Keeps the first `count` CPUs this process may run on.
bool KeepCpus(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int left = count;
  for (int cpu = 0; cpu < CPU_SETSIZE && left > 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      --left;
    }
  }
  return left == 0 && sched_setaffinity(0, sizeof kept, &kept) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Size> sizes;
  long addressSpaceKib = 0;
  int cpus = 0;
  int frames = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    Size size;
    char tail = 0;
    if (argument == "--address-space" && i + 1 < argc) {
      addressSpaceKib = std::atol(argv[++i]);
    } else if (argument == "--cpus" && i + 1 < argc) {
      cpus = std::atoi(argv[++i]);
    } else if (std::sscanf(argv[i], "%dx%d%c", &size.width, &size.height, &tail) == 2) {
      sizes.push_back(size);
    } else if (i == argc - 1) {
      frames = std::atoi(argv[i]);
    }
  }
  if (sizes.empty() || frames < 0) {
    std::fprintf(stderr, "usage: %s [--address-space KIB] [--cpus N] WIDTHxHEIGHT... FRAMES\n",
                 argv[0]);
    return 3;
  }
  if (cpus > 0 && !KeepCpus(cpus)) {
    std::fprintf(stderr, "cannot keep %d CPUs: %s\n", cpus, std::strerror(errno));
    return 3;
  }
  size_t largest = 0;
  for (const Size& size : sizes) largest = std::max(largest, I420Bytes(size));
  // The probe's own frames are taken before the cap, so that only the library meets it.
  std::vector<uint8_t> frame;
  std::vector<uint8_t> original;
  try {
    frame.resize(largest);
    original.resize(largest);
  } catch (const std::bad_alloc&) {
    std::puts("probe: no memory for its frames");
    return 4;
  }
  if (addressSpaceKib > 0) {
    const rlim_t bytes = static_cast<rlim_t>(addressSpaceKib) << 10;
    const rlimit cap{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &cap) != 0) {
      std::fprintf(stderr, "cannot cap the address space: %s\n", std::strerror(errno));
      return 3;
    }
  }

  img_log_set_level(32);
  img_log_set_callback(Print);
  EffectsInitParams params{
      sizes[0].width, sizes[0].height, sizes[0].width, sizes[0].height, 0, 0, 0, 0};
  EffectsHandle handle = nullptr;
  if (Img_Bgproc_Init(&params, "", &handle) != 0) {
    std::puts("probe: Init failed");
    return 1;
  }
  BlfParams blur{1};
  Img_Bgproc_UpdateBlf(handle, &blur);
  FbParams beauty{1, 40, 40, 40};
  Img_Bgproc_UpdateFb(handle, &beauty);
  WleParams lowLight{1, 6};
  Img_Bgproc_UpdateWle(handle, &lowLight);

  int processed = 0;
  int refused = 0;
  int changedWhenRefused = 0;
  for (const Size& size : sizes) {
    for (int i = 0; i < frames; ++i) {
      Fill(frame.data(), size, i);
      const size_t bytes = I420Bytes(size);
      std::memcpy(original.data(), frame.data(), bytes);
      EffectImage image{};
      image.format = 0;
      image.pixels = frame.data();
      image.width = size.width;
      image.height = size.height;
      image.stride = size.width;
      if (Img_Bgproc_Run(handle, &image) == 0) {
        ++processed;
      } else {
        ++refused;
        if (std::memcmp(original.data(), frame.data(), bytes) != 0) ++changedWhenRefused;
      }
    }
  }
  Img_Bgproc_Deinit(handle);
  std::printf("probe: %d processed, %d refused, %d refused but changed\n", processed, refused,
              changedWhenRefused);
  return changedWhenRefused == 0 ? 0 : 2;
}
