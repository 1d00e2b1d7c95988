#include "testing/address_space.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>

// Every program that links this (an object library, so that it is never left out) has the
// sanitizer fail large requests instead of ending the process.
#ifdef BLUR_ADDRESS_SANITIZER
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}
#endif

namespace test_support {

#ifdef _WIN32
ScarceAddressSpace::ScarceAddressSpace() {}

void ScarceAddressSpace::Release() {}
#else
ScarceAddressSpace::ScarceAddressSpace() {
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

void ScarceAddressSpace::Release() {
  if (capped_ && !kAddressSanitizer) setrlimit(RLIMIT_AS, &saved_);
  capped_ = false;
}
#endif

}  // namespace test_support
