# Selfie segmentation: inference, the mask step at 1280x720, model load.
find_library(BLUR_YUV_LIBRARY yuv REQUIRED)
pkg_check_modules(BENCH_PNG REQUIRED IMPORTED_TARGET libpng)
blur_add_benchmark(segmentation_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
    LIBS blur_segmentation ${BLUR_YUV_LIBRARY} PkgConfig::BENCH_PNG)
