// Plane sizes and seeded contents for the tests of plane functions against their references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace effects::testing {

struct PlaneSize {
  int width;
  int height;
};

// Odd, tiny and chunk-crossing widths (the fast paths work in chunks of 32 to 1024).
inline constexpr PlaneSize kOddPlaneSizes[] = {{1, 1},  {2, 3},   {3, 2},   {7, 5},    {17, 9},
                                               {64, 4}, {255, 7}, {513, 3}, {1031, 5}, {1280, 2}};

// Seeded values from low to high.
template <typename T>
void FillRandom(T* data, size_t count, int low, int high, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(low, high);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<T>(value(random));
}

}  // namespace effects::testing
