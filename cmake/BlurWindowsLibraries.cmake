# libpng, libjpeg-turbo and libyuv for Windows, which Debian ships for Linux only: their
# Debian source packages (cmake/windows-libraries.list), cross-built by
# scripts/windows-libraries.sh into a prefix of the build tree. Built once; again only when
# the list, the script or the toolchain changes.
set(BLUR_WINDOWS_LIBRARIES_DIR ${PROJECT_BINARY_DIR}/windows-libraries CACHE PATH
    "Where the Windows builds of the outside libraries are made and kept")
set(_blur_libraries_inputs
    ${PROJECT_SOURCE_DIR}/cmake/windows-libraries.list
    ${PROJECT_SOURCE_DIR}/scripts/windows-libraries.sh
    ${PROJECT_SOURCE_DIR}/scripts/debian-sources.sh
    ${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64.cmake)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_blur_libraries_inputs})
set(_blur_libraries_key "")
foreach(input ${_blur_libraries_inputs})
  file(SHA256 ${input} _blur_sum)
  string(APPEND _blur_libraries_key "${_blur_sum}\n")
endforeach()

set(_blur_prefix ${BLUR_WINDOWS_LIBRARIES_DIR}/prefix)
set(_blur_stamp ${_blur_prefix}/built-from)
set(_blur_built_key "")
if(EXISTS ${_blur_stamp})
  file(READ ${_blur_stamp} _blur_built_key)
endif()
if(NOT _blur_built_key STREQUAL _blur_libraries_key)
  message(STATUS "Building libpng, libjpeg-turbo and libyuv for Windows (once)")
  file(REMOVE_RECURSE ${_blur_prefix})
  cmake_host_system_information(RESULT _blur_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(_blur_cores GREATER 6)
    set(_blur_cores 6)
  endif()
  file(MAKE_DIRECTORY ${BLUR_WINDOWS_LIBRARIES_DIR})
  set(_blur_log ${BLUR_WINDOWS_LIBRARIES_DIR}/build.log)
  execute_process(
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-libraries.sh ${_blur_prefix}
              ${BLUR_WINDOWS_LIBRARIES_DIR}/work ${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64.cmake
              ${_blur_cores}
      RESULT_VARIABLE _blur_result
      OUTPUT_FILE ${_blur_log} ERROR_FILE ${_blur_log})
  if(NOT _blur_result EQUAL 0)
    file(READ ${_blur_log} _blur_output)
    message(FATAL_ERROR "The Windows libraries could not be built (${_blur_log}):\n${_blur_output}")
  endif()
  file(WRITE ${_blur_stamp} "${_blur_libraries_key}")
endif()

# Found like the cross tree's own libraries.
list(APPEND CMAKE_FIND_ROOT_PATH ${_blur_prefix})
