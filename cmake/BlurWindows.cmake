# Settings of the Windows build (cross-compiled with cmake/toolchains/mingw-w64.cmake).

# Windows 10 and later; the system headers without their min/max macros and rarely used parts.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Programs cross-built here run under Wine, in a prefix of the build tree's own that
# scripts/windows.sh boots before the tests and stops after them. Quiet: Wine's own
# diagnostics would mix with the tests' output.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(BLUR_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix CACHE PATH
      "Wine prefix the Windows programs of this tree run in")
  # The DLLs lie beside blur-worker.exe at the top of the tree; test programs elsewhere, and
  # the workers they start, find them through Wine's PATH.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${BLUR_WINE_PREFIX} WINEDEBUG=-all WINEPATH=Z:${PROJECT_BINARY_DIR}
      ${CMAKE_CROSSCOMPILING_EMULATOR})
  # Tests are listed when ctest runs, under Wine, rather than when they are built.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
