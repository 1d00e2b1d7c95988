# Selfie segmentation: inference, the mask step at 1280x720, load, allocations per run.
blur_add_benchmark(segmentation_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
    LIBS blur_segmentation blur_allocation_counter blur_face_scenes blur::yuv)
# The same on Debian 12's XNNPACK, the fallback, which scripts/bench.sh runs right after the
# first for the inference figures of both side by side (two XNNPACKs cannot share a program).
if(TARGET blur_segmentation_xnnpack2022)
  blur_add_benchmark(segmentation_xnnpack2022_bench
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
      LIBS blur_segmentation_xnnpack2022 blur_allocation_counter blur_face_scenes blur::yuv)
endif()
