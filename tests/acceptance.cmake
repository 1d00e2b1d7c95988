# The demo's three runs on a short clip, through the installed-style programs: real worker, real
# effects library, real models, real photographs.
blur_add_test(acceptance_test SOURCES acceptance/acceptance_test.cc
    LIBS blur_host_parts blur_testing_files blur_testing_processes)
blur_test_programs(acceptance_test BLUR_HOST=blur-host BLUR_WORKER=blur-worker)

# The same runs made by the Windows tree's programs under Wine too, and compared with the Linux
# programs' frame for frame: label "wine", run by scripts/windows.sh once that tree is built
# and its Wine prefix booted, with the tree in BLUR_WINDOWS_TREE.
find_program(BLUR_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(TARGET acceptance_test AND BLUR_WINE64 AND BLUR_SANITIZER STREQUAL "")
  blur_add_test(wine_acceptance_test SOURCES acceptance/acceptance_test.cc
      LIBS blur_host_parts blur_testing_files blur_testing_processes LABELS wine PREFIX wine.)
  blur_test_programs(wine_acceptance_test BLUR_HOST=blur-host BLUR_WORKER=blur-worker)
  target_compile_definitions(wine_acceptance_test PRIVATE BLUR_WINE64="${BLUR_WINE64}")
endif()
