# libpng, libjpeg-turbo and libyuv for Windows, which Debian ships for Linux only: their
# Debian source packages, cross-built once into a prefix of the build tree.
set(BLUR_WINDOWS_LIBRARIES_READY OFF)
