# Selfie segmentation: inference, the mask step at 1280x720, load, allocations per run.
blur_add_benchmark(segmentation_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
    LIBS blur_segmentation blur_testing_allocations blur_effects_testing blur::yuv)
# The same on Debian 12's XNNPACK, the fallback, which scripts/bench.sh runs right after the
# first for the inference figures of both side by side (two XNNPACKs cannot share a program).
if(TARGET blur_segmentation_xnnpack2022)
  blur_add_benchmark(segmentation_xnnpack2022_bench
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/segmentation_bench.cc
      LIBS blur_segmentation_xnnpack2022 blur_testing_allocations blur_effects_testing blur::yuv)
endif()
# Both models' raw output on the test photographs, written by one build and compared with
# another's: model_outputs write A; model_outputs_xnnpack2022 write B; model_outputs compare A B.
blur_add_benchmark(model_outputs
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_outputs.cc
    LIBS blur_segmentation_testing)
if(TARGET blur_segmentation_testing_xnnpack2022)
  blur_add_benchmark(model_outputs_xnnpack2022
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_outputs.cc
      LIBS blur_segmentation_testing_xnnpack2022)
endif()
