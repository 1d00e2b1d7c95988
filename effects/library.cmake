# Mask, blur and replacement stages, the engine behind the C functions, and the shared
# library img_bg_blur.
find_library(BLUR_LIBYUV yuv REQUIRED)

# Pixel stages: plane functions with reference paths.
add_library(blur_effect_stages STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/planes/mask_planes.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/planes/blur_planes.cc)
target_include_directories(blur_effect_stages PUBLIC ${PROJECT_SOURCE_DIR})
# Row kernels are written for the vectoriser (which needs float selects without trap
# semantics); identical float results across paths need no contraction into fused
# multiply-adds.
target_compile_options(blur_effect_stages PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3>
                       -ffp-contract=off -fno-trapping-math)

# The engine and the C functions, without the segmentation runtime: the shared library links
# the real one, tests may link a stand-in.
# The C functions are an object library so that every one of them lands in the shared library.
add_library(blur_effects_core OBJECT
    ${CMAKE_CURRENT_SOURCE_DIR}/engine.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/library.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/library_log.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/tone.cc)
target_link_libraries(blur_effects_core PUBLIC blur_effect_stages blur_external ${BLUR_LIBYUV})
if(TARGET blur_tone_stages)
  target_link_libraries(blur_effects_core PUBLIC blur_tone_stages)
  target_compile_definitions(blur_effects_core PRIVATE BLUR_HAVE_TONE_STAGES=1)
endif()

if(TARGET blur_segmentation)
  add_library(img_bg_blur SHARED)
  target_link_libraries(img_bg_blur PRIVATE blur_effects_core blur_segmentation)
  target_link_options(img_bg_blur PRIVATE
      -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/img_bg_blur.map)
  # Every symbol resolved at link time, except in sanitizer builds whose runtime comes with
  # the executable.
  if(BLUR_SANITIZER STREQUAL "" AND NOT BLUR_FUZZ)
    target_link_options(img_bg_blur PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(img_bg_blur PROPERTIES
      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/img_bg_blur.map)
  install(TARGETS img_bg_blur LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# Tests of the engine and the C functions against a stand-in segmenter.
add_library(blur_fake_segmentation STATIC EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_SOURCE_DIR}/testing/fake_segmenter.cc)
target_include_directories(blur_fake_segmentation PUBLIC ${PROJECT_SOURCE_DIR})

blur_add_test(effects_stages_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/planes/mask_planes_test.cc
            ${CMAKE_CURRENT_SOURCE_DIR}/planes/blur_planes_test.cc
    LIBS blur_effect_stages)
blur_add_test(effects_library_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/library_test.cc
    LIBS blur_effects_core blur_fake_segmentation)

# The engine with the real models on real photographs.
if(TARGET blur_segmentation_test_support)
  blur_add_test(effects_photo_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/photo_test.cc
      LIBS blur_effects_core blur_segmentation_test_support)
endif()
if(TARGET img_bg_blur AND TARGET blur_segmentation_test_support)
  blur_add_test(effects_shared_library_test
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shared_library_test.cc
      LIBS img_bg_blur blur_segmentation_test_support blur_external ${BLUR_LIBYUV})
endif()
