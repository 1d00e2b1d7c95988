#include "effects/planes/denoise_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "effects/testing/guarded_buffer.h"
#include "effects/testing/plane_sizes.h"

namespace effects::testing {
namespace {

struct Shift {
  int dx;
  int dy;
};

TEST(TemporalDenoisePlaneTest, FastPathMatchesReference) {
  const DenoiseWeights weightCases[] = {
      {48, 8192, 192}, {1020, 65535, 224}, {3, 1024, 2}, {160, 2000, 150}, {400, 700, 200}};
  const Shift shifts[] = {{0, 0}, {3, -2}, {-1, 1}, {0, 2}, {-5, 0}, {1, -1}};
  // No moving cells, and cells of 1 to 8 pixels of which some move.
  const int cells[] = {0, 1, 2, 3, 4, 8};
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (const DenoiseWeights& weights : weightCases) {
      for (const Shift& shift : shifts) {
        for (int cell : cells) {
          const int dx = std::clamp(shift.dx, 1 - size.width, size.width - 1);
          const int dy = std::clamp(shift.dy, 1 - size.height, size.height - 1);
          const size_t count = static_cast<size_t>(size.width) * size.height;
          GuardedBuffer planeFast(count), planeReference(count);
          GuardedBuffer historyFast(count), historyReference(count);
          // Pixels near their history, so that every part of the weight curve is met.
          FillRandom(planeFast.data(), count, 0, 255, size.width + dx);
          FillRandom(historyFast.data(), count, 0, 255, size.height + dy);
          for (size_t i = 0; i < count; i += 2) {
            historyFast.data()[i] = static_cast<uint8_t>(
                std::clamp(planeFast.data()[i] + static_cast<int>(i % 29) - 14, 0, 255));
          }
          std::memcpy(planeReference.data(), planeFast.data(), count);
          std::memcpy(historyReference.data(), historyFast.data(), count);
          const int cellSize = std::max(1, cell);
          const int cellsWide = (size.width + cellSize - 1) / cellSize;
          const size_t cellCount =
              static_cast<size_t>(cellsWide) * ((size.height + cellSize - 1) / cellSize);
          GuardedBuffer moving(cellCount);
          FillRandom(moving.data(), cellCount, 0, 2, cell + size.width);
          // Any value but 0 marks a cell.
          for (size_t i = 0; i < cellCount; ++i) {
            moving.data()[i] = moving.data()[i] == 2 ? static_cast<uint8_t>(1 + i % 255) : 0;
          }
          const uint8_t* map = cell ? moving.data() : nullptr;
          ASSERT_EQ(0, TemporalDenoisePlane_C(
                           planeReference.data(), size.width, historyReference.data(), size.width,
                           size.width, size.height, dx, dy, weights, map, cellsWide, cellSize));
          ASSERT_EQ(0, TemporalDenoisePlane(planeFast.data(), size.width, historyFast.data(),
                                            size.width, size.width, size.height, dx, dy, weights,
                                            map, cellsWide, cellSize));
          EXPECT_EQ(0, std::memcmp(planeFast.data(), planeReference.data(), count))
              << size.width << "x" << size.height << " shift " << dx << "," << dy << " cell "
              << cell;
          EXPECT_EQ(0, std::memcmp(historyFast.data(), historyReference.data(), count));
          // The history is the result.
          EXPECT_EQ(0, std::memcmp(historyFast.data(), planeFast.data(), count));
        }
      }
    }
  }
}

TEST(TemporalDenoisePlaneTest, PixelsInMovingCellsAreTakenAsTheyAre) {
  // 8x4 pixels in cells of 2: the second column of cells moves.
  constexpr int kWidth = 8, kHeight = 4, kCell = 2;
  const uint8_t moving[4 * 2] = {0, 1, 0, 0, 0, 1, 0, 0};
  const DenoiseWeights weights{48, 8192, 192};
  for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
    std::vector<uint8_t> plane(kWidth * kHeight, 104), history(kWidth * kHeight, 100);
    ASSERT_EQ(0, function(plane.data(), kWidth, history.data(), kWidth, kWidth, kHeight, 0, 0,
                          weights, moving, 4, kCell));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        EXPECT_EQ(x / kCell == 1 ? 104 : 101, plane[y * kWidth + x]) << x << "," << y;
      }
    }
    EXPECT_EQ(plane, history);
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
      {100, 100, {48, 8192, 192}, 100},   // equal: stays
      {100, 104, {48, 8192, 192}, 103},   // full weight 0.75: 3 of 4 levels
      {104, 100, {48, 8192, 192}, 101},   // the same downwards
      {100, 101, {48, 8192, 192}, 100},   // rounded towards the pixel: a level apart stays
      {100, 110, {48, 8192, 192}, 102},   // on the ramp: weight 64, 10 * 64 / 256
      {100, 112, {48, 8192, 192}, 100},   // at the knee: the pixel as it is
      {200, 20, {48, 8192, 192}, 200},    // far off: the pixel as it is
      {50, 60, {1020, 65535, 0}, 50},     // no weight: nothing moves
      {0, 250, {1020, 65535, 224}, 218},  // the largest step stays in range
  };
  for (const Case& c : cases) {
    for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
      uint8_t pixel = static_cast<uint8_t>(c.pixel);
      uint8_t past = static_cast<uint8_t>(c.past);
      ASSERT_EQ(0, function(&pixel, 1, &past, 1, 1, 1, 0, 0, c.weights, nullptr, 0, 1));
      EXPECT_EQ(c.expected, pixel) << c.pixel << " against " << c.past;
      EXPECT_EQ(c.expected, past);
    }
  }
}

TEST(TemporalDenoisePlaneTest, LocalDifferenceIsTheLargerOfTheMeanAndThePixel) {
  struct Case {
    uint8_t pixels[3];
    int expectedCentre;
  };
  // Against a history of 100, knee 24 quarter levels (6 levels).
  const Case cases[] = {
      {{108, 102, 108}, 102},  // the neighbours changed: the mean (5 levels) lets little through
      {{100, 102, 100}, 101},  // alone, 2 levels is noise: halved
      {{110, 80, 110}, 80},    // fine detail: the mean nearly cancels, the pixel's own does not
  };
  const DenoiseWeights weights{24, 8192, 192};
  for (const Case& c : cases) {
    for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
      uint8_t plane[3] = {c.pixels[0], c.pixels[1], c.pixels[2]};
      uint8_t history[3] = {100, 100, 100};
      ASSERT_EQ(0, function(plane, 3, history, 3, 3, 1, 0, 0, weights, nullptr, 0, 1));
      EXPECT_EQ(c.expectedCentre, plane[1]) << int{c.pixels[1]};
    }
  }
}

TEST(TemporalDenoisePlaneTest, HistoryIsComparedWhereTheMotionBringsIt) {
  // A bright column moving right by 2: against the moved history it is still and keeps its
  // (smoothed) level; where the moved history leaves the plane the pixels stay as they are.
  constexpr int kWidth = 9, kHeight = 4;
  const DenoiseWeights weights{48, 8192, 192};
  for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
    std::vector<uint8_t> history(kWidth * kHeight, 20), plane(kWidth * kHeight, 24);
    for (int y = 0; y < kHeight; ++y) {
      history[y * kWidth + 3] = 200;
      plane[y * kWidth + 5] = 204;
    }
    ASSERT_EQ(0, function(plane.data(), kWidth, history.data(), kWidth, kWidth, kHeight, 2, 0,
                          weights, nullptr, 0, 1));
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* row = plane.data() + y * kWidth;
      EXPECT_EQ(24, row[0]);  // no history: as it is
      EXPECT_EQ(24, row[1]);
      EXPECT_EQ(21, row[2]);
      EXPECT_EQ(201, row[5]);  // against its own moved past
      EXPECT_EQ(21, row[8]);
    }
    // Downwards by one: the top row has no history.
    std::vector<uint8_t> downHistory(kWidth * kHeight, 20), down(kWidth * kHeight, 24);
    ASSERT_EQ(0, function(down.data(), kWidth, downHistory.data(), kWidth, kWidth, kHeight, 0, 1,
                          weights, nullptr, 0, 1));
    EXPECT_EQ(24, down[0]);
    EXPECT_EQ(21, down[kWidth]);
    EXPECT_EQ(down, downHistory);
  }
}

TEST(NoiseHistogramTest, FastPathMatchesReference) {
  for (const PlaneSize& size : kOddPlaneSizes) {
    for (int rowStep : {1, 2, 5}) {
      const size_t count = static_cast<size_t>(size.width) * size.height;
      GuardedBuffer plane(count);
      // Mostly flat with noise, some of it wild, so that the last bin is met too.
      FillRandom(plane.data(), count, 90, 110, size.width * rowStep);
      for (size_t i = 0; i < count; i += 7) plane.data()[i] = static_cast<uint8_t>(i * 37);
      uint32_t reference[kNoiseBins], fast[kNoiseBins];
      const int blocksReference = NoiseHistogram_C(plane.data(), size.width, size.width,
                                                   size.height, rowStep, 0, 255, reference);
      const int blocksFast =
          NoiseHistogram(plane.data(), size.width, size.width, size.height, rowStep, 0, 255, fast);
      EXPECT_EQ(blocksReference, blocksFast);
      EXPECT_EQ(0, std::memcmp(reference, fast, sizeof(fast))) << size.width;
      EXPECT_EQ(size.width >= kNoiseBlock + 2 && rowStep / 2 < size.height, blocksFast > 0)
          << size.width;
      // A level range that leaves some blocks out.
      EXPECT_EQ(NoiseHistogram_C(plane.data(), size.width, size.width, size.height, rowStep, 99,
                                 104, reference),
                NoiseHistogram(plane.data(), size.width, size.width, size.height, rowStep, 99, 104,
                               fast));
      EXPECT_EQ(0, std::memcmp(reference, fast, sizeof(fast))) << size.width;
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
  const int blocks = NoiseHistogram(plane.data(), kWidth, kWidth, kHeight, 1, 0, 255, histogram);
  EXPECT_EQ(20 * kHeight, blocks);
  // sigma 4: E|h| = sqrt(6 * 2 / pi) * 4, about 7.8 a pixel, 250 a block of 32.
  uint32_t nearNoise = 0;
  for (int bin = 170 / kNoiseBinWidth; bin < 330 / kNoiseBinWidth; ++bin) {
    nearNoise += histogram[bin];
  }
  EXPECT_GT(nearNoise, 0.4 * blocks);
  EXPECT_GT(histogram[kNoiseBins - 1], 0.45 * blocks);
}

TEST(NoiseHistogramTest, BlocksOutsideTheLevelRangeAreLeftOut) {
  // Crushed black on the left (flat, no noise), noise at mid-grey on the right.
  constexpr int kWidth = 130, kHeight = 4;
  std::vector<uint8_t> plane(kWidth * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      plane[y * kWidth + x] = x < 66 ? 16 : static_cast<uint8_t>(120 + ((x * 7 + y) % 9) - 4);
    }
  }
  uint32_t histogram[kNoiseBins];
  EXPECT_EQ(4 * kHeight,
            NoiseHistogram(plane.data(), kWidth, kWidth, kHeight, 1, 0, 255, histogram));
  EXPECT_EQ(2u * kHeight, histogram[0]);
  EXPECT_EQ(2 * kHeight,
            NoiseHistogram(plane.data(), kWidth, kWidth, kHeight, 1, 24, 235, histogram));
  EXPECT_EQ(0u, histogram[0]);
}

TEST(DenoisePlanesTest, BadArgumentsAreRefused) {
  uint8_t plane[16] = {};
  uint8_t history[16] = {};
  uint32_t histogram[kNoiseBins];
  const DenoiseWeights good{48, 8192, 192};
  for (auto function : {TemporalDenoisePlane_C, TemporalDenoisePlane}) {
    EXPECT_EQ(-1, function(nullptr, 4, history, 4, 4, 4, 0, 0, good, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, nullptr, 4, 4, 4, 0, 0, good, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 3, history, 4, 4, 4, 0, 0, good, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 4, 0, good, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, -4, good, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {48, 8192, 225}, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {1021, 8192, 192}, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, {48, 65536, 192}, nullptr, 0, 1));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 0, 0, 0, good, nullptr, 0, 1));
    const uint8_t cells[4] = {};
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, good, cells, 2, 0));
    EXPECT_EQ(-1, function(plane, 4, history, 4, 4, 4, 0, 0, good, cells, 1, 2));
  }
  for (auto function : {NoiseHistogram_C, NoiseHistogram}) {
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 0, 0, 255, histogram));
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 1, 0, 255, nullptr));
    EXPECT_EQ(-1, function(nullptr, 4, 4, 4, 1, 0, 255, histogram));
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 1, 200, 100, histogram));
    EXPECT_EQ(-1, function(plane, 4, 4, 4, 1, -1, 255, histogram));
  }
}

}  // namespace
}  // namespace effects::testing
