#include "background/center_crop.h"

#include <algorithm>

namespace background {

CropWindow CenterCrop(int32_t pictureWidth, int32_t pictureHeight, int32_t frameWidth,
                      int32_t frameHeight) {
  // The two cross products compare the aspect ratios; 64 bits hold them for any sizes. A
  // picture too thin for the ratio to keep a whole column or row keeps one (so a strip of
  // one pixel, say a gradient, is stretched over the frame rather than refused).
  const int64_t pictureByFrameHeight = int64_t{frameHeight} * pictureWidth;
  const int64_t frameByPictureHeight = int64_t{frameWidth} * pictureHeight;
  CropWindow window{0, 0, pictureWidth, pictureHeight};
  if (pictureByFrameHeight > frameByPictureHeight) {
    // Wider than the frame: columns go on both sides.
    const int64_t keep = std::max<int64_t>(frameByPictureHeight / frameHeight, 1);
    window.x = static_cast<int32_t>((pictureWidth - keep) / 2);
    window.width = pictureWidth - 2 * window.x;
  } else if (pictureByFrameHeight < frameByPictureHeight) {
    // Taller than the frame: rows go above and below.
    const int64_t keep = std::max<int64_t>(pictureByFrameHeight / frameWidth, 1);
    window.y = static_cast<int32_t>((pictureHeight - keep) / 2);
    window.height = pictureHeight - 2 * window.y;
  }
  return window;
}

}  // namespace background
