// Marks a row kernel written for the compiler's vectoriser: on x86-64 it is built twice, for
// AVX2 and for the baseline, and the loader picks one for the processor.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(BLUR_NO_CLONES)
#define BLUR_VECTORIZE __attribute__((target_clones("avx2", "default")))
#else
#define BLUR_VECTORIZE
#endif
