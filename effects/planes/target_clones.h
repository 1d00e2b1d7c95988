// Marks a hot loop to be built for AVX2 and for the baseline, the variant picked once at load
// time for the processor in use. Both variants compute the same integers; only speed differs.
// BLUR_NO_CLONES (the BLUR_FORCE_BASELINE build, and the baseline test builds) keeps the
// baseline alone, and so does Windows, whose loader has no ifunc to pick a variant with.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32) && \
    !defined(BLUR_NO_CLONES)
#define BLUR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BLUR_CLONES
#endif
