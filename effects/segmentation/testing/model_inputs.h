// Helpers shared by the segmentation tests and benchmarks: real pictures resized into a model's
// input, deep model folders, and the pictures' and models' paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/png_files.h"

namespace effects::segmentation {
namespace testing {

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
};

// Scales the `crop` part of `picture` bilinearly (pixel centres aligned) into a width x height
// model input of floats in [0, 1].
void ResizeIntoInput(const test_support::RgbPicture& picture, const Box& crop, int width,
                     int height, float* input);

// Makes folders nested under `parent` until the path is at least `length` bytes long, with
// names of 200 bytes, every other one in two-byte UTF-8 characters. The path, or empty.
std::string MakeDeepFolder(const std::string& parent, size_t length);

std::string PicturePath(const char* name);
std::string ModelPath(const char* file);

}  // namespace testing
}  // namespace effects::segmentation
