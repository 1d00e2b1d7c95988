# Frames through a worker process over the exchange, against the Y4M reading and writing that
# the host does anyway and against one memcpy of each frame. On Windows, where Google
# Benchmark is not built, the same figures come from a program that times itself.
add_library(exchange_bench_parts STATIC ${CMAKE_CURRENT_LIST_DIR}/exchange_bench_parts.cc
    ${CMAKE_CURRENT_LIST_DIR}/exchange_bench_parts.h)
target_link_libraries(exchange_bench_parts PUBLIC orxmemory_shared blur_exchange_host
    blur_host_parts blur_testing_files)
if(WIN32)
  add_executable(exchange_bench ${CMAKE_CURRENT_LIST_DIR}/exchange_bench_windows.cc)
  target_link_libraries(exchange_bench PRIVATE exchange_bench_parts)
else()
  blur_add_benchmark(exchange_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cc
      LIBS exchange_bench_parts)
endif()
if(TARGET exchange_bench)
  # The real worker, with its effects switched off.
  add_dependencies(exchange_bench blur-worker)
  target_compile_definitions(exchange_bench PRIVATE BENCH_WORKER="$<TARGET_FILE:blur-worker>"
      BENCH_WORKER_NAME="$<TARGET_FILE_NAME:blur-worker>")
endif()
