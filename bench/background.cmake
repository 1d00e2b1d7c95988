# Background picture preparation against plain decodes of the same files.
blur_add_benchmark(background_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_bench.cc
  LIBS blur_background_testing blur_processing blur_background blur_effects_testing_recording
      blur_exchange_testing_scripted blur::yuv blur_testing_files)
