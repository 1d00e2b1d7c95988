# Selfie segmentation: inference, the mask step at 1280x720, load, allocations per run.
if(NOT TARGET blur_allocation_counter)
  message(STATUS "segmentation_bench needs a build without sanitizers")
  return()
endif()
find_library(BLUR_YUV_LIBRARY yuv REQUIRED)
pkg_check_modules(BENCH_PNG REQUIRED IMPORTED_TARGET libpng)
blur_add_benchmark(segmentation_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
    LIBS blur_segmentation blur_allocation_counter ${BLUR_YUV_LIBRARY} PkgConfig::BENCH_PNG)
