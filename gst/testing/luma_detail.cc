/*
 * Scores sharpness as the mean, over a box, of the squared steps from each sample to its right and
 * lower neighbours; a flat area gives 0.
 */
#include "gst/testing/luma_detail.h"

#include <cstddef>

namespace blurgst {
namespace testing {

double DetailEnergy(const uint8_t* luma, int width, const Box& box) {
  double sum = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      int centre = luma[size_t{1} * y * width + x];
      int right = luma[size_t{1} * y * width + x + 1];
      int below = luma[size_t{1} * (y + 1) * width + x];
      // A centre of 100 with 110 to its right and 97 below adds 100 + 9 = 109.
      sum += (centre - right) * (centre - right) + (centre - below) * (centre - below);
    }
  }
  return sum / ((box.x1 - box.x0) * (box.y1 - box.y0));
}

}  // namespace testing
}  // namespace blurgst
