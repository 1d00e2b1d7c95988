#include "effects/planes/denoise_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

using testing::FillRandom;
using testing::GuardedBuffer;
using testing::kOddPlaneSizes;
using testing::PlaneSize;

struct Shift {
  int dx;
  int dy;
};

TEST(TemporalDenoisePlaneTest, FastPathMatchesReference) {
  const DenoiseWeights weight_cases[] = {{48, 8, 192}, {1020, 64, 224}, {3, 1, 2}, {160, 2, 150}};
  const Shift shifts[] = {{0, 0}, {3, -2}, {-1, 1}, {0, 2}, {-5, 0}, {1, -1}};
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (const DenoiseWeights& weights : weight_cases) {
      for (const Shift& shift : shifts) {
        const int dx = std::clamp(shift.dx, 1 - size.width, size.width - 1);
        const int dy = std::clamp(shift.dy, 1 - size.height, size.height - 1);
        const size_t count = static_cast<size_t>(size.width) * size.height;
        GuardedBuffer plane_fast(count), plane_reference(count);
        GuardedBuffer history_fast(count), history_reference(count);
        // Pixels near their history, so that every part of the weight curve is met.
        FillRandom(plane_fast.data(), count, 0, 255, size.width + dx);
        FillRandom(history_fast.data(), count, 0, 255, size.height + dy);
        for (size_t i = 0; i < count; i += 2) {
          history_fast.data()[i] = static_cast<uint8_t>(
              std::clamp(plane_fast.data()[i] + static_cast<int>(i % 29) - 14, 0, 255));
        }
        std::memcpy(plane_reference.data(), plane_fast.data(), count);
        std::memcpy(history_reference.data(), history_fast.data(), count);
        ASSERT_EQ(
            0, TemporalDenoisePlane_C(plane_reference.data(), size.width, history_reference.data(),
                                      size.width, size.width, size.height, dx, dy, weights));
        ASSERT_EQ(0, TemporalDenoisePlane(plane_fast.data(), size.width, history_fast.data(),
                                          size.width, size.width, size.height, dx, dy, weights));
        EXPECT_EQ(0, std::memcmp(plane_fast.data(), plane_reference.data(), count))
            << size.width << "x" << size.height << " shift " << dx << "," << dy;
        EXPECT_EQ(0, std::memcmp(history_fast.data(), history_reference.data(), count));
        // The history is the result.
        EXPECT_EQ(0, std::memcmp(history_fast.data(), plane_fast.data(), count));
      }
    }
  }
}

// One pixel against one history pixel (the local difference is then 4 times its own), through
// both paths.
TEST(TemporalDenoisePlaneTest, PixelMovesTowardsItsHistoryByTheWeightCurve) {
  struct Case {
    int pixel;
    int past;
    DenoiseWeights weights;
    int expected;
  };
  const Case cases[] = {
      {100, 100, {48, 8, 192}, 100},   // equal: stays
      {100, 104, {48, 8, 192}, 103},   // full weight 0.75: 3 of 4 levels
      {104, 100, {48, 8, 192}, 101},   // the same downwards
      {100, 101, {48, 8, 192}, 100},   // rounded towards the pixel: a level apart stays
      {100, 110, {48, 8, 192}, 102},   // on the ramp: weight 64, 10 * 64 / 256
      {100, 112, {48, 8, 192}, 100},   // at the knee: the pixel as it is
      {200, 20, {48, 8, 192}, 200},    // far off: the pixel as it is
      {50, 60, {1020, 64, 0}, 50},     // no weight: nothing moves
      {0, 250, {1020, 64, 224}, 218},  // the largest step stays in range
  };
  for (const Case& c : cases) {
    for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
      uint8_t pixel = static_cast<uint8_t>(c.pixel);
      uint8_t past = static_cast<uint8_t>(c.past);
      ASSERT_EQ(0, function(&pixel, 1, &past, 1, 1, 1, 0, 0, c.weights));
      EXPECT_EQ(c.expected, pixel) << c.pixel << " against " << c.past;
      EXPECT_EQ(c.expected, past);
    }
  }
}

// Fine detail that moved against a flat past differs from it up and down by turns, so the
// mean over three pixels cancels: the pixel's own difference keeps it from being blended away.
TEST(TemporalDenoisePlaneTest, DetailDifferingByTurnsIsKept) {
  const DenoiseWeights weights{48, 8, 192};
  // Widths either side of the fast path's chunks.
  for (int width : {3, 9, 511, 513, 1031}) {
    for (int amplitude : {12, 30, 100}) {
      for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
        std::vector<uint8_t> history(width, 100), plane(width);
        for (int x = 0; x < width; ++x) {
          plane[x] = static_cast<uint8_t>(x % 2 ? 100 - amplitude : 100 + amplitude);
        }
        const std::vector<uint8_t> original = plane;
        ASSERT_EQ(0, function(plane.data(), width, history.data(), width, width, 1, 0, 0, weights));
        EXPECT_EQ(original, plane) << "width " << width << ", amplitude " << amplitude;
        EXPECT_EQ(original, history);
      }
    }
  }
}

TEST(TemporalDenoisePlaneTest, HistoryIsComparedWhereTheMotionBringsIt) {
  // A bright column moving right by 2: against the moved history it is still and keeps its
  // (smoothed) level; where the moved history leaves the plane the pixels stay as they are.
  constexpr int kWidth = 9, kHeight = 4;
  const DenoiseWeights weights{48, 8, 192};
  for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
    std::vector<uint8_t> history(kWidth * kHeight, 20), plane(kWidth * kHeight, 24);
    for (int y = 0; y < kHeight; ++y) {
      history[y * kWidth + 3] = 200;
      plane[y * kWidth + 5] = 204;
    }
    ASSERT_EQ(
        0, function(plane.data(), kWidth, history.data(), kWidth, kWidth, kHeight, 2, 0, weights));
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* row = plane.data() + y * kWidth;
      EXPECT_EQ(24, row[0]);  // no history: as it is
      EXPECT_EQ(24, row[1]);
      EXPECT_EQ(21, row[2]);
      EXPECT_EQ(201, row[5]);  // against its own moved past
      EXPECT_EQ(21, row[8]);
    }
    // Downwards by one: the top row has no history.
    std::vector<uint8_t> down_history(kWidth * kHeight, 20), down(kWidth * kHeight, 24);
    ASSERT_EQ(0, function(down.data(), kWidth, down_history.data(), kWidth, kWidth, kHeight, 0, 1,
                          weights));
    EXPECT_EQ(24, down[0]);
    EXPECT_EQ(21, down[kWidth]);
    EXPECT_EQ(down, down_history);
  }
}

TEST(NoiseHistogramTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (int row_step : {1, 2, 5}) {
      const size_t count = static_cast<size_t>(size.width) * size.height;
      GuardedBuffer plane(count);
      // Mostly flat with noise, some of it wild, so that the last bin is met too.
      FillRandom(plane.data(), count, 90, 110, size.width * row_step);
      for (size_t i = 0; i < count; i += 7) plane.data()[i] = static_cast<uint8_t>(i * 37);
      uint32_t reference[kNoiseBins], fast[kNoiseBins];
      const int blocks_reference =
          NoiseHistogram_C(plane.data(), size.width, size.width, size.height, row_step, reference);
      const int blocks_fast =
          NoiseHistogram(plane.data(), size.width, size.width, size.height, row_step, fast);
      EXPECT_EQ(blocks_reference, blocks_fast);
      EXPECT_EQ(0, std::memcmp(reference, fast, sizeof(fast))) << size.width;
      EXPECT_EQ(size.width >= kNoiseBlock + 2 && row_step / 2 < size.height, blocks_fast > 0)
          << size.width;
    }
  }
}

TEST(NoiseHistogramTest, FlatBlocksTellTheNoiseAndLinesDoNot) {
  // A gradient (no high pass) with Gaussian noise on its left half and sharp stripes on its
  // right: the noisy half's blocks sit where the noise puts them, the stripes' far above.
  constexpr int kWidth = 642, kHeight = 40;
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 4.0);
  std::vector<uint8_t> plane(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double value = x < kWidth / 2 ? 40 + x * 0.1 + noise(random) : (x % 2 ? 60.0 : 160.0);
      plane[y * kWidth + x] = static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
    }
  }
  uint32_t histogram[kNoiseBins];
  const int blocks = NoiseHistogram(plane.data(), kWidth, kWidth, kHeight, 1, histogram);
  EXPECT_EQ(20 * kHeight, blocks);
  // sigma 4: E|h| = sqrt(6 * 2 / pi) * 4, about 7.8 a pixel, 250 a block of 32.
  uint32_t near_noise = 0;
  for (int bin = 170 / kNoiseBinWidth; bin < 330 / kNoiseBinWidth; ++bin) {
    near_noise += histogram[bin];
  }
  EXPECT_GT(near_noise, 0.4 * blocks);
  EXPECT_GT(histogram[kNoiseBins - 1], 0.45 * blocks);
}

TEST(DenoisePlanesTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint8_t history[16] = {};
  uint32_t histogram[kNoiseBins];
  const DenoiseWeights good{48, 8, 192};
  for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
    EXPECT_EQ(-1, function(nullptr, 4, history, 4, 4, 4, 0, 0, good));
    EXPECT_EQ(-1, function(plane, 4, nullptr, 4, 4, 4, 0, 0, good));
    EXPECT_EQ(-1, function(plane, 3, history, 4, 4, 4, 0, 0, good));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 4, 0, good));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, -4, good));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {48, 8, 225}));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {1021, 8, 192}));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {48, 65, 192}));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 0, 0, 0, good));
  }
  for (auto function : {NoiseHistogram_C, NoiseHistogram}) {
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 0, histogram));
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 1, nullptr));
    EXPECT_EQ(-1, function(nullptr, 4, 4, 4, 1, histogram));
  }
}

}  // namespace
}  // namespace effects
