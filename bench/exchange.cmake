# Frames through a worker process over the exchange, against the Y4M reading and writing that
# the host does anyway and against one memcpy of each frame.
blur_add_benchmark(exchange_bench SOURCES exchange_bench.cc
    LIBS orxmemory_shared blur_host_parts blur_testing_files)
if(TARGET exchange_bench)
  # The real worker, with its effects switched off.
  add_dependencies(exchange_bench blur-worker)
  target_compile_definitions(exchange_bench PRIVATE BENCH_WORKER="$<TARGET_FILE:blur-worker>"
      BENCH_WORKER_NAME="blur-worker")
endif()
