// Failed allocations on purpose, for the tests that provoke them: under AddressSanitizer,
// requests above 512 MiB fail and come back as null (the options are set where this is
// defined), as they do in the plain build while the address space is capped.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define BLUR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BLUR_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define BLUR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BLUR_THREAD_SANITIZER 1
#endif
#endif

namespace test_support {

#ifdef BLUR_ADDRESS_SANITIZER
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#ifdef BLUR_THREAD_SANITIZER
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// While it lives, the process may grow by at most 256 MiB of address space, so that a request
// for a gigabyte fails. The sanitizer's allocator needs the address space; its own size limit
// above stands in for the cap there. Windows has no such cap that Wine enforces (a job's
// memory limit is accepted and ignored), so there it is never capped.
class ScarceAddressSpace {
 public:
#ifdef _WIN32
  static constexpr bool kSupported = false;
#else
  static constexpr bool kSupported = true;
#endif

  ScarceAddressSpace();
  ~ScarceAddressSpace() { Release(); }
  ScarceAddressSpace(const ScarceAddressSpace&) = delete;
  ScarceAddressSpace& operator=(const ScarceAddressSpace&) = delete;

  bool capped() const { return capped_; }
  // Gives the address space back early, before the test's own checks allocate.
  void Release();

 private:
#ifndef _WIN32
  rlimit saved_{};
#endif
  bool capped_ = false;
};

}  // namespace test_support
