# The installed tree: the exchange's exported symbols, and a host built against it.
blur_add_test(install_test SOURCES install/install_test.cc)
if(TARGET install_test)
  target_compile_definitions(install_test PRIVATE BLUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
