// Counts heap allocations of the whole process (C and C++, XNNPACK's included) by wrapping
// glibc's allocator. For tests and benchmarks only, never with a sanitizer, which wraps the
// allocator itself.
#pragma once

namespace test_support {

// Allocations (malloc, calloc, realloc, aligned forms) since the process started.
long AllocationCount();

}  // namespace test_support
