/*
 * Checks the mask planes by value, in three ways: against numbers worked out by hand, against a
 * plain per-pixel recomputation, and byte for byte against a reference function. RefineMask chains
 * the guided filter's coefficients with their expansion, so the edge and ramp tests see the
 * finished 8-bit mask rather than the grid. The planes' functions return 0 when they ran and -1
 * when they refused their arguments, and the tests assert that before they read an output. No
 * state passes from one test to another, and the random inputs come from generators with fixed
 * seeds.
 */
#include "effects/planes/mask_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "effects/i420.h"
#include "effects/planes/blend.h"
#include "effects/planes/box_filter.h"
#include "effects/planes/resample.h"
#include "effects/planes/view_planes.h"
#include "effects/testing/guarded_buffer.h"

namespace effects {
namespace {

using testing::GuardedBuffer;

// Each case is a 1x1 plane, so `smoothed` goes in as the previous output and comes back as the new
// one.
TEST(SmoothMaskTemporalTest, ConfidentPixelsFollowAtOnceUncertainOnesLag) {
  struct Case {
    float previous;
    float current;
    float low;
    float high;
  };
  // The result is current + (previous - current) * ratio * uncertainty. With ratio 0.7, 0 -> 0.5
  // gives 0.5 - 0.5 * 0.7 = 0.15 and 1 -> 0.5 gives 0.85, each allowed 0.01 either way. The last
  // case only has to land between full lag (0.45 - 0.25 * 0.7 = 0.275) and no lag (0.45), with
  // some smoothing visible: at most 0.4.
  const Case cases[] = {
      {0.0f, 1.0f, 0.999f, 1.0f},  // certain person replaces background at once
      {1.0f, 0.0f, 0.0f, 0.001f},  // and the other way round
      {0.0f, 0.5f, 0.14f, 0.16f},  // full uncertainty keeps 0.7 of the old value
      {1.0f, 0.5f, 0.84f, 0.86f}, {0.2f, 0.45f, 0.25f, 0.4f},  // in between: partly
  };
  for (const Case& c : cases) {
    float smoothed = c.previous;
    ASSERT_EQ(SmoothMaskTemporal(&c.current, 1, &smoothed, 1, 1, 1, 0.7f), 0);
    EXPECT_GE(smoothed, c.low) << c.previous << " -> " << c.current;
    EXPECT_LE(smoothed, c.high) << c.previous << " -> " << c.current;
  }
  EXPECT_FLOAT_EQ(MaskUncertainty(0.5f), 1.0f);
  // The ends need only come within 0.001 of zero. Such a remainder, times ratio 0.7, moves a
  // certain pixel by at most 0.0007, which still fits the 0.001 allowed in the first two cases.
  EXPECT_NEAR(MaskUncertainty(0.0f), 0.0f, 1e-3);
  EXPECT_NEAR(MaskUncertainty(1.0f), 0.0f, 1e-3);
}

// One argument is wrong per call, so each refusal has a single cause: a null input, a width of 0,
// a ratio above 1.
TEST(SmoothMaskTemporalTest, RefusesBadArguments) {
  float value = 0.0f;
  EXPECT_EQ(SmoothMaskTemporal(nullptr, 1, &value, 1, 1, 1, 0.7f), -1);
  EXPECT_EQ(SmoothMaskTemporal(&value, 1, &value, 1, 0, 1, 0.7f), -1);
  EXPECT_EQ(SmoothMaskTemporal(&value, 1, &value, 1, 1, 1, 1.5f), -1);
}

// With radius 1 and each cell holding its own index, the corner averages only the four cells
// inside the plane: (0 + 1 + 5 + 6) / 4 = 3. Cell (1, 1) has all nine: 54 / 9 = 6. Dividing by
// nine everywhere would darken the borders.
TEST(BoxMeanPlaneTest, MeansOverTheClippedBox) {
  const int width = 5;
  const int height = 3;
  std::vector<float> src(width * height);
  for (int i = 0; i < width * height; ++i) src[i] = static_cast<float>(i);
  std::vector<float> dst(width * height);
  std::vector<float> scratch(width * height);
  ASSERT_EQ(BoxMeanPlane(src.data(), width, dst.data(), width, width, height, 1, scratch.data()),
            0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      int count = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // Cells outside the plane add neither to the sum nor to the count; they are not replaced
          // by the nearest edge value.
          if (y + dy < 0 || y + dy >= height || x + dx < 0 || x + dx >= width) continue;
          sum += src[(y + dy) * width + x + dx];
          ++count;
        }
      }
      // The tolerance leaves room for an implementation that sums in another order, since float
      // sums depend on it.
      EXPECT_NEAR(dst[y * width + x], sum / count, 1e-4) << x << "," << y;
    }
  }
}

// Runs the guided filter on a low-resolution grid and expands it against full-size luma.
std::vector<uint8_t> RefineMask(const std::vector<uint8_t>& guide, const std::vector<float>& mask,
                                int gridWidth, int gridHeight, const std::vector<uint8_t>& luma,
                                int width, int height) {
  GuidedFilterScratch scratch;
  // Must come before the filter runs: plane() computes its pointers from the stored width and
  // height, which are 0 until then.
  scratch.Resize(gridWidth, gridHeight);
  std::vector<float> a(gridWidth * gridHeight);
  std::vector<float> b(gridWidth * gridHeight);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a vector. A failure is recorded and the helper goes on.
  EXPECT_EQ(GuidedMaskCoefficients(guide.data(), gridWidth, mask.data(), gridWidth, a.data(),
                                   gridWidth, b.data(), gridWidth, gridWidth, gridHeight,
                                   GuidedFilterSettings(), &scratch),
            0);
  ResampleTable columns;
  ResampleTable rows;
  // Built from grid size to output size, in that order; the expansion refuses tables made for
  // another output size.
  columns.Build(gridWidth, width);
  rows.Build(gridHeight, height);
  std::vector<uint8_t> out(width * height);
  ExpandScratch expand;
  // `expand` is handed over without a Resize, unlike the filter's scratch, so the expansion has to
  // cope with a fresh one.
  EXPECT_EQ(ExpandMaskCoefficients(luma.data(), width, a.data(), b.data(), gridWidth, columns, rows,
                                   out.data(), width, width, height, &expand),
            0);
  return out;
}

TEST(GuidedMaskTest, EdgeFollowsTheLumaAtFullResolution) {
  // A person (bright) left of x = 161 at full resolution; the low-resolution mask is blurry
  // and a little off. The refined mask must step where the luma steps.
  const int width = 320;
  const int height = 64;
  const int gridWidth = 40;
  const int gridHeight = 8;
  // Cells are 8 pixels wide, so the edge lies one pixel into cell 20 (pixels 160 to 167) and no
  // cell border coincides with it. Only the full-size luma can place the step exactly.
  const int edge = 161;
  std::vector<uint8_t> luma(width * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) luma[y * width + x] = x < edge ? 200 : 60;
  }
  std::vector<uint8_t> guide(gridWidth * gridHeight);
  std::vector<float> mask(gridWidth * gridHeight);
  for (int y = 0; y < gridHeight; ++y) {
    for (int x = 0; x < gridWidth; ++x) {
      const float centre = (x + 0.5f) * width / gridWidth;
      // Share of the cell left of the edge, clamped to [0, 1]. Cell 20 has its centre at 164: (161
      // - 164) / 8 + 0.5 = 0.125, one pixel of eight, so its guide value is 60 + 17.5 rounded to
      // 78.
      const float covered = std::min(1.0f, std::max(0.0f, (edge - centre) / 8.0f + 0.5f));
      guide[y * gridWidth + x] = static_cast<uint8_t>(60 + 140 * covered + 0.5f);
      // Blurry, shifted by 6 pixels into the background.
      mask[y * gridWidth + x] = 1.0f / (1.0f + std::exp((centre - edge - 6.0f) / 10.0f));
    }
  }
  const std::vector<uint8_t> refined =
      RefineMask(guide, mask, gridWidth, gridHeight, luma, width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = &refined[y * width];
    // Pixel 160 is the last bright one and 161 the first dark one. The grid mask alone falls
    // gently here, about 0.75, 0.57 and 0.38 in cells 19 to 21, so a drop of 150 between two
    // neighbours can only come from the luma term a * Y.
    EXPECT_GE(row[edge - 1], 240) << y;
    EXPECT_GE(row[edge - 1] - row[edge], 150) << y;  // the step sits on the luma edge
    EXPECT_LE(row[edge + 12], 10) << y;
    EXPECT_EQ(refined[y * width + 10], 255) << y;
    EXPECT_EQ(refined[y * width + width - 10], 0) << y;
  }
}

// A constant guide has no covariance with the mask, so the slope vanishes and the offset alone
// carries the smoothed mask through the ramp.
TEST(GuidedMaskTest, FlatGuideGivesTheRampOfTheMask) {
  const int size = 16;
  std::vector<uint8_t> guide(size * size, 128);
  std::vector<float> mask(size * size);
  for (int i = 0; i < size * size; ++i) mask[i] = (i % size) / static_cast<float>(size - 1);
  // Grid and output are both 16x16, so the guide can double as the full-size luma.
  const std::vector<uint8_t> refined = RefineMask(guide, mask, size, size, guide, size, size);
  // Not strictly rising, because the ramp is flat on both sides. At column 0 the clipped box of
  // radius 2 averages 0, 1/15 and 2/15 to about 0.07, far below rampLow, hence exactly 0; the last
  // column mirrors it at 255.
  for (int x = 1; x < size; ++x) EXPECT_GE(refined[8 * size + x], refined[8 * size + x - 1]);
  EXPECT_EQ(refined[8 * size + 0], 0);
  EXPECT_EQ(refined[8 * size + size - 1], 255);
}

TEST(ExpandMaskCoefficientsTest, FastPathMatchesReference) {
  struct Size {
    int gridWidth, gridHeight, width, height;
  };
  // Covers large and uneven enlargement, odd sizes, a grid equal to the output, outputs of a
  // single row or column, and a grid larger than the output in both directions.
  const Size sizes[] = {{256, 144, 1280, 720}, {256, 144, 641, 363}, {256, 256, 333, 251},
                        {7, 5, 7, 5},          {3, 2, 97, 1},        {2, 3, 1, 17},
                        {64, 36, 31, 17}};
  // One generator serves all sizes and kinds in turn, so adding or moving a size changes the data
  // of those after it.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> slope(-6.0f, 6.0f);
  std::uniform_real_distribution<float> offset(-700.0f, 900.0f);
  std::uniform_real_distribution<float> small(-0.01f, 0.01f);
  // Random: any luma anywhere. Structured: background on the left, person on the right, an
  // uncertain band between, and cells just at the saturation margins, as a real mask has them.
  // Smooth: luma of a picture, each cell's line crossing 0 or 255 just beside the luma its
  // pixels hold, or just within it.
  enum Kind { kRandom, kStructured, kSmooth };
  // Each of these rounds and clamps to 0 or 255, but the inner ones lie so near the limit that a
  // luma a few levels off can give another value.
  const float nearLimits[] = {-3.0f, -0.3f, -0.2f, 0.4f, 254.6f, 255.2f, 255.3f, 258.0f};
  for (const Size& s : sizes)
    for (Kind kind : {kRandom, kStructured, kSmooth}) {
      const bool structured = kind == kStructured;
      // Stays within 128 +- 110, that is 18 to 238, so the cast to 8 bits cannot wrap.
      auto smoothLuma = [&](int x, int y) {
        return static_cast<uint8_t>(128.0 + 60.0 * std::sin(x * 0.013 + y * 0.004) +
                                    50.0 * std::cos(y * 0.017 - x * 0.002));
      };
      const int grid = s.gridWidth * s.gridHeight;
      GuardedBuffer a(grid * sizeof(float));
      GuardedBuffer b(grid * sizeof(float));
      for (int i = 0; i < grid; ++i) {
        const int column = i % s.gridWidth;
        a.floats()[i] = slope(random);
        b.floats()[i] = offset(random);
        // Left third. The slope is at most 0.01, so a * Y adds at most 2.55 and even -2.8 stays
        // below 0 for any luma: -0.25 at worst. The middle third keeps the random line drawn
        // above.
        if (structured && column * 3 < s.gridWidth) {
          a.floats()[i] = small(random);
          b.floats()[i] = column % 2 ? -300.0f : -2.8f;
        } else if (structured && column * 3 > 2 * s.gridWidth) {
          a.floats()[i] = small(random);
          // The mirror case: 257.8 - 2.55 = 255.25, still saturated at 255 for any luma.
          b.floats()[i] = column % 2 ? 400.0f : 257.8f;
        } else if (kind == kSmooth) {
          const int row = i / s.gridWidth;
          const float centre =
              smoothLuma(column * s.width / s.gridWidth, row * s.height / s.gridHeight);
          a.floats()[i] = slope(random) * 0.25f;
          // Solves a * centre + b = limit for b, so the cell's line meets the limit at the luma
          // found there. With a = 1, centre = 128 and limit 254.6, b is 126.6.
          b.floats()[i] = nearLimits[random() % 8] - a.floats()[i] * centre;
        }
      }
      GuardedBuffer luma(s.width * s.height);
      for (int i = 0; i < s.width * s.height; ++i) {
        luma.data()[i] = kind == kSmooth ? smoothLuma(i % s.width, i / s.width) : random() & 255;
      }
      ResampleTable columns;
      ResampleTable rows;
      columns.Build(s.gridWidth, s.width);
      rows.Build(s.gridHeight, s.height);
      GuardedBuffer expected(s.width * s.height);
      GuardedBuffer actual(s.width * s.height);
      ASSERT_EQ(
          ExpandMaskCoefficients_C(luma.data(), s.width, a.floats(), b.floats(), s.gridWidth,
                                   columns, rows, expected.data(), s.width, s.width, s.height),
          0);
      ExpandScratch scratch;
      ASSERT_EQ(
          ExpandMaskCoefficients(luma.data(), s.width, a.floats(), b.floats(), s.gridWidth, columns,
                                 rows, actual.data(), s.width, s.width, s.height, &scratch),
          0);
      // Byte equality, with no tolerance: the fast path may skip work but not round differently
      // from the reference.
      EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
          << s.width << "x" << s.height << " kind " << kind;
      // Told the kinds of the rows' chunks too: the same mask, and the kinds hold.
      std::memset(actual.data(), 1, s.width * s.height);
      const int chunks = MaskChunksOf(s.width);
      // An entry the call leaves unwritten keeps 99 and fails the check of the three kinds below,
      // as long as none of them has that value.
      std::vector<uint8_t> kinds(static_cast<size_t>(chunks) * s.height, 99);
      MaskChunkRows chunkRows;
      chunkRows.kinds = kinds.data();
      // The mask is the whole frame and `left` stays 0, so chunk c starts at mask column c *
      // kMaskChunk.
      chunkRows.frameWidth = s.width;
      ASSERT_EQ(ExpandMaskCoefficients(luma.data(), s.width, a.floats(), b.floats(), s.gridWidth,
                                       columns, rows, actual.data(), s.width, chunkRows, s.width,
                                       s.height, &scratch),
                0);
      // `actual` was overwritten with 1 before this call, so correct pixels left by the first
      // expansion cannot pass for its work.
      EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
          << s.width << "x" << s.height << " kind " << kind << " with chunks";
      // A chunk told opaque or clear is 255 or 0 throughout; the structured grid tells some.
      int told = 0;
      for (int y = 0; y < s.height; ++y) {
        for (int c = 0; c < chunks; ++c) {
          const uint8_t chunkKind = kinds[static_cast<size_t>(y) * chunks + c];
          ASSERT_TRUE(chunkKind == kMaskChunkOpaque || chunkKind == kMaskChunkClear ||
                      chunkKind == kMaskChunkUnknown);
          // Unknown promises nothing, so it is accepted even for a chunk that is in fact uniform.
          if (chunkKind == kMaskChunkUnknown) continue;
          ++told;
          const uint8_t value = chunkKind == kMaskChunkOpaque ? 255 : 0;
          // The last chunk of a row may be cut short by the width.
          for (int x = c * kMaskChunk; x < std::min(s.width, (c + 1) * kMaskChunk); ++x) {
            ASSERT_EQ(expected.data()[static_cast<size_t>(y) * s.width + x], value)
                << s.width << "x" << s.height << " kind " << kind << " at " << x << "," << y;
          }
        }
      }
      // From four chunks up, the first chunk ends within the left quarter of the row, inside the
      // clear third, so at least one must be told. Narrower rows need not contain such a chunk.
      if (structured && s.width >= 4 * kMaskChunk) {
        EXPECT_GT(told, 0) << s.width << "x" << s.height;
      }
    }
}

// The sizes must match exactly, not merely fit: height 7 is refused although the table has 8 rows.
// The fast path is tried with a wrong width, the reference with a wrong height.
TEST(ExpandMaskCoefficientsTest, RefusesTablesOfAnotherSize) {
  ResampleTable columns;
  ResampleTable rows;
  columns.Build(4, 8);
  rows.Build(4, 8);
  std::vector<float> a(16), b(16);
  std::vector<uint8_t> luma(64), mask(64);
  ExpandScratch scratch;
  EXPECT_EQ(ExpandMaskCoefficients(luma.data(), 8, a.data(), b.data(), 4, columns, rows,
                                   mask.data(), 8, 9, 8, &scratch),
            -1);
  EXPECT_EQ(ExpandMaskCoefficients_C(luma.data(), 8, a.data(), b.data(), 4, columns, rows,
                                     mask.data(), 8, 8, 7),
            -1);
}

TEST(ResizePlaneAreaTest, MeansOverEachSpan) {
  struct Size {
    int srcWidth, srcHeight, width, height;
  };
  // Includes an enlargement, 100x60 to 256x144, where each span must still hold a source pixel: an
  // empty one would make the count below 0 and the division invalid.
  const Size sizes[] = {
      {1920, 1080, 256, 144}, {641, 361, 256, 256}, {100, 60, 256, 144}, {7, 5, 3, 2}};
  std::mt19937 random(17);
  for (const Size& s : sizes) {
    GuardedBuffer src(s.srcWidth * s.srcHeight);
    for (size_t i = 0; i < src.size(); ++i) src.data()[i] = random() & 255;
    AreaTable columns, rows;
    columns.Build(s.srcWidth, s.width);
    rows.Build(s.srcHeight, s.height);
    std::vector<uint8_t> dst(s.width * s.height);
    std::vector<uint32_t> sums(s.srcWidth + 1);
    ASSERT_EQ(ResizePlaneArea(src.data(), s.srcWidth, s.srcWidth, s.srcHeight, dst.data(), s.width,
                              columns, rows, sums.data()),
              0);
    // Spans cover the source in order; every output is its span's rounded mean.
    EXPECT_EQ(columns.begin[0], 0);
    EXPECT_EQ(rows.end.back(), s.srcHeight);
    for (int j = 0; j < s.height; j += 7) {
      for (int i = 0; i < s.width; i += 5) {
        uint32_t sum = 0, count = 0;
        for (int y = rows.begin[j]; y < rows.end[j]; ++y) {
          for (int x = columns.begin[i]; x < columns.end[i]; ++x) {
            sum += src.data()[y * s.srcWidth + x];
            ++count;
          }
        }
        // Adding half the count rounds halves up: sum 10 over 4 pixels gives (10 + 2) / 4 = 3.
        ASSERT_EQ(dst[j * s.width + i], (sum + count / 2) / count) << i << "," << j;
      }
    }
  }
}

TEST(I420ToModelInputTest, StudioRangeColoursToUnitRgb) {
  struct Case {
    uint8_t y, u, v;
    float r, g, b;
  };
  // Black, white, red, green, blue and mid grey in studio range. For red, luma gives 66 * 1.164383
  // / 255 = 0.301 and V adds 112 / 255 * 1.596 = 0.701, just over 1 before clamping.
  const Case cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 1, 1, 1},
                        {82, 90, 240, 1, 0, 0},  {145, 54, 34, 0, 1, 0},
                        {41, 240, 110, 0, 0, 1}, {126, 128, 128, 0.5f, 0.5f, 0.5f}};
  for (const Case& c : cases) {
    float rgb[3];
    ASSERT_EQ(I420ToModelInput(&c.y, 1, &c.u, 1, &c.v, 1, rgb, 1, 1), 0);
    EXPECT_NEAR(rgb[0], c.r, 0.03) << int(c.y);
    EXPECT_NEAR(rgb[1], c.g, 0.03) << int(c.y);
    EXPECT_NEAR(rgb[2], c.b, 0.03) << int(c.y);
  }
  // Each chroma sample serves a 2x2 block, the odd last row and column included.
  const uint8_t y[9] = {82, 82, 82, 82, 82, 82, 82, 82, 82};
  const uint8_t u[4] = {90, 128, 128, 90};
  const uint8_t v[4] = {240, 128, 128, 240};
  float rgb[27];
  ASSERT_EQ(I420ToModelInput(y, 3, u, 2, v, 2, rgb, 3, 3), 0);
  // Pixels 0, 1, 3 and 4 share the first chroma sample and pixel 8 has the last to itself, both
  // red. The other four take neutral chroma and stay grey at about 0.30.
  for (int pixel : {0, 1, 3, 4, 8}) EXPECT_GT(rgb[3 * pixel], 0.9f) << pixel;
  for (int pixel : {2, 5, 6, 7}) EXPECT_LT(rgb[3 * pixel], 0.5f) << pixel;
}

// Every pixel gets the floats of the per-pixel formula, across the blocks the rows are
// converted in and on the odd last column.
TEST(I420ToModelInputTest, EveryPixelGetsItsOwnFormula) {
  const int width = 301, height = 3, chromaWidth = ChromaWidth(width);
  std::mt19937 random(11);
  std::vector<uint8_t> y(width * height), u(chromaWidth * 2), v(u.size());
  for (auto* plane : {&y, &u, &v}) {
    for (auto& value : *plane) value = static_cast<uint8_t>(random() % 256);
  }
  std::vector<float> rgb(width * height * 3);
  ASSERT_EQ(I420ToModelInput(y.data(), width, u.data(), chromaWidth, v.data(), chromaWidth,
                             rgb.data(), width, height),
            0);
  // Random bytes leave the studio range, so the clamp is exercised: Y = 0 with neutral chroma
  // falls below 0 and Y = 255 comes to about 1.09.
  auto unit = [](float value) { return std::min(1.0f, std::max(0.0f, value)); };
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const int chroma = (row / 2) * chromaWidth + x / 2;
      const float cb = (u[chroma] - 128) * (1.0f / 255.0f);
      const float cr = (v[chroma] - 128) * (1.0f / 255.0f);
      const float luma = (y[row * width + x] - 16) * (1.164383f / 255.0f);
      const float* pixel = &rgb[(row * width + x) * 3];
      // Exact float equality: the conversion must use these factors and this order of operations,
      // as regrouping them can change the last bit.
      ASSERT_EQ(pixel[0], unit(luma + 1.596027f * cr)) << x << ", " << row;
      ASSERT_EQ(pixel[1], unit(luma - 0.391762f * cb - 0.812968f * cr)) << x << ", " << row;
      ASSERT_EQ(pixel[2], unit(luma + 2.017232f * cb)) << x << ", " << row;
    }
  }
}

// Converting straight into the moved place gives the floats of converting, then moving by
// whole cells; odd and even widths and offsets, so that chroma pairs fall either way.
TEST(I420ToModelInputTest, ShiftedConversionIsTheConversionMoved) {
  // 5x4 by (4, 3) is the largest move allowed, where every output cell repeats the source's first
  // pixel. 7x5 by (0, 0) must equal the plain conversion.
  const struct {
    int width, height, dx, dy;
  } cases[] = {{37, 9, 3, 0}, {37, 9, 0, 3}, {37, 9, 3, 3}, {36, 8, 3, 3},
               {36, 8, 2, 1}, {5, 4, 4, 3},  {7, 5, 0, 0}};
  std::mt19937 random(7);
  for (const auto& c : cases) {
    const int chromaWidth = ChromaWidth(c.width), chromaHeight = ChromaHeight(c.height);
    std::vector<uint8_t> y(c.width * c.height), u(chromaWidth * chromaHeight), v(u.size());
    for (auto* plane : {&y, &u, &v}) {
      for (auto& value : *plane) value = static_cast<uint8_t>(random() % 256);
    }
    const size_t floats = static_cast<size_t>(c.width) * c.height * 3;
    // -1 lies outside the converted range of [0, 1], so a cell left unwritten cannot match.
    std::vector<float> whole(floats), expected(floats), shifted(floats, -1.0f);
    ASSERT_EQ(I420ToModelInput(y.data(), c.width, u.data(), chromaWidth, v.data(), chromaWidth,
                               whole.data(), c.width, c.height),
              0);
    ASSERT_EQ(ShiftCells(whole.data(), expected.data(), c.width, c.height, 3, c.dx, c.dy), 0);
    ASSERT_EQ(I420ToModelInputShifted(y.data(), c.width, u.data(), chromaWidth, v.data(),
                                      chromaWidth, shifted.data(), c.width, c.height, c.dx, c.dy),
              0);
    EXPECT_EQ(shifted, expected) << c.width << "x" << c.height << " by " << c.dx << ", " << c.dy;
  }
  std::vector<uint8_t> y(16, 100), u(4, 128), v(4, 128);
  std::vector<float> out(48);
  // A move by the full width or height, or a negative one, is refused rather than clamped.
  for (const auto& bad : {std::make_pair(4, 0), std::make_pair(0, 4), std::make_pair(-1, 0)}) {
    EXPECT_EQ(I420ToModelInputShifted(y.data(), 4, u.data(), 2, v.data(), 2, out.data(), 4, 4,
                                      bad.first, bad.second),
              -1);
  }
}

TEST(SmoothMaskTemporalWithMotionTest, StillCellsAreSmoothedMovingOnesFollowAtOnce) {
  struct Case {
    uint8_t lumaBefore;
    uint8_t lumaNow;
    float previous;
    float current;
    float expected;
  };
  // Ratio 0.8, still up to 2 levels, moving from 6.
  const Case cases[] = {
      {100, 101, 0.0f, 0.5f, 0.5f - 0.5f * 0.8f},  // still, full uncertainty: 0.8 kept
      {100, 100, 1.0f, 0.5f, 0.5f + 0.5f * 0.8f},  // the other way
      {100, 104, 0.0f, 0.5f, 0.5f - 0.5f * 0.4f},  // half way to moving: half the weight
      {100, 110, 0.0f, 0.5f, 0.5f},                // moving: the new value
      {110, 100, 1.0f, 0.5f, 0.5f},                // moving darker too
      {100, 100, 0.0f, 1.0f, 1.0f},                // certain: the new value anyway
  };
  for (const Case& c : cases) {
    float smoothed = c.previous;
    ASSERT_EQ(SmoothMaskTemporalWithMotion(&c.current, 1, &c.lumaNow, 1, &c.lumaBefore, 1,
                                           &smoothed, 1, 1, 1, 0.8f, 2.0f, 6.0f),
              0);
    EXPECT_NEAR(smoothed, c.expected, 2e-3) << int(c.lumaBefore) << " -> " << int(c.lumaNow);
  }
  // Where nothing moved it is the plain smoothing.
  std::vector<float> current = {0.1f, 0.4f, 0.5f, 0.7f, 0.95f};
  std::vector<uint8_t> luma(current.size(), 50);
  std::vector<float> plain(current.size(), 0.3f);
  std::vector<float> gated = plain;
  const int n = static_cast<int>(current.size());
  ASSERT_EQ(SmoothMaskTemporal(current.data(), n, plain.data(), n, n, 1, 0.8f), 0);
  // The same plane is passed as current and previous luma, so the change is 0 in every cell and
  // the motion weight is full.
  ASSERT_EQ(SmoothMaskTemporalWithMotion(current.data(), n, luma.data(), n, luma.data(), n,
                                         gated.data(), n, n, 1, 0.8f, 2.0f, 6.0f),
            0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(gated[i], plain[i], 1e-6) << i;
}

TEST(SmoothMaskTemporalWithMotionTest, RefusesBadArguments) {
  float value = 0.5f;
  uint8_t luma = 0;
  EXPECT_EQ(SmoothMaskTemporalWithMotion(nullptr, 1, &luma, 1, &luma, 1, &value, 1, 1, 1, 0.8f,
                                         2.0f, 6.0f),
            -1);
  EXPECT_EQ(SmoothMaskTemporalWithMotion(&value, 1, &luma, 1, &luma, 1, &value, 1, 1, 1, 1.5f, 2.0f,
                                         6.0f),
            -1);
  // Equal still and moving levels leave no range to fade the weight over, so they are refused,
  // like a null input or a ratio above 1.
  EXPECT_EQ(SmoothMaskTemporalWithMotion(&value, 1, &luma, 1, &luma, 1, &value, 1, 1, 1, 0.8f, 6.0f,
                                         6.0f),
            -1);
}

}  // namespace
}  // namespace effects
