# Every outside library, found once, as an imported target. Folders link these names and never
# look a library up themselves.
#   PNG::PNG, JPEG::JPEG, ZLIB::ZLIB   CMake's own find modules
#   blur::yuv                          libyuv (Debian ships no CMake or pkg-config file for it)
#   blur::xnnpack, blur::pthreadpool   the inference runtime (blur::cpuinfo with it when built
#                                      here); blur::xnnpack2022 and blur::pthreadpool2022
#                                      Debian 12's, for its tests and benchmark, when installed
#   blur::flatbuffers                  flatbuffers' headers only; nothing is linked
#   blur::gstreamer, blur::gstreamer_check   GStreamer 1.22 (core, base, video; the check
#                                      library with GstHarness for tests), by pkg-config
#   blur::gstreamer_app, blur::gio     GStreamer's app library and GIO (the session bus), for
#                                      blur-camera, by pkg-config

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

# The inference runtime. "source": XNNPACK, pthreadpool and cpuinfo of the Debian 13 source
# packages in cmake/xnnpack.list, built by scripts/xnnpack.sh as static libraries once per
# machine and system into BLUR_XNNPACK_CACHE_DIR, which every build tree shares; the same
# version on Linux and Windows gives a frame the same mask on both. "system": Debian 12's
# libxnnpack-dev (a 2022 snapshot), Linux only. When the pinned sources cannot be fetched,
# Linux falls back to "system": its API differs from the 2024 one only in the flag the network
# builder tests for, its person probabilities differ by less than 1e-3 with no mask pixel
# flipping at 0.5 on the test photographs, and the product keeps working. Windows has no other
# runtime: there the configure step fails.
set(BLUR_XNNPACK source CACHE STRING "Where XNNPACK comes from: source or system")
set_property(CACHE BLUR_XNNPACK PROPERTY STRINGS source system)
set(BLUR_XNNPACK_CACHE_DIR ${PROJECT_SOURCE_DIR}/.cache/xnnpack CACHE PATH
    "Where the builds of XNNPACK from source are kept, shared by every build tree")
if(NOT BLUR_XNNPACK MATCHES "^(source|system)$")
  message(FATAL_ERROR "BLUR_XNNPACK must be source or system, not '${BLUR_XNNPACK}'")
endif()
if(WIN32 AND BLUR_XNNPACK STREQUAL "system")
  message(FATAL_ERROR "BLUR_XNNPACK=system needs a Linux build: Debian has no Windows XNNPACK")
endif()
# What the segmentation is linked against: source or system.
set(BLUR_XNNPACK_FROM ${BLUR_XNNPACK})

if(BLUR_XNNPACK STREQUAL "source" AND NOT TARGET blur::xnnpack)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/xnnpack.list
               ${PROJECT_SOURCE_DIR}/cmake/xnnpack/CMakeLists.txt
               ${PROJECT_SOURCE_DIR}/scripts/xnnpack.sh
               ${PROJECT_SOURCE_DIR}/scripts/debian-sources.sh)
  if(WIN32)
    set(_blur_xnnpack_system windows)
  else()
    set(_blur_xnnpack_system linux)
  endif()
  cmake_host_system_information(RESULT _blur_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(_blur_cores GREATER 6)
    set(_blur_cores 6)
  endif()
  # Prints its progress and failures on stderr, which are shown; the build's own output goes to
  # the log.
  set(_blur_xnnpack_log ${PROJECT_BINARY_DIR}/xnnpack-build.log)
  execute_process(
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/xnnpack.sh ${BLUR_XNNPACK_CACHE_DIR}
              ${_blur_xnnpack_system} ${_blur_cores} ${_blur_xnnpack_log}
      RESULT_VARIABLE _blur_result
      OUTPUT_VARIABLE _blur_xnnpack_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE _blur_xnnpack_messages ECHO_ERROR_VARIABLE)
  if(_blur_result EQUAL 2 AND WIN32)
    # A Windows product without person segmentation would do nothing visible.
    message(FATAL_ERROR "The pinned XNNPACK sources could not be fetched (above): Windows has "
                        "no other XNNPACK")
  elseif(_blur_result EQUAL 2)
    message(WARNING "The pinned XNNPACK sources could not be fetched: falling back to "
                    "Debian 12's libxnnpack-dev")
    set(BLUR_XNNPACK_FROM system)
  elseif(NOT _blur_result EQUAL 0)
    message(FATAL_ERROR "XNNPACK could not be built (${_blur_xnnpack_log})")
  else()
    message(STATUS "XNNPACK: ${_blur_xnnpack_prefix}")
    # blur_import_static(TARGET LIBRARY_NAME [LINKED...])
    function(blur_import_static target name)
      add_library(${target} STATIC IMPORTED GLOBAL)
      set_target_properties(${target} PROPERTIES
          IMPORTED_LOCATION ${_blur_xnnpack_prefix}/lib/lib${name}.a
          INTERFACE_INCLUDE_DIRECTORIES ${_blur_xnnpack_prefix}/include
          INTERFACE_LINK_LIBRARIES "${ARGN}")
    endfunction()
    blur_import_static(blur::pthreadpool pthreadpool Threads::Threads)
    blur_import_static(blur::cpuinfo cpuinfo)
    blur_import_static(blur::xnnpack_microkernels microkernels-prod)
    set(_blur_math_library "")
    if(NOT WIN32)
      set(_blur_math_library m)
    endif()
    blur_import_static(blur::xnnpack XNNPACK blur::xnnpack_microkernels blur::cpuinfo
                       blur::pthreadpool ${_blur_math_library})
  endif()
endif()
if(BLUR_XNNPACK_FROM STREQUAL "system" AND NOT TARGET blur::xnnpack)
  blur_import_library(blur::pthreadpool pthreadpool.h pthreadpool)
  blur_import_library(blur::xnnpack xnnpack.h XNNPACK)
  set_property(TARGET blur::xnnpack APPEND PROPERTY INTERFACE_LINK_LIBRARIES blur::pthreadpool)
endif()
# Debian 12's runtime beside the one built here, for the tests of the fallback and the
# benchmark that compares the two; never linked into the product.
if(BLUR_BUILD_TEST_SUPPORT AND NOT WIN32 AND BLUR_XNNPACK_FROM STREQUAL "source" AND NOT TARGET blur::xnnpack2022)
  find_library(BLUR_XNNPACK2022_LIBRARY XNNPACK)
  find_library(BLUR_PTHREADPOOL2022_LIBRARY pthreadpool)
  find_path(BLUR_XNNPACK2022_INCLUDE_DIR xnnpack.h)
  if(BLUR_XNNPACK2022_LIBRARY AND BLUR_PTHREADPOOL2022_LIBRARY AND BLUR_XNNPACK2022_INCLUDE_DIR)
    add_library(blur::pthreadpool2022 UNKNOWN IMPORTED GLOBAL)
    set_target_properties(blur::pthreadpool2022 PROPERTIES
        IMPORTED_LOCATION ${BLUR_PTHREADPOOL2022_LIBRARY})
    add_library(blur::xnnpack2022 UNKNOWN IMPORTED GLOBAL)
    set_target_properties(blur::xnnpack2022 PROPERTIES
        IMPORTED_LOCATION ${BLUR_XNNPACK2022_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${BLUR_XNNPACK2022_INCLUDE_DIR}
        INTERFACE_LINK_LIBRARIES blur::pthreadpool2022)
  else()
    message(STATUS "No libxnnpack-dev: the tests and benchmark of Debian 12's XNNPACK are left out")
  endif()
endif()
if(NOT TARGET blur::flatbuffers AND CMAKE_CROSSCOMPILING)
  # Header-only, so the build machine's Debian headers serve a cross build too: only their
  # folder, copied into the tree, so that no other header of the build machine's is reachable.
  find_path(BLUR_FLATBUFFERS_HOST_DIR flatbuffers/flatbuffers.h PATHS /usr/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${BLUR_FLATBUFFERS_HOST_DIR}/flatbuffers
       DESTINATION ${PROJECT_BINARY_DIR}/flatbuffers-headers)
  add_library(blur::flatbuffers INTERFACE IMPORTED GLOBAL)
  set_target_properties(blur::flatbuffers PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/flatbuffers-headers)
elseif(NOT TARGET blur::flatbuffers)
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
  pkg_check_modules(BLUR_GSTREAMER_APP REQUIRED IMPORTED_TARGET GLOBAL gstreamer-app-1.0)
  add_library(blur::gstreamer_app ALIAS PkgConfig::BLUR_GSTREAMER_APP)
  pkg_check_modules(BLUR_GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0 gio-unix-2.0)
  add_library(blur::gio ALIAS PkgConfig::BLUR_GIO)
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
