# Every outside library, found once, as an imported target. Folders link these names and never
# look a library up themselves.
#   PNG::PNG, JPEG::JPEG, ZLIB::ZLIB   CMake's own find modules
#   blur::yuv                          libyuv (Debian ships no CMake or pkg-config file for it)
#   blur::xnnpack, blur::pthreadpool   the inference runtime
#   blur::flatbuffers                  flatbuffers' headers only; nothing is linked
#   blur::gstreamer, blur::gstreamer_check   GStreamer 1.22 (core, base, video; the check
#                                      library with GstHarness for tests), by pkg-config

find_package(Threads REQUIRED)
if(WIN32)
  # Everything is linked statically into the Windows programs; find_package would take the
  # import library of a DLL.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
if(WIN32)
  include(BlurWindowsLibraries)
endif()
find_package(PNG 1.6 REQUIRED)
find_package(JPEG REQUIRED)

# blur_import_library(TARGET HEADER LIBRARY_NAME...)
# An imported target for a library found by its header and its file name.
function(blur_import_library target header)
  string(MAKE_C_IDENTIFIER "${target}" variable)
  string(TOUPPER "${variable}" variable)
  find_path(${variable}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${variable}_LIBRARY NAMES ${ARGN} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${${variable}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${${variable}_INCLUDE_DIR}")
endfunction()

if(NOT TARGET blur::yuv)
  blur_import_library(blur::yuv libyuv.h yuv)
endif()
if(BLUR_BUILD_SEGMENTATION AND NOT TARGET blur::pthreadpool)
  blur_import_library(blur::pthreadpool pthreadpool.h pthreadpool)
endif()
if(BLUR_BUILD_SEGMENTATION AND NOT TARGET blur::xnnpack)
  blur_import_library(blur::xnnpack xnnpack.h XNNPACK)
  set_property(TARGET blur::xnnpack APPEND PROPERTY INTERFACE_LINK_LIBRARIES blur::pthreadpool)
endif()
if(BLUR_BUILD_SEGMENTATION AND NOT TARGET blur::flatbuffers AND CMAKE_CROSSCOMPILING)
  # Header-only, so the build machine's Debian headers serve a cross build too: only their
  # folder, copied into the tree, so that no other header of the build machine's is reachable.
  find_path(BLUR_FLATBUFFERS_HOST_DIR flatbuffers/flatbuffers.h PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${BLUR_FLATBUFFERS_HOST_DIR}/flatbuffers
       DESTINATION ${PROJECT_BINARY_DIR}/flatbuffers-headers)
  add_library(blur::flatbuffers INTERFACE IMPORTED GLOBAL)
  set_target_properties(blur::flatbuffers PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/flatbuffers-headers)
elseif(BLUR_BUILD_SEGMENTATION AND NOT TARGET blur::flatbuffers)
  find_path(BLUR_FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
  add_library(blur::flatbuffers INTERFACE IMPORTED GLOBAL)
  set_target_properties(blur::flatbuffers PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${BLUR_FLATBUFFERS_INCLUDE_DIR}")
endif()

if(BLUR_BUILD_GSTREAMER AND NOT TARGET blur::gstreamer)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BLUR_GSTREAMER REQUIRED IMPORTED_TARGET GLOBAL gstreamer-1.0>=1.22
      gstreamer-base-1.0 gstreamer-video-1.0)
  add_library(blur::gstreamer ALIAS PkgConfig::BLUR_GSTREAMER)
  if(BLUR_BUILD_TESTS)
    pkg_check_modules(BLUR_GSTREAMER_CHECK REQUIRED IMPORTED_TARGET GLOBAL gstreamer-check-1.0)
    add_library(blur::gstreamer_check ALIAS PkgConfig::BLUR_GSTREAMER_CHECK)
  endif()
endif()

# Test support links GoogleTest for benchmarks too. The Windows build compiles it from
# Debian's googletest sources with the cross compiler.
if(WIN32 AND BLUR_BUILD_TEST_SUPPORT)
  set(BLUR_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BLUR_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
elseif(BLUR_BUILD_TEST_SUPPORT OR BLUR_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(BLUR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
