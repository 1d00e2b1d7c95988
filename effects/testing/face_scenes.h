// Frames for the face-beauty and low-light tests and benchmarks: photographs, a made-up
// face, noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/scenes.h"

namespace effects {
namespace testing {

// Decodes an 8-bit RGB or RGBA PNG with libpng and converts it to I420 with libyuv. False
// when the file cannot be read.
bool LoadPngAsI420(const std::string& path, Frame* frame);

enum class Scaling { kBilinear, kBox };

// Scales a frame with libyuv's filter of that name.
Frame ScaleFrame(const Frame& frame, int width, int height, Scaling scaling = Scaling::kBilinear);

// The PNG at `path` box-scaled to width x height, or MakeScene's person where it cannot be read.
Frame PictureOrScene(const std::string& path, int width, int height);

// Mean and variance of a plane region.
void RegionStatistics(const uint8_t* plane, int stride, int x0, int y0, int x1, int y1,
                      double* mean, double* variance);

// A made-up face: a skin-coloured noisy ellipse on a grey-blue background, with two dark eyes
// and a dark mouth; *mask receives 255 inside a slightly larger ellipse.
struct SyntheticFace {
  Frame frame;
  std::vector<uint8_t> mask;
  // Centre and half-axes of the face ellipse, and the eye and mouth rectangles.
  int centreX, centreY, halfWidth, halfHeight;
  int eyeLeft[4];  // x0, y0, x1, y1
  int eyeRight[4];
  int mouth[4];
};
SyntheticFace MakeSyntheticFace(int width, int height, uint32_t seed);

// Adds seeded Gaussian noise of the given deviation to a plane, clamped.
void AddNoise(uint8_t* plane, int stride, int width, int height, double deviation, uint32_t seed);

}  // namespace testing
}  // namespace effects
