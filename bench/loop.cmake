# The processing loop's throughput and the cost of one log line, against the test doubles.
if(TARGET recording_effects AND TARGET scripted_exchange AND TARGET test_log)
  blur_add_benchmark(loop_bench SOURCES loop_bench.cc
      LIBS test_log worker_core recording_effects scripted_exchange)
endif()
