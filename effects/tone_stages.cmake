# Face beauty and low-light enhancement stages (static library blur_tone_stages).
find_library(BLUR_TONE_YUV_LIBRARY NAMES yuv REQUIRED)
add_library(blur_tone_stages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/face_beauty.cc
  ${CMAKE_CURRENT_LIST_DIR}/low_light.cc)
target_include_directories(blur_tone_stages PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(blur_tone_stages PRIVATE ${BLUR_TONE_YUV_LIBRARY})
# No floating-point traps are used; without them the compiler vectorises min, max and
# conversions.
target_compile_options(blur_tone_stages PRIVATE -O3 -fno-trapping-math)

if(NOT (BLUR_BUILD_TESTS OR BLUR_BUILD_BENCHMARKS))
  return()
endif()
# Frames, photographs and guarded buffers for the tests and the benchmark.
pkg_check_modules(BLUR_TONE_PNG REQUIRED IMPORTED_TARGET libpng)
add_library(blur_tone_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/testing/face_scenes.cc)
target_include_directories(blur_tone_test_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(blur_tone_test_support PUBLIC ${BLUR_TONE_YUV_LIBRARY} PkgConfig::BLUR_TONE_PNG)

blur_add_test(tone_stages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/face_beauty_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/low_light_test.cc
  LIBS blur_tone_stages blur_tone_test_support)
blur_add_test(tone_allocation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stage_allocation_test.cc
  LIBS blur_tone_stages blur_tone_test_support)
blur_add_benchmark(tone_bench
  SOURCES ${PROJECT_SOURCE_DIR}/bench/tone_bench.cc
  LIBS blur_tone_stages blur_tone_test_support)
