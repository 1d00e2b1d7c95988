// PNG files read with libpng, for the tests and benchmarks that start from real photographs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB, rows top to bottom, no padding
};

// Reads a PNG of any colour type as 8-bit RGB (grey is expanded, alpha dropped). False, with
// the path and libpng's reason in `error`, when the file cannot be read.
bool ReadPngAsRgb(const std::string& path, RgbPicture* picture, std::string* error);

}  // namespace test_support
