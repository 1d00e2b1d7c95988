# The Debian package, unpacked as dpkg does; run by scripts/test.sh after scripts/package.sh,
# with the label "package" (the plain run leaves it out).
blur_add_test(package_test SOURCES package/package_test.cc LABELS package
    LIBS blur_testing_processes blur_testing_media_session blur_testing_files)
if(TARGET package_test)
  target_compile_definitions(package_test PRIVATE BLUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      BLUR_HOMEPAGE="${PROJECT_HOMEPAGE_URL}")
endif()
# Built from source, XNNPACK is inside libimg_bg_blur; Debian 12's is a dependency.
if(TARGET package_test AND BLUR_XNNPACK_FROM STREQUAL "source")
  target_compile_definitions(package_test PRIVATE BLUR_XNNPACK_INSIDE=1)
endif()
