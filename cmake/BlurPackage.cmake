# The Debian package (cpack -G DEB in a tree configured for /usr, see scripts/package.sh): the
# worker, blur-host, blur-camera with its user unit, both libraries, the models, the GStreamer
# plugin in the system plugin folder, and the host headers with the CMake and pkg-config files. Dependencies are worked out
# by dpkg-shlibdeps from the binaries, so they name Debian's own packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME blur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "blur developers <blur@example.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "background effects for live video")
# CPack puts the summary in front, as the synopsis line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "blur-worker blurs or replaces the background behind a person, smooths faces\n"
    "and brightens dark video, in a process of its own that a host feeds through\n"
    "shared memory. The package holds the worker, the blur-camera program (a\n"
    "camera for call applications, as a PipeWire node or a v4l2loopback device,\n"
    "its effects changed live over the session bus, with a systemd user unit),\n"
    "the blur-host tool (YUV4MPEG2 in and out, for ffmpeg pipes), the GStreamer\n"
    "element blurworker for live pipelines, and the headers, CMake and pkg-config\n"
    "files for applications that embed the worker.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# gst-inspect-1.0 and gst-launch-1.0, webcams (v4l2src), PipeWire camera nodes (blur-camera's
# default, which needs the PipeWire daemon of the session), and the H.264 decoder
# (gstreamer1.0-libav) that most video files need.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-tools, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-pipewire, gstreamer1.0-libav, pipewire")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "v4l2loopback-dkms, ffmpeg")
# The libraries go to the system library folder: ldconfig runs through its trigger.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Debian's documentation files: the copyright and the compressed changelog.
set(_blur_doc ${CMAKE_INSTALL_DATADIR}/doc/blur)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(blur_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${_blur_doc})

# Manual pages, packaging/man/NAME.1.in, compressed as Debian has them. The date is the
# release's, as in packaging/changelog.
set(BLUR_MANUAL_DATE 2026-12-22)
set(BLUR_MANUAL_PAGES blur-camera blur-host blur-worker)
foreach(_blur_page IN LISTS BLUR_MANUAL_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${_blur_page}.1.in
      ${PROJECT_BINARY_DIR}/man/${_blur_page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${_blur_page}.1.gz
      COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/man/${_blur_page}.1
          > ${PROJECT_BINARY_DIR}/man/${_blur_page}.1.gz
      DEPENDS ${PROJECT_BINARY_DIR}/man/${_blur_page}.1)
  list(APPEND _blur_manual_files ${PROJECT_BINARY_DIR}/man/${_blur_page}.1.gz)
endforeach()
add_custom_target(blur_manual_pages ALL DEPENDS ${_blur_manual_files})
install(FILES ${_blur_manual_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

include(CPack)
