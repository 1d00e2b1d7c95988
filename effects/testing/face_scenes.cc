/*
 * Makes I420 frames for tests, from a PNG or by arithmetic, and measures or disturbs single
 * planes. PictureOrScene chains loading and box scaling and falls back to MakeScene, so the caller
 * gets the requested size either way. MakeSyntheticFace paints flat luma, mask and chroma first
 * and adds noise last, plane by plane. No state is kept between calls; randomness comes from the
 * seed passed in.
 */
#include "effects/testing/face_scenes.h"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "testing/png_files.h"

namespace effects {
namespace testing {

bool LoadPngAsI420(const std::string& path, Frame* frame) {
  test_support::RgbPicture picture;
  std::string error;
  // On failure *frame is left as it was and the reader's message is dropped.
  if (!test_support::ReadPngAsRgb(path, &picture, &error)) return false;
  *frame = Frame(picture.width, picture.height);
  // libyuv's RAW is R, G, B in memory.
  libyuv::RAWToI420(picture.pixels.data(), picture.width * 3, frame->y(), picture.width, frame->u(),
                    frame->chroma_width(), frame->v(), frame->chroma_width(), picture.width,
                    picture.height);
  return true;
}

Frame ScaleFrame(const Frame& frame, int width, int height, Scaling scaling) {
  // Chroma sizes round up, so a 5x3 result has 3x2 chroma planes; the strides passed below are
  // those of packed planes.
  Frame out(width, height);
  libyuv::I420Scale(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                    frame.chroma_width(), frame.width, frame.height, out.y(), width, out.u(),
                    out.chroma_width(), out.v(), out.chroma_width(), width, height,
                    scaling == Scaling::kBox ? libyuv::kFilterBox : libyuv::kFilterBilinear);
  return out;
}

Frame PictureOrScene(const std::string& path, int width, int height) {
  Frame source;
  if (!LoadPngAsI420(path, &source)) return MakeScene(width, height, true);
  return ScaleFrame(source, width, height, Scaling::kBox);
}

void RegionStatistics(const uint8_t* plane, int stride, int x0, int y0, int x1, int y1,
                      double* mean, double* variance) {
  double sum = 0.0;
  double squares = 0.0;
  // Both results divide by this, so the region needs at least one pixel; x1 and y1 are exclusive.
  // The variance is the mean square less the squared mean: 10 and 14 give 296 / 2 - 12 * 12 = 4.
  const double count = static_cast<double>(x1 - x0) * (y1 - y0);
  for (int row = y0; row < y1; ++row) {
    for (int x = x0; x < x1; ++x) {
      const double value = plane[static_cast<size_t>(row) * stride + x];
      sum += value;
      squares += value * value;
    }
  }
  *mean = sum / count;
  *variance = squares / count - *mean * *mean;
}

void AddNoise(uint8_t* plane, int stride, int width, int height, double deviation, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, deviation);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t& p = plane[static_cast<size_t>(row) * stride + x];
      // Clamping comes before the narrowing, since 259 would otherwise wrap to 3. The long
      // literals match lround's result, as std::clamp takes a single type.
      p = static_cast<uint8_t>(std::clamp(std::lround(p + noise(random)), 0L, 255L));
    }
  }
}

SyntheticFace MakeSyntheticFace(int width, int height, uint32_t seed) {
  SyntheticFace face;
  face.frame = Frame(width, height);
  face.mask.assign(static_cast<size_t>(width) * height, 0);
  face.centreX = width / 2;
  face.centreY = height / 2;
  face.halfWidth = width / 5;
  face.halfHeight = height * 3 / 10;
  // For 640x480 the centre is (320, 240) and the half-axes are 128 and 144, which puts the left
  // eye at x 235 to 277 and y 182 to 202. Below 47 rows ay / 14 is 0 and the eye rectangles are
  // empty.
  const int cx = face.centreX, cy = face.centreY, ax = face.halfWidth, ay = face.halfHeight;
  auto setRect = [](int* r, int x0, int y0, int x1, int y1) {
    r[0] = x0, r[1] = y0, r[2] = x1, r[3] = y1;
  };
  setRect(face.eyeLeft, cx - ax / 2 - ax / 6, cy - ay / 3 - ay / 14, cx - ax / 2 + ax / 6,
          cy - ay / 3 + ay / 14);
  setRect(face.eyeRight, cx + ax / 2 - ax / 6, cy - ay / 3 - ay / 14, cx + ax / 2 + ax / 6,
          cy - ay / 3 + ay / 14);
  setRect(face.mouth, cx - ax / 3, cy + ay / 2 - ay / 16, cx + ax / 3, cy + ay / 2 + ay / 16);
  auto inside = [](const int* r, int x, int y) {
    return x >= r[0] && x < r[2] && y >= r[1] && y < r[3];
  };
  auto ellipse = [&](int x, int y, double scale) {
    const double dx = (x - cx) / (ax * scale);
    const double dy = (y - cy) / (ay * scale);
    return dx * dx + dy * dy <= 1.0;
  };
  // Skin: Y 150, Cb 110, Cr 150; background: Y 90, Cb 140, Cr 120; eyes and mouth dark with
  // chroma outside the skin cluster.
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      uint8_t luma = 90;
      if (ellipse(x, row, 1.0)) luma = 150;
      // Later tests override earlier ones, so the features must come after the ellipse.
      if (inside(face.eyeLeft, x, row) || inside(face.eyeRight, x, row)) luma = 30;
      if (inside(face.mouth, x, row)) luma = 60;
      face.frame.y()[static_cast<size_t>(row) * width + x] = luma;
      face.mask[static_cast<size_t>(row) * width + x] = ellipse(x, row, 1.15) ? 255 : 0;
    }
  }
  for (int row = 0; row < face.frame.chroma_height(); ++row) {
    for (int x = 0; x < face.frame.chroma_width(); ++x) {
      // A chroma sample takes its colour from the top left luma pixel of its 2x2 block.
      const int fx = 2 * x, fy = 2 * row;
      uint8_t cb = 140, cr = 120;
      if (ellipse(fx, fy, 1.0)) cb = 110, cr = 150;
      if (inside(face.eyeLeft, fx, fy) || inside(face.eyeRight, fx, fy)) cb = 128, cr = 128;
      if (inside(face.mouth, fx, fy)) cb = 118, cr = 180;
      face.frame.u()[static_cast<size_t>(row) * face.frame.chroma_width() + x] = cb;
      face.frame.v()[static_cast<size_t>(row) * face.frame.chroma_width() + x] = cr;
    }
  }
  // The mask stays free of noise. U and V have the same size, so a shared seed would give both the
  // same noise.
  AddNoise(face.frame.y(), width, width, height, 8.0, seed);
  AddNoise(face.frame.u(), face.frame.chroma_width(), face.frame.chroma_width(),
           face.frame.chroma_height(), 2.0, seed + 1);
  AddNoise(face.frame.v(), face.frame.chroma_width(), face.frame.chroma_width(),
           face.frame.chroma_height(), 2.0, seed + 2);
  return face;
}

}  // namespace testing
}  // namespace effects
