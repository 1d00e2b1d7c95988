# Face beauty and low light: the stages and their plane functions against the references.
blur_add_benchmark(tone_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tone_bench.cc
    LIBS blur_effect_stages blur_effects_testing)
# The low-light denoise on a dark noisy clip: noise, detail, trail and time against the curve
# alone, in the same run.
blur_add_benchmark(denoise_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/denoise_bench.cc
    LIBS blur_effect_stages blur_effects_testing)
