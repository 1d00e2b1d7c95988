# The virtual-camera script's choice of output and the pipeline it builds.
blur_add_test(virtual_camera_test SOURCES camera/virtual_camera_test.cc
    LIBS blur_testing_processes)
if(TARGET virtual_camera_test)
  target_compile_definitions(virtual_camera_test PRIVATE BLUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
