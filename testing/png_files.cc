/*
 * Decodes a PNG file to packed RGB with libpng's simplified API: the first call reads the header,
 * the second converts the pixels into a buffer sized from it.
 */
#include "testing/png_files.h"

#include <png.h>

namespace test_support {

bool ReadPngAsRgb(const std::string& path, RgbPicture* picture, std::string* error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    *error = path + ": " + image.message;
    return false;
  }
  // PNG_IMAGE_SIZE depends on the format, so this comes first.
  image.format = PNG_FORMAT_RGB;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  picture->pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
    *error = path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace test_support
