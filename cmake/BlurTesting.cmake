# blur_add_test(NAME SOURCES file... [LIBS lib...] [LABELS label...] [PREFIX text])
# A GoogleTest executable whose cases CTest discovers, their names led by PREFIX when given.
# Label "threaded" marks the tests that the ThreadSanitizer build runs.
function(blur_add_test name)
  if(NOT BLUR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      BLUR_TEST_PICTURES_DIR="${BLUR_TEST_PICTURES_DIR}"
      BLUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_PREFIX}"
                       PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# blur_add_fuzzer(NAME SOURCES file... [LIBS lib...])
# A libFuzzer target, built only with BLUR_FUZZ.
function(blur_add_fuzzer name)
  if(NOT BLUR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# blur_add_benchmark(NAME SOURCES file... [LIBS lib...])
function(blur_add_benchmark name)
  if(NOT BLUR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
      BLUR_TEST_PICTURES_DIR="${BLUR_TEST_PICTURES_DIR}"
      BLUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
