// How much fine detail a region of a luma plane keeps, for the tests that check the blur.
#pragma once

#include <cstdint>

namespace blurgst {
namespace testing {

// A region of a plane: columns x0 to x1 and rows y0 to y1, the ends left out.
struct Box {
  int x0, y0, x1, y1;
};

// Squared differences of neighbouring luma samples, per sample of the box; the box keeps a
// column and a row inside the plane on its right and bottom.
double DetailEnergy(const uint8_t* luma, int width, const Box& box);

}  // namespace testing
}  // namespace blurgst
