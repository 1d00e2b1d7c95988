// Helpers shared by the segmentation tests: real pictures decoded with libpng, resized into a
// model's input, and the models' paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace segmentation {
namespace testing {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB, rows top to bottom, no padding
};

// Decodes a PNG of any colour type into 8-bit RGB (grey is expanded, alpha dropped).
bool DecodePng(const std::string& path, RgbPicture* picture, std::string* error);

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
};

// Scales the `crop` part of `picture` bilinearly (pixel centres aligned) into a width x height
// model input of floats in [0, 1].
void ResizeIntoInput(const RgbPicture& picture, const Box& crop, int width, int height,
                     float* input);

std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

std::string PicturePath(const char* name);
std::string ModelPath(const char* file);

}  // namespace testing
}  // namespace segmentation
