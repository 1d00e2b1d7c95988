# Background picture preparation against plain decodes of the same files.
blur_add_benchmark(background_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_bench.cc
  LIBS picture_fixtures blur_processing blur_background recording_effects scripted_exchange
      blur::yuv blur_testing_files)
