# Selfie segmentation: inference, the mask step at 1280x720, load, allocations per run.
blur_add_benchmark(segmentation_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
    LIBS blur_segmentation blur_allocation_counter blur_face_scenes blur::yuv)
