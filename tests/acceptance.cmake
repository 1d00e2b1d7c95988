# The demo's three runs on a short clip, through the installed-style programs: real worker, real
# effects library, real models, real photographs.
blur_add_test(acceptance_test SOURCES acceptance/acceptance_test.cc
    LIBS blur_host_parts blur_testing_files blur_testing_processes)
if(TARGET acceptance_test)
  add_dependencies(acceptance_test blur-host blur-worker)
  target_compile_definitions(acceptance_test PRIVATE BLUR_HOST="$<TARGET_FILE:blur-host>"
      BLUR_WORKER="$<TARGET_FILE:blur-worker>")
endif()
