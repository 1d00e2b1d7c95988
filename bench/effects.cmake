# The effects library: each effect alone and all together at 1280x720 and 1920x1080.
blur_add_benchmark(effects_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/effects_bench.cc
    LIBS blur_effects_core blur_segmentation blur_allocation_counter blur_face_scenes)
