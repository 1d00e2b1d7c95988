// The window of a picture that has the frame's aspect ratio, around the picture's centre.
#pragma once

#include <cstdint>

namespace background {

struct CropWindow {
  int32_t x;  // first column
  int32_t y;  // first row
  int32_t width;
  int32_t height;
};

// An odd excess leaves its odd column or row inside the window, so the window can be one
// pixel wider or taller than the exact ratio. The window keeps at least one column and one row
// of a picture that has them. Sizes must not be negative.
CropWindow CenterCrop(int32_t pictureWidth, int32_t pictureHeight, int32_t frameWidth,
                      int32_t frameHeight);

}  // namespace background
