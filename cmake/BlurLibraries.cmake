# blur_shared_library(TARGET MAP file)
# A shared library that exports only what MAP lists (a linker version script), or on Windows
# only what its sources mark; there named without "lib" and placed beside the executables,
# where Windows looks for it.
function(blur_shared_library target map)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  else()
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${map})
  endif()
endfunction()
