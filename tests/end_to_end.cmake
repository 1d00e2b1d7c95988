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
blur_test_programs(end_to_end_test BLUR_HOST=blur-host
    EXCHANGE_TEST_WORKER=exchange_test_worker BLUR_WORKER_TEST=blur-worker-test
    BLUR_WORKER=blur-worker)
if(NOT WIN32)
  blur_test_programs(end_to_end_test LIMITED_LAUNCHER=exchange_limited_launcher)
endif()
