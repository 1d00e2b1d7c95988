# The installed tree: the exchange's exported symbols, and a host built against it.
blur_add_test(install_test SOURCES install/install_test.cc
    LIBS blur_testing_processes)
if(TARGET install_test)
  # A consumer of an instrumented library is instrumented the same way.
  string(JOIN " " _blur_consumer_flags ${_blur_sanitize_flags})
  target_compile_definitions(install_test PRIVATE BLUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      BLUR_CONSUMER_FLAGS="${_blur_consumer_flags}")
endif()
