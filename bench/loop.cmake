# The processing loop's throughput and the cost of one log line, against the test doubles.
blur_add_benchmark(loop_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/loop_bench.cc
    LIBS blur_log_testing blur_processing blur_log blur_effects_testing_recording
         blur_exchange_testing_scripted blur_testing_allocations)
