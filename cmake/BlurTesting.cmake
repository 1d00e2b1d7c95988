# Test, fuzz and benchmark programs, each an executable of SOURCES linked with LIBS and told
# where the test photographs and the build tree are.
function(_blur_add_program name sources)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_definitions(${name} PRIVATE
      BLUR_TEST_PICTURES_DIR="${BLUR_TEST_PICTURES_DIR}"
      BLUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# blur_add_test(NAME SOURCES file... [LIBS lib...] [LABELS label...] [PREFIX text])
# A GoogleTest executable whose cases CTest discovers, their names led by PREFIX when given.
# Label "threaded" marks the tests that the ThreadSanitizer build runs.
function(blur_add_test name)
  if(NOT BLUR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  _blur_add_program(${name} "${ARG_SOURCES}"
      ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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
  _blur_add_program(${name} "${ARG_SOURCES}" ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# blur_add_benchmark(NAME SOURCES file... [LIBS lib...])
function(blur_add_benchmark name)
  if(NOT BLUR_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  _blur_add_program(${name} "${ARG_SOURCES}" ${ARG_LIBS} benchmark::benchmark)
endfunction()

# blur_test_programs(TARGET DEFINITION=program...)
# The test or benchmark TARGET runs these programs of the build: each is built before it, and
# its path is the compile definition named before it. Nothing when TARGET is not built.
function(blur_test_programs target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} definition)
    math(EXPR after "${at} + 1")
    string(SUBSTRING "${pair}" ${after} -1 program)
    add_dependencies(${target} ${program})
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
  endforeach()
endfunction()
