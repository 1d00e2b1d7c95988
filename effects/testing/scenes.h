// The I420 frame of the effects tests and benchmarks, and made-up frames for the library's
// tests: a saturated red person on a finely patterned green background, with measurements of
// the result.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "external/img_bg_blur.h"

namespace effects::testing {

// A packed I420 frame: Y (stride width), then U and V (stride ceil(width/2)).
struct Frame {
  Frame() = default;
  Frame(int w, int h) : width(w), height(h), pixels(Size(w, h)) {}
  static size_t Size(int w, int h) {
    return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  }
  int chroma_width() const { return (width + 1) / 2; }
  int chroma_height() const { return (height + 1) / 2; }
  uint8_t* y() { return pixels.data(); }
  uint8_t* u() { return y() + static_cast<size_t>(width) * height; }
  uint8_t* v() { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
  const uint8_t* y() const { return pixels.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(width) * height; }
  const uint8_t* v() const { return u() + static_cast<size_t>(chroma_width()) * chroma_height(); }
  EffectImage image() {
    EffectImage image{};
    image.format = kEffectImageFormatI420;
    image.pixels = pixels.data();
    image.width = width;
    image.height = height;
    image.stride = width;
    return image;
  }
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// BT.601 studio-range colours.
constexpr uint8_t kRed[3] = {85, 98, 216};
// The background's two squares: dark and light green, the same chroma, so that any change
// of chroma next to the person comes from the person.
constexpr uint8_t kGreen[3] = {90, 96, 72};
constexpr uint8_t kLightGreen[3] = {150, 96, 72};

// Inside the person: an upright ellipse in the middle of the frame, over the lower three
// quarters (head and shoulders as far as the tests care).
inline bool InPerson(int x, int y, int width, int height) {
  const double dx = (x + 0.5 - width / 2.0) / (width * 0.18);
  const double dy = (y + 0.5 - height * 0.62) / (height * 0.45);
  return dx * dx + dy * dy <= 1.0;
}

// Signed distance in pixels, roughly, from the outline: positive outside the person.
inline double OutsideDistance(int x, int y, int width, int height) {
  const double ax = width * 0.18;
  const double ay = height * 0.45;
  const double dx = (x + 0.5 - width / 2.0) / ax;
  const double dy = (y + 0.5 - height * 0.62) / ay;
  const double r = std::sqrt(dx * dx + dy * dy);
  return (r - 1.0) * std::min(ax, ay);
}

// The red person (when `person`) on a checkerboard of 4-pixel dark and light green squares.
inline Frame MakeScene(int width, int height, bool person) {
  Frame frame(width, height);
  auto colour = [&](int x, int y) -> const uint8_t* {
    if (person && InPerson(x, y, width, height)) return kRed;
    return ((x / 4) + (y / 4)) % 2 ? kGreen : kLightGreen;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) frame.y()[y * width + x] = colour(x, y)[0];
  }
  for (int y = 0; y < frame.chroma_height(); ++y) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      const uint8_t* c = colour(2 * x, 2 * y);
      frame.u()[y * frame.chroma_width() + x] = c[1];
      frame.v()[y * frame.chroma_width() + x] = c[2];
    }
  }
  return frame;
}

// A smooth picture: gradients in all three planes.
inline Frame MakeGradient(int width, int height) {
  Frame frame(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.y()[y * width + x] = static_cast<uint8_t>(30 + 190 * x / std::max(1, width - 1));
    }
  }
  for (int y = 0; y < frame.chroma_height(); ++y) {
    for (int x = 0; x < frame.chroma_width(); ++x) {
      frame.u()[y * frame.chroma_width() + x] =
          static_cast<uint8_t>(60 + 120 * y / std::max(1, frame.chroma_height() - 1));
      frame.v()[y * frame.chroma_width() + x] = 150;
    }
  }
  return frame;
}

inline void AddNoise(Frame* frame, double sigma, std::mt19937* random) {
  std::normal_distribution<double> noise(0.0, sigma);
  for (auto& value : frame->pixels) {
    value = static_cast<uint8_t>(std::min(255.0, std::max(0.0, value + noise(*random))));
  }
}

// Sum of squared horizontal and vertical luma differences over pixels whose distance from
// the outline (positive outside) lies in [low, high).
inline double DetailEnergy(const Frame& frame, double low, double high) {
  double energy = 0.0;
  for (int y = 0; y + 1 < frame.height; ++y) {
    for (int x = 0; x + 1 < frame.width; ++x) {
      const double d = OutsideDistance(x, y, frame.width, frame.height);
      if (d < low || d >= high) continue;
      const int c = frame.y()[y * frame.width + x];
      const int right = frame.y()[y * frame.width + x + 1] - c;
      const int down = frame.y()[(y + 1) * frame.width + x] - c;
      energy += right * right + down * down;
    }
  }
  return energy;
}

// Mean absolute luma difference over pixels at outline distances in [low, high).
inline double MeanLumaDifference(const Frame& a, const Frame& b, double low, double high) {
  double sum = 0.0;
  int count = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const double d = OutsideDistance(x, y, a.width, a.height);
      if (d < low || d >= high) continue;
      sum += std::abs(a.y()[y * a.width + x] - b.y()[y * a.width + x]);
      ++count;
    }
  }
  return count ? sum / count : 0.0;
}

inline double Psnr(const Frame& a, const Frame& b) {
  double squared = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = a.pixels[i] - b.pixels[i];
    squared += d * d;
  }
  if (squared == 0.0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * a.pixels.size() / squared);
}

}  // namespace effects::testing
