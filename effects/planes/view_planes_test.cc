#include "effects/planes/view_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace effects {
namespace {

TEST(ShiftCellsTest, MovesWholeCellsRepeatingTheEdges) {
  const int width = 5, height = 3, channels = 2;
  std::vector<float> src(width * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < channels; ++k) src[(y * width + x) * channels + k] = 100 * y + 10 * x + k;
    }
  }
  const struct {
    int dx, dy;
  } cases[] = {{0, 0}, {3, 0}, {-2, 0}, {0, 1}, {3, 2}, {-1, -1}, {7, 0}, {0, -5}};
  std::vector<float> dst(src.size());
  for (const auto& c : cases) {
    ASSERT_EQ(ShiftCells(src.data(), dst.data(), width, height, channels, c.dx, c.dy), 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int sx = std::min(std::max(x - c.dx, 0), width - 1);
        const int sy = std::min(std::max(y - c.dy, 0), height - 1);
        for (int k = 0; k < channels; ++k) {
          EXPECT_EQ(dst[(y * width + x) * channels + k], 100 * sy + 10 * sx + k)
              << c.dx << ", " << c.dy << " at " << x << ", " << y;
        }
      }
    }
  }
  EXPECT_EQ(ShiftCells(src.data(), src.data(), width, height, channels, 1, 0), -1);
  EXPECT_EQ(ShiftCells(src.data(), dst.data(), 0, height, channels, 1, 0), -1);
}

TEST(MirrorCellsTest, TakesAMirroredAndMovedViewBack) {
  const int width = 6, height = 4;
  std::vector<float> picture(width * height);
  for (int i = 0; i < width * height; ++i) picture[i] = static_cast<float>(i);
  const struct {
    int dx, dy;
  } moves[] = {{0, 0}, {3, 0}, {0, 3}, {3, 3}, {1, 2}};
  std::vector<float> view(picture.size());
  std::vector<float> back(picture.size());
  for (const auto& m : moves) {
    // The view a mirrored, moved picture gives: view(x, y) = picture(width - 1 - (x - dx),
    // y - dy), edges repeated.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int sx = std::min(std::max(x - m.dx, 0), width - 1);
        const int sy = std::min(std::max(y - m.dy, 0), height - 1);
        view[y * width + x] = picture[sy * width + (width - 1 - sx)];
      }
    }
    ASSERT_EQ(MirrorCells(view.data(), back.data(), width, height, 1, m.dx, -m.dy), 0);
    // Back on the picture's own cells wherever the view saw them: mirrored, a move right
    // leaves out the picture's left columns.
    for (int y = 0; y + m.dy < height; ++y) {
      for (int x = m.dx; x < width; ++x) {
        EXPECT_EQ(back[y * width + x], picture[y * width + x])
            << m.dx << ", " << m.dy << " at " << x << ", " << y;
      }
    }
  }
  std::vector<float> pairs = {1, 2, 3, 4, 5, 6};
  std::vector<float> mirrored(pairs.size());
  ASSERT_EQ(MirrorCells(pairs.data(), mirrored.data(), 3, 1, 2, 0, 0), 0);
  EXPECT_EQ(mirrored, (std::vector<float>{5, 6, 3, 4, 1, 2}));
  EXPECT_EQ(MirrorCells(view.data(), view.data(), width, height, 1, 0, 0), -1);
  EXPECT_EQ(MirrorCells(view.data(), back.data(), width, 0, 1, 0, 0), -1);
}

// Three cells, four views.
struct Views {
  std::vector<std::vector<float>> planes{4, std::vector<float>(3)};
  std::vector<std::vector<uint8_t>> lumas{4, std::vector<uint8_t>(3, 0)};
  bool valid[4] = {};
  std::vector<float> weight = std::vector<float>(3);
  std::vector<float> fused = std::vector<float>(3);
  int Fuse(int current, const std::vector<uint8_t>& luma, bool first) {
    float* p[4];
    uint8_t* l[4];
    for (int v = 0; v < 4; ++v) {
      p[v] = planes[v].data();
      l[v] = lumas[v].data();
    }
    return FuseViews(p, l, valid, 4, current, luma.data(), first, 3, 1, 2.0f, 6.0f,
                     weight.data(), fused.data());
  }
};

TEST(FuseViewsTest, StillViewsAreAveragedMovedOnesLeftOut) {
  Views views;
  const std::vector<uint8_t> luma = {100, 100, 100};
  // The first view: taken as it is, and standing in for the other three.
  views.planes[0] = {0.2f, 0.6f, 1.0f};
  ASSERT_EQ(views.Fuse(0, luma, true), 0);
  EXPECT_EQ(views.fused, views.planes[0]);
  for (int v = 0; v < 4; ++v) {
    EXPECT_TRUE(views.valid[v]) << v;
    EXPECT_EQ(views.planes[v], views.planes[0]) << v;
    EXPECT_EQ(views.lumas[v], luma) << v;
  }
  // A second view of a still picture changes the mean by its share.
  views.planes[1] = {0.6f, 0.2f, 1.0f};
  ASSERT_EQ(views.Fuse(1, luma, false), 0);
  EXPECT_NEAR(views.fused[0], 0.3f, 1e-6);
  EXPECT_NEAR(views.fused[1], 0.5f, 1e-6);
  EXPECT_NEAR(views.fused[2], 1.0f, 1e-6);
  // The third: cell 0 still, cell 1 changed by 4 levels (half the weight for the older
  // three), cell 2 by 10 (the older ones left out).
  views.planes[2] = {1.0f, 0.9f, 0.0f};
  const std::vector<uint8_t> now = {100, 104, 110};
  ASSERT_EQ(views.Fuse(2, now, false), 0);
  EXPECT_NEAR(views.fused[0], (0.2f + 0.6f + 1.0f + 0.2f) / 4, 1e-6);
  EXPECT_NEAR(views.fused[1], (0.9f + 0.5f * (0.6f + 0.2f + 0.6f)) / 2.5f, 1e-6);
  EXPECT_NEAR(views.fused[2], 0.0f, 1e-6);
  // What counts is the change since each view was taken: at cell 1 another 4 levels leave
  // out the views before the last, and noise that returns costs nothing.
  views.planes[3] = {0.5f, 0.5f, 0.5f};
  const std::vector<uint8_t> later = {101, 108, 110};
  ASSERT_EQ(views.Fuse(3, later, false), 0);
  EXPECT_NEAR(views.fused[0], (0.5f + 0.2f + 0.6f + 1.0f) / 4, 1e-6);
  EXPECT_NEAR(views.fused[1], (0.5f + 0.5f * 0.9f) / 1.5f, 1e-6);
  EXPECT_EQ(views.lumas[3], later);
  // A first frame again: all views are the new one.
  ASSERT_EQ(views.Fuse(1, luma, true), 0);
  EXPECT_EQ(views.planes[0], views.planes[1]);
  EXPECT_EQ(views.fused, views.planes[1]);
}

// The mean is the same float for float whether the frame takes the one-pass route (three
// other views) or the view-by-view one, on a plane whose length is no multiple of a vector.
TEST(FuseViewsTest, EveryRouteGivesTheViewByViewSums) {
  const int width = 37, height = 5, cells = width * height;
  const struct {
    int count, current, invalid;
  } cases[] = {{4, 0, -1}, {4, 2, -1}, {4, 3, 1}, {5, 1, -1}, {5, 4, 0}, {3, 1, -1}, {2, 0, -1}};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const auto& c : cases) {
    std::vector<std::vector<float>> planes(c.count, std::vector<float>(cells));
    std::vector<std::vector<uint8_t>> lumas(c.count, std::vector<uint8_t>(cells));
    std::vector<uint8_t> luma(cells);
    bool valid[5] = {};
    for (int v = 0; v < c.count; ++v) {
      valid[v] = v != c.invalid;
      for (int i = 0; i < cells; ++i) {
        planes[v][i] = static_cast<float>(next() % 10000) / 9999.0f;
        lumas[v][i] = static_cast<uint8_t>(100 + next() % 12);
      }
    }
    for (int i = 0; i < cells; ++i) luma[i] = static_cast<uint8_t>(100 + next() % 12);
    std::vector<float> expected(cells);
    for (int i = 0; i < cells; ++i) {
      float sum = planes[c.current][i];
      float weight = 1.0f;
      for (int v = 0; v < c.count; ++v) {
        if (v == c.current || !valid[v]) continue;
        const float change = static_cast<float>(luma[i]) - static_cast<float>(lumas[v][i]);
        const float w =
            1.0f - std::min(1.0f, std::max(0.0f, (std::fabs(change) - 2.0f) * (1.0f / 4.0f)));
        sum += w * planes[v][i];
        weight += w;
      }
      expected[i] = sum / weight;
    }
    float* p[5];
    uint8_t* l[5];
    for (int v = 0; v < c.count; ++v) {
      p[v] = planes[v].data();
      l[v] = lumas[v].data();
    }
    std::vector<float> weight(cells), fused(cells);
    ASSERT_EQ(FuseViews(p, l, valid, c.count, c.current, luma.data(), false, width, height, 2.0f,
                        6.0f, weight.data(), fused.data()),
              0);
    for (int i = 0; i < cells; ++i) {
      ASSERT_EQ(fused[i], expected[i]) << c.count << " views, current " << c.current << " at " << i;
    }
    EXPECT_EQ(lumas[c.current], luma);
  }
}

TEST(FuseViewsTest, RefusesBadArguments) {
  Views views;
  const std::vector<uint8_t> luma = {1, 2, 3};
  EXPECT_EQ(views.Fuse(4, luma, true), -1);
  EXPECT_EQ(views.Fuse(-1, luma, true), -1);
  float* p[1] = {views.planes[0].data()};
  uint8_t* l[1] = {views.lumas[0].data()};
  EXPECT_EQ(FuseViews(p, l, views.valid, 1, 0, luma.data(), true, 3, 1, 6.0f, 6.0f,
                      views.weight.data(), views.fused.data()),
            -1);
}

}  // namespace
}  // namespace effects
