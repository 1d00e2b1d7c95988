# The effects library: each effect alone and all together at 1280x720 and 1920x1080.
blur_add_benchmark(effects_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects_bench.cc
    LIBS blur_effects_core blur_segmentation blur_testing_allocations blur_effects_testing)
# The mask's blends told its chunks that are 0 or 255 throughout by the expansion, against
# blends that read the whole mask, alternating in one process.
blur_add_benchmark(mask_blend_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mask_blend_bench.cc
    LIBS blur_effects_core blur_segmentation blur_effects_testing)
# Person-mask quality against reference masks (folders given on the command line), with the
# mask's speed and stability at 1280x720.
blur_add_benchmark(mask_quality
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mask_quality.cc ${CMAKE_CURRENT_LIST_DIR}/body_mask.cc
    LIBS blur_effects_core blur_segmentation blur_segmentation_testing blur_background
    blur_effects_testing)
# Frames per second of the engine for each inference thread count, with the machine's load.
blur_add_benchmark(inference_threads
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/inference_threads.cc
    LIBS blur_effects_core blur_segmentation blur_effects_testing)
