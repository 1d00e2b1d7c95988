/*
 * Turns a decoded picture into the float values a model takes, and builds the paths and nested
 * folders that tests work with. ResizeIntoInput writes into a buffer the caller owns, with three
 * interleaved channels per pixel. The other helpers return strings.
 */
#include "effects/segmentation/testing/model_inputs.h"

#include <algorithm>
#include <cmath>

#include "effects/segmentation/segmenter.h"
#include "testing/files.h"

namespace effects::segmentation {
namespace testing {

void ResizeIntoInput(const test_support::RgbPicture& picture, const Box& crop, int width,
                     int height, float* input) {
  const float scaleX = static_cast<float>(crop.right - crop.left) / static_cast<float>(width);
  const float scaleY = static_cast<float>(crop.bottom - crop.top) / static_cast<float>(height);
  auto sample = [&](int x, int y, int channel) {
    // Neighbours past an edge repeat the crop's own border pixel, so nothing outside the crop
    // leaks in; a crop without pixels would give clamp reversed bounds.
    x = std::clamp(x, crop.left, crop.right - 1);
    y = std::clamp(y, crop.top, crop.bottom - 1);
    return static_cast<float>(
        picture.pixels[(static_cast<size_t>(y) * static_cast<size_t>(picture.width) +
                        static_cast<size_t>(x)) *
                           3 +
                       static_cast<size_t>(channel)]);
  };
  for (int y = 0; y < height; ++y) {
    const float sourceY = crop.top + (y + 0.5f) * scaleY - 0.5f;
    // Floor, not truncation: stretching 2 rows to 4 puts row 0 at 0.5 * 0.5 - 0.5 = -0.25, which
    // must give y0 = -1 and fy = 0.75.
    const int y0 = static_cast<int>(std::floor(sourceY));
    const float fy = sourceY - static_cast<float>(y0);
    for (int x = 0; x < width; ++x) {
      const float sourceX = crop.left + (x + 0.5f) * scaleX - 0.5f;
      const int x0 = static_cast<int>(std::floor(sourceX));
      const float fx = sourceX - static_cast<float>(x0);
      for (int c = 0; c < 3; ++c) {
        const float top = sample(x0, y0, c) * (1 - fx) + sample(x0 + 1, y0, c) * fx;
        const float bottom = sample(x0, y0 + 1, c) * (1 - fx) + sample(x0 + 1, y0 + 1, c) * fx;
        input[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3 +
              static_cast<size_t>(c)] = (top * (1 - fy) + bottom * fy) / 255.0f;
      }
    }
  }
}

std::string MakeDeepFolder(const std::string& parent, size_t length) {
  std::string folder = parent;
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";  // é
  for (int level = 0; folder.size() < length; ++level) {
    // Each level adds 201 bytes, slash included, so a 10-byte parent and a length of 400 give two
    // levels and 412 bytes.
    folder += "/" + (level % 2 == 0 ? std::string(200, 'd') : accents);
    if (!test_support::MakeFolder(folder)) return std::string();
  }
  return folder;
}

std::string PicturePath(const char* name) {
  return std::string(BLUR_TEST_PICTURES_DIR) + "/" + name;
}

std::string ModelPath(const char* file) { return ModelDirectory() + "/" + file; }

}  // namespace testing
}  // namespace effects::segmentation
