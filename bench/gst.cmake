# blurworker in a pipeline against blur-host and against identity, in the same run.
if(TARGET blur_gst_element)
  blur_add_benchmark(gst_bench SOURCES gst_bench.cc element_probes.h
      LIBS blur_gst_element bench_host_runs)
endif()
if(TARGET gst_bench)
  add_dependencies(gst_bench blur-worker blur-host)
  target_compile_definitions(gst_bench PRIVATE BENCH_WORKER="$<TARGET_FILE:blur-worker>"
      BENCH_BLUR_HOST="$<TARGET_FILE:blur-host>")
endif()
