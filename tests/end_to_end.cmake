# End-to-end tests: blur-host, the exchange and a worker as real processes.

# The worker built against the recording effects double, which leaves frames as they are.
add_executable(blur-worker-test ${PROJECT_SOURCE_DIR}/app/main.cc)
target_link_libraries(blur-worker-test PRIVATE blur_app blur_processing orxmemory_shared
    blur_effects_testing_recording)

# On Windows (under Wine) the programs' own cases: files and pipes in binary mode, settings and
# sizes changing mid-stream, and either process killed under the other.
if(WIN32)
  blur_add_test(end_to_end_test SOURCES end_to_end/end_to_end_windows_test.cc
      LIBS blur_testing_files blur_testing_video LABELS threaded)
else()
  blur_add_test(end_to_end_test SOURCES end_to_end/end_to_end_test.cc
      LIBS orxmemory_shared blur_testing_files blur_testing_processes blur_testing_video
      LABELS threaded)
endif()
if(TARGET end_to_end_test)
  add_dependencies(end_to_end_test blur-host exchange_test_worker blur-worker-test blur-worker)
  target_compile_definitions(end_to_end_test PRIVATE
      BLUR_HOST="$<TARGET_FILE:blur-host>"
      EXCHANGE_TEST_WORKER="$<TARGET_FILE:exchange_test_worker>"
      BLUR_WORKER_TEST="$<TARGET_FILE:blur-worker-test>"
      BLUR_WORKER="$<TARGET_FILE:blur-worker>")
  if(NOT WIN32)
    add_dependencies(end_to_end_test exchange_limited_launcher)
    target_compile_definitions(end_to_end_test PRIVATE
        LIMITED_LAUNCHER="$<TARGET_FILE:exchange_limited_launcher>")
  endif()
endif()
