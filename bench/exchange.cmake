# Frames through a worker process over the exchange, against the Y4M reading and writing that
# the host does anyway and against one memcpy of each frame.
blur_add_benchmark(exchange_bench SOURCES exchange_bench.cc LIBS orxmemory_shared blur_host_parts)
if(TARGET exchange_bench)
  # The real worker when it is built, else the worker with the recording effects double, else
  # the exchange's smallest worker; blur-worker is made once the whole project has been read.
  set(_blur_bench_fallback exchange_test_worker)
  if(TARGET blur-worker-test)
    set(_blur_bench_fallback blur-worker-test)
  endif()
  set(_blur_real "$<TARGET_EXISTS:blur-worker>")
  target_compile_definitions(exchange_bench PRIVATE
      BENCH_WORKER="$<${_blur_real}:$<TARGET_FILE:blur-worker>>$<$<NOT:${_blur_real}>:$<TARGET_FILE:${_blur_bench_fallback}>>"
      BENCH_WORKER_NAME="$<${_blur_real}:blur-worker>$<$<NOT:${_blur_real}>:${_blur_bench_fallback}>")
  if(TARGET ${_blur_bench_fallback})
    add_dependencies(exchange_bench ${_blur_bench_fallback})
  endif()
  function(blur_exchange_bench_needs_worker)
    if(TARGET blur-worker)
      add_dependencies(exchange_bench blur-worker)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL blur_exchange_bench_needs_worker)
endif()
