// Argument checks shared by the plane functions.
#pragma once

namespace effects {

// A plane of at least width x height elements, `stride` apart.
template <typename T>
bool ValidPlane(const T* plane, int stride, int width, int height) {
  return plane != nullptr && width > 0 && height > 0 && stride >= width;
}

}  // namespace effects
