// Which of the two selfie models a frame size goes to.
#pragma once

#include "effects/segmentation/segmenter.h"

namespace effects::segmentation {

// Frames wider than 1.4:1 go to the landscape model (256x144, 16:9), the others to the square
// one (256x256).
inline bool UsesLandscapeModel(int width, int height) {
  constexpr int kLandscapeAspectPercent = 140;
  return static_cast<long long>(width) * 100 >
         static_cast<long long>(height) * kLandscapeAspectPercent;
}

// The model file (inside the model folder) for frames of that size.
inline const char* ModelFileFor(int width, int height) {
  return UsesLandscapeModel(width, height) ? kLandscapeModelFile : kSquareModelFile;
}

}  // namespace effects::segmentation
