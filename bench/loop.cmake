# The processing loop's throughput and the cost of one log line, against the test doubles.
if(TARGET recording_effects AND TARGET scripted_exchange AND TARGET test_log
   AND TARGET blur_allocation_counter)
  blur_add_benchmark(loop_bench SOURCES loop_bench.cc
      LIBS test_log worker_core recording_effects scripted_exchange blur_allocation_counter)
endif()
