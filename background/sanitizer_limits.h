// Included once by each test program that provokes failed allocations: under AddressSanitizer,
// requests above 512 MiB fail and come back as null, as they do in the plain build when the
// address space is capped.
#pragma once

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
