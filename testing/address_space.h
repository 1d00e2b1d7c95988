// Included once by each test program that provokes failed allocations: under AddressSanitizer,
// requests above 512 MiB fail and come back as null, as they do in the plain build when the
// address space is capped.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define BLUR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLUR_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef BLUR_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}
#else
constexpr bool kAddressSanitizer = false;
#endif

// While it lives, the process may grow by at most 256 MiB of address space, so that a request
// for a gigabyte fails. The sanitizer's allocator needs the address space; its own size limit
// above stands in for the cap there.
class ScarceAddressSpace {
 public:
  ScarceAddressSpace() {
    if (getrlimit(RLIMIT_AS, &saved_) != 0) return;
    FILE* status = fopen("/proc/self/statm", "r");
    if (status == nullptr) return;
    unsigned long pages = 0;
    const bool read = fscanf(status, "%lu", &pages) == 1;
    fclose(status);
    if (!read) return;
    rlimit capped = saved_;
    capped.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (256ul << 20);
    capped_ = kAddressSanitizer || setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~ScarceAddressSpace() { Release(); }
  ScarceAddressSpace(const ScarceAddressSpace&) = delete;
  ScarceAddressSpace& operator=(const ScarceAddressSpace&) = delete;

  bool capped() const { return capped_; }
  // Gives the address space back early, before the test's own checks allocate.
  void Release() {
    if (capped_ && !kAddressSanitizer) setrlimit(RLIMIT_AS, &saved_);
    capped_ = false;
  }

 private:
  rlimit saved_{};
  bool capped_ = false;
};
