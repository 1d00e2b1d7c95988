# blur-camera's latency to a PipeWire consumer (blurworker against identity) and its CPU share
# (the whole camera against its worker), in a media session of the benchmark's own.
if(TARGET blur_camera_parts AND TARGET blur_testing_media_session)
  blur_add_benchmark(camera_bench SOURCES camera_bench.cc element_probes.h
      LIBS blur_camera_parts blur_testing_media_session blur_testing_files blur_testing_processes)
endif()
if(TARGET camera_bench)
  add_executable(camera_consumer camera_consumer.cc)
  target_link_libraries(camera_consumer PRIVATE blur::gstreamer)
  add_dependencies(camera_bench blur-camera gstblurworker blur-worker camera_consumer)
  target_compile_definitions(camera_bench PRIVATE
      BENCH_CAMERA_CONSUMER="$<TARGET_FILE:camera_consumer>")
endif()
