// Helpers shared by the segmentation tests: real pictures decoded with libpng, resized into a
// model's input, and the models' paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace effects::segmentation {
namespace testing {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB, rows top to bottom, no padding
};

// Reads a PNG of any colour type as 8-bit RGB (grey is expanded, alpha dropped).
bool ReadPngAsRgb(const std::string& path, RgbPicture* picture, std::string* error);

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
};

// Scales the `crop` part of `picture` bilinearly (pixel centres aligned) into a width x height
// model input of floats in [0, 1].
void ResizeIntoInput(const RgbPicture& picture, const Box& crop, int width, int height,
                     float* input);

// Makes folders nested under `parent` until the path is at least `length` bytes long, with
// names of 200 bytes, every other one in two-byte UTF-8 characters. The path, or empty.
std::string MakeDeepFolder(const std::string& parent, size_t length);

std::string PicturePath(const char* name);
std::string ModelPath(const char* file);

}  // namespace testing
}  // namespace effects::segmentation
