/*
 * Holds the fast mask blends, the mask downsampling and the background weighing to the exact bytes
 * of their plain references, over random data and awkward sizes. The blends work in place, so a
 * comparison gives expected and actual the same starting frame, runs one version on each and then
 * compares memory. The blur tests instead go through BlurBackgroundOnGrid, which chains weighing,
 * conversion to floats, box blur and normalising, and they judge the colours that come out.
 * TellChunks derives chunk kinds from a mask; the blends take them as hints that must not change a
 * result. The random generators have fixed seeds, so a failure repeats with the same data.
 */
#include "effects/planes/blur_planes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "effects/i420.h"
#include "effects/planes/blend.h"
#include "effects/planes/mask_planes.h"
#include "effects/testing/guarded_buffer.h"

namespace effects {
namespace {

using testing::GuardedBuffer;

TEST(BlendPlaneByMaskTest, FastPathMatchesReferenceForEveryValue) {
  // Row y holds alpha y; columns run through every foreground and background pair.
  const int width = 256 * 256;
  std::vector<uint8_t> background(width);
  std::vector<uint8_t> frame(width);
  for (int x = 0; x < width; ++x) {
    // The low byte of the column is the background and the high byte the frame: column 4660 pairs
    // background 52 with frame 18. With one row per alpha, the 256 rows cover all 2^24 triples.
    background[x] = static_cast<uint8_t>(x & 255);
    frame[x] = static_cast<uint8_t>(x >> 8);
  }
  std::vector<uint8_t> alpha(width * 256);
  std::vector<uint8_t> expected(width * 256);
  for (int y = 0; y < 256; ++y) {
    std::memset(&alpha[y * width], y, width);
    std::memcpy(&expected[y * width], frame.data(), width);
  }
  // The copy has to be taken before the reference runs, because the blend reads the frame from the
  // plane it writes to.
  std::vector<uint8_t> actual = expected;
  // A background stride of 0 makes every row read the same single row of background, which saves
  // building 256 copies of it.
  ASSERT_EQ(BlendPlaneByMask_C(background.data(), 0, alpha.data(), width, expected.data(), width,
                               width, 256),
            0);
  ASSERT_EQ(
      BlendPlaneByMask(background.data(), 0, alpha.data(), width, actual.data(), width, width, 256),
      0);
  EXPECT_EQ(expected, actual);
  // Opaque keeps the frame, transparent gives the background.
  for (int x = 0; x < width; ++x) {
    // Agreement alone would not catch an error shared by both versions, so the two ends of the
    // alpha range are checked against the inputs. Row 255 starts at 255 * width, row 0 at 0.
    ASSERT_EQ(expected[255 * width + x], frame[x]);
    ASSERT_EQ(expected[x], background[x]);
  }
}

TEST(BlendPlaneByMaskTest, OddWidthsAtAPageEnd) {
  std::mt19937 random(3);
  // Widths one above or below a multiple of 16, 32, 64 or 128 leave short tails after whole
  // vectors, and 1 and 3 are nothing but tail.
  for (int width : {1, 3, 17, 33, 63, 127, 641}) {
    const int height = 3;
    GuardedBuffer background(width * height), alpha(width * height), expected(width * height),
        actual(width * height);
    for (int i = 0; i < width * height; ++i) {
      background.data()[i] = random() & 255;
      // Opaque and clear stretches (person, background) between random values.
      const int stretch = (i / 40) % 4;
      // Indices 0 to 39 are opaque, 40 to 79 clear and 80 to 159 random, then the pattern repeats.
      // The index runs on over the row ends, so at width 33 the second row starts at index 33 and
      // turns clear after 7 pixels.
      alpha.data()[i] = stretch == 0 ? 255 : stretch == 1 ? 0 : random() & 255;
      // One random byte goes to both planes, since each blend takes its foreground from its own
      // destination.
      expected.data()[i] = actual.data()[i] = random() & 255;
    }
    BlendPlaneByMask_C(background.data(), width, alpha.data(), width, expected.data(), width, width,
                       height);
    BlendPlaneByMask(background.data(), width, alpha.data(), width, actual.data(), width, width,
                     height);
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), width * height), 0) << width;
  }
}

// An I420 frame in separate guarded planes.
struct GuardedFrame {
  GuardedFrame(int w, int h)
      : width(w),
        height(h),
        chromaWidth(ChromaWidth(w)),
        chromaHeight(ChromaHeight(h)),
        y(w * h),
        u(chromaWidth * chromaHeight),
        v(chromaWidth * chromaHeight),
        mask(w * h) {}
  // These must stay declared ahead of the buffers: members are initialised in order of
  // declaration, and the sizes of u and v are computed from chromaWidth and chromaHeight.
  int width, height, chromaWidth, chromaHeight;
  GuardedBuffer y, u, v, mask;
};

TEST(WeightBackgroundGridI420Test, FastPathMatchesReference) {
  std::mt19937 random(11);
  // The sizes mix even and odd, single rows and columns, and frames smaller than one cell, where a
  // cell has to sum just the pixels that exist.
  const int sizes[][2] = {{64, 36}, {65, 37}, {1, 1},   {2, 1},
                          {1, 2},   {33, 7},  {640, 3}, {1281, 721}};
  for (const auto& size : sizes) {
    GuardedFrame frame(size[0], size[1]);
    for (size_t i = 0; i < frame.y.size(); ++i) {
      frame.y.data()[i] = random() & 255;
      // Mostly background or person, as in real masks, with every value present.
      const uint32_t r = random();
      // A quarter of the pixels take a random value, a quarter are 255 and half are 0. The value
      // comes from the top byte because r % 4 == 0 fixes the two lowest bits, so the low byte
      // could give multiples of 4 only.
      frame.mask.data()[i] = r % 4 == 0 ? r >> 24 : (r % 4 == 1 ? 255 : 0);
    }
    for (size_t i = 0; i < frame.u.size(); ++i) {
      frame.u.data()[i] = random() & 255;
      frame.v.data()[i] = random() & 255;
    }
    for (int halvings = 0; halvings <= 4; ++halvings) {
      // Side of a cell in luma pixels: 2 for the chroma grid, doubled by each halving up to 32.
      // Rounding up keeps partial cells, so 1281x721 at 4 halvings gives 41x23.
      const int group = 2 << halvings;
      WeightedSumGrid expected, actual;
      expected.Resize((frame.width + group - 1) / group, (frame.height + group - 1) / group);
      actual.Resize(expected.width(), expected.height());
      ASSERT_EQ(WeightBackgroundGridI420_C(frame.y.data(), frame.width, frame.u.data(),
                                           frame.chromaWidth, frame.v.data(), frame.chromaWidth,
                                           frame.mask.data(), frame.width, frame.width,
                                           frame.height, halvings, expected.planes()),
                0);
      // The scratch starts out empty for each grid size, so the fast path has to cope with one
      // that nobody has sized.
      WeightScratch scratch;
      ASSERT_EQ(WeightBackgroundGridI420(frame.y.data(), frame.width, frame.u.data(),
                                         frame.chromaWidth, frame.v.data(), frame.chromaWidth,
                                         frame.mask.data(), frame.width, frame.width, frame.height,
                                         halvings, actual.planes(), &scratch),
                0);
      // The grid keeps y, u, v and weight one after another with no gap between rows, so a single
      // comparison starting at y covers all four planes. The sums are integers, which is why exact
      // equality can be asked for.
      const size_t values = static_cast<size_t>(expected.width()) * expected.height() * 4;
      EXPECT_EQ(std::memcmp(expected.planes().y, actual.planes().y, values * sizeof(uint32_t)), 0)
          << size[0] << "x" << size[1] << " halvings " << halvings;
    }
  }
}

TEST(GaussianBoxRadiiTest, ThreeBoxesHaveTheGaussiansVariance) {
  for (float sigma : {1.0f, 2.5f, 3.0f, 4.0f, 6.5f, 10.0f}) {
    int radii[3];
    GaussianBoxRadii(sigma, radii);
    double variance = 0.0;
    // A box of width w has variance (w * w - 1) / 12, and the variances of successive blurs add
    // up. For sigma 3 the radii are 2, 2 and 3, so the sum is (24 + 24 + 48) / 12 = 8 and the
    // result 2.83.
    for (int r : radii) variance += ((2.0 * r + 1) * (2.0 * r + 1) - 1) / 12.0;
    // Radii are whole numbers, so sigma can only be met roughly. The constant 0.3 gives room to
    // small sigmas, where one step of a radius matters most: sigma 1 gives radii 0, 0, 1 and a
    // result of 0.82.
    EXPECT_NEAR(std::sqrt(variance), sigma, 0.25 * sigma + 0.3) << sigma;
  }
}

// The blur chain of the engine on a grid: weigh, reduce, blur, normalise.
struct BlurResult {
  int width, height;
  std::vector<uint8_t> y, u, v;
};

BlurResult BlurBackgroundOnGrid(GuardedFrame& frame, int halvings, float sigma) {
  // Counted in chroma samples here, so the factor is half of the one for luma pixels. A 256-pixel
  // frame with 2 halvings has 128 chroma columns in groups of 4, which is 32 cells.
  const int group = 1 << halvings;
  WeightedSumGrid sums;
  sums.Resize((frame.chromaWidth + group - 1) / group, (frame.chromaHeight + group - 1) / group);
  WeightScratch weightScratch;
  // EXPECT is used throughout this helper because the ASSERT macros return without a value and so
  // compile only in functions returning void.
  EXPECT_EQ(
      WeightBackgroundGridI420(frame.y.data(), frame.width, frame.u.data(), frame.chromaWidth,
                               frame.v.data(), frame.chromaWidth, frame.mask.data(), frame.width,
                               frame.width, frame.height, halvings, sums.planes(), &weightScratch),
      0);
  WeightedGrid last;
  last.Resize(sums.width(), sums.height());
  EXPECT_EQ(WeightedSumsToPlanes(sums.planes(), sums.width(), sums.height(), last.planes()), 0);
  int radii[3];
  GaussianBoxRadii(sigma, radii);
  BoxBlurScratch scratch;
  // The blur refuses a scratch smaller than the grid needs, so this has to come before the call.
  scratch.Resize(last.width(), last.height());
  // Blurs values and weights in place with the same radii. Cells of low weight thereby take their
  // colour from heavier neighbours once the planes are divided.
  EXPECT_EQ(BoxBlurWeightedPlanes(last.planes(), last.width(), last.height(), radii, &scratch), 0);
  BlurResult result{last.width(), last.height(), {}, {}, {}};
  const size_t cells = static_cast<size_t>(last.width()) * last.height();
  result.y.resize(cells);
  result.u.resize(cells);
  result.v.resize(cells);
  // The box blur counts cells beyond the border as zero, which darkens values and weight by the
  // same share near the edges. Dividing one by the other cancels that, so no edge correction is
  // needed.
  EXPECT_EQ(NormalizeWeightedPlanes(last.planes(), last.width(), last.height(), result.y.data(),
                                    last.width(), result.u.data(), last.width(), result.v.data(),
                                    last.width()),
            0);
  return result;
}

TEST(BackgroundBlurTest, PersonColoursDoNotBleedIntoTheBackground) {
  // A saturated red person (a centred square) on grey, mask exact.
  GuardedFrame frame(256, 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // The square's sides fall on multiples of 8, the cell size used below, so no cell mixes
      // person and background.
      const bool person = x >= 96 && x < 160 && y >= 96 && y < 160;
      frame.y.data()[y * 256 + x] = person ? 82 : 128;
      frame.mask.data()[y * 256 + x] = person ? 255 : 0;
    }
  }
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      // The same square in chroma samples, at half the luma coordinates: 96 to 159 becomes 48 to
      // 79.
      const bool person = x >= 48 && x < 80 && y >= 48 && y < 80;
      frame.u.data()[y * 128 + x] = person ? 90 : 128;
      frame.v.data()[y * 128 + x] = person ? 240 : 128;
    }
  }
  const BlurResult blurred = BlurBackgroundOnGrid(frame, 2, 3.0f);  // cells of 8 pixels
  ASSERT_EQ(blurred.width, 32);
  for (int i = 0; i < 32 * 32; ++i) {
    const int cx = i % 32;
    const int cy = i / 32;
    // Pixels 96 to 159 fall in cells 12 to 19. What the blur fills in there is not checked.
    if (cx >= 12 && cx < 20 && cy >= 12 && cy < 20) continue;  // under the person
    // A person's pixel weighs 1 and a background pixel 16 * 64 + 1 = 1025. The red's V lies 112
    // above grey, so even a window shared equally by both moves by only about 112 / 1026, a tenth
    // of a level.
    EXPECT_NEAR(blurred.v[i], 128, 1) << cx << "," << cy;
    EXPECT_NEAR(blurred.u[i], 128, 1) << cx << "," << cy;
    EXPECT_NEAR(blurred.y[i], 128, 1) << cx << "," << cy;
  }
}

TEST(BackgroundBlurTest, FlattensFineDetail) {
  // A one-pixel checkerboard averages to its mean.
  GuardedFrame frame(128, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 128; ++x) {
      // Any 2x2 block holds two pixels of 40 and two of 220, so every cell of the grid already has
      // the mean 520 / 4 = 130 before the blur starts.
      frame.y.data()[y * 128 + x] = (x + y) % 2 ? 40 : 220;
      // A clear mask gives all pixels the same weight, which turns the weighted mean into a plain
      // one.
      frame.mask.data()[y * 128 + x] = 0;
    }
  }
  std::memset(frame.u.data(), 100, frame.u.size());
  std::memset(frame.v.data(), 150, frame.v.size());
  const BlurResult blurred = BlurBackgroundOnGrid(frame, 1, 2.5f);
  for (size_t i = 0; i < blurred.y.size(); ++i) {
    EXPECT_NEAR(blurred.y[i], 130, 1);
    // Constant chroma must come through the float sums, the blur and the division unchanged, so no
    // tolerance is given here.
    EXPECT_EQ(blurred.u[i], 100);
    EXPECT_EQ(blurred.v[i], 150);
  }
}

TEST(BackgroundBlurTest, RefusesMismatchedGrids) {
  GuardedFrame frame(8, 8);
  WeightedSumGrid small;
  // An 8x8 frame with no halving needs a 4x4 grid, so these planes, with a stride of 2, are too
  // narrow.
  small.Resize(2, 2);
  WeightScratch scratch;
  EXPECT_EQ(WeightBackgroundGridI420(frame.y.data(), 8, frame.u.data(), 4, frame.v.data(), 4,
                                     frame.mask.data(), 8, 8, 8, 0, small.planes(), &scratch),
            -1);
  // Five halvings would need just one cell, which the 2x2 grid could hold, so it is the limit of 4
  // halvings that has to refuse this call.
  EXPECT_EQ(WeightBackgroundGridI420(frame.y.data(), 8, frame.u.data(), 4, frame.v.data(), 4,
                                     frame.mask.data(), 8, 8, 8, 5, small.planes(), &scratch),
            -1);
  EXPECT_EQ(WeightBackgroundGridI420_C(frame.y.data(), 8, frame.u.data(), 4, frame.v.data(), 4,
                                       frame.mask.data(), 8, 8, 8, 0, small.planes()),
            -1);
}

// A grid of gridWidth x gridHeight cells enlarged to a plane of width x height.
struct BlendSize {
  int gridWidth, gridHeight, width, height;
};

// The tables that enlarge such a grid.
struct Enlargement {
  explicit Enlargement(const BlendSize& size) {
    columns.Build(size.gridWidth, size.width);
    rows.Build(size.gridHeight, size.height);
  }
  ResampleTable columns, rows;
};

TEST(BlendUpsampledPlaneTest, FastPathMatchesReference) {
  // The pairs cover a whole factor of 8, uneven factors, a single cell spread over a plane, equal
  // sizes, and a plane smaller than its grid.
  const BlendSize sizes[] = {{160, 90, 1280, 720}, {240, 135, 961, 541}, {5, 3, 7, 5},
                             {1, 1, 33, 3},        {40, 23, 40, 23},     {9, 7, 2, 1}};
  std::mt19937 random(13);
  for (const BlendSize& s : sizes) {
    GuardedBuffer grid(s.gridWidth * s.gridHeight), alpha(s.width * s.height),
        expected(s.width * s.height), actual(s.width * s.height);
    for (size_t i = 0; i < grid.size(); ++i) grid.data()[i] = random() & 255;
    for (size_t i = 0; i < alpha.size(); ++i) {
      // Opaque and clear stretches (person, background) between random values.
      const int stretch = (i / 40) % 4;
      alpha.data()[i] = stretch == 0 ? 255 : stretch == 1 ? 0 : random() & 255;
      expected.data()[i] = actual.data()[i] = random() & 255;
    }
    const Enlargement tables(s);
    ASSERT_EQ(
        BlendUpsampledPlane_C(grid.data(), s.gridWidth, tables.columns, tables.rows, alpha.data(),
                              s.width, expected.data(), s.width, s.width, s.height),
        0);
    // Left empty on purpose: the blend must also work with a scratch that was not sized in
    // advance.
    std::vector<int16_t> scratch;
    ASSERT_EQ(
        BlendUpsampledPlane(grid.data(), s.gridWidth, tables.columns, tables.rows, alpha.data(),
                            s.width, actual.data(), s.width, s.width, s.height, &scratch),
        0);
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
        << s.width << "x" << s.height;
  }
}

// The kinds of a mask's chunks as its maker would tell them: opaque or clear where it is 255
// or 0 throughout, mixed elsewhere, and one in three chunks left unknown.
std::vector<uint8_t> TellChunks(const uint8_t* mask, int width, int height, std::mt19937& random) {
  const int chunks = MaskChunksOf(width);
  std::vector<uint8_t> kinds(static_cast<size_t>(chunks) * height);
  for (int y = 0; y < height; ++y) {
    for (int c = 0; c < chunks; ++c) {
      const uint8_t* begin = mask + static_cast<size_t>(y) * width + c * kMaskChunk;
      // The last chunk of a row ends with the row, so its kind depends on fewer pixels.
      const uint8_t* end = begin + std::min(kMaskChunk, width - c * kMaskChunk);
      uint8_t kind = kMaskChunkMixed;
      if (std::all_of(begin, end, [](uint8_t v) { return v == 255; })) kind = kMaskChunkOpaque;
      if (std::all_of(begin, end, [](uint8_t v) { return v == 0; })) kind = kMaskChunkClear;
      // Unknown replaces the true kind in a third of the chunks, so the blends meet told and
      // untold chunks side by side and must look at the mask for the latter.
      kinds[static_cast<size_t>(y) * chunks + c] =
          random() % 3 ? kind : static_cast<uint8_t>(kMaskChunkUnknown);
    }
  }
  return kinds;
}

TEST(BlendUpsampledPlaneTest, PersonShapedMasksMatchReference) {
  // An opaque ellipse with a soft rim in a clear background, so that whole chunks of the rows
  // between two source rows are opaque in some rows only, and the rim moves from chunk to
  // chunk from one source row to the next; some rows are opaque throughout.
  const BlendSize sizes[] = {{160, 90, 1280, 720}, {240, 135, 961, 541}, {7, 5, 333, 251},
                             {3, 2, 97, 65},       {1, 1, 65, 3},        {40, 23, 40, 23},
                             {120, 68, 2200, 37}};
  std::mt19937 random(17);
  for (const BlendSize& s : sizes) {
    GuardedBuffer grid(s.gridWidth * s.gridHeight), alpha(s.width * s.height),
        expected(s.width * s.height), actual(s.width * s.height);
    for (size_t i = 0; i < grid.size(); ++i) grid.data()[i] = random() & 255;
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        // The ellipse is centred at 45% of the width and 60% of the height, with half axes of 30%
        // and 50%. Its lower end at 110% is cut off by the frame, as a seated person would be.
        const double dx = (x - 0.45 * s.width) / (0.3 * s.width);
        const double dy = (y - 0.6 * s.height) / (0.5 * s.height);
        const double distance = std::sqrt(dx * dx + dy * dy);
        // The outer tenth of the radius is the soft rim, filled with random values rather than a
        // ramp.
        uint8_t value = distance < 0.9 ? 255 : distance > 1.0 ? 0 : random() & 255;
        // Rows 5, 16, 27 and so on are opaque from edge to edge, so the blend meets rows without
        // any background between rows that need it.
        if (y % 11 == 5) value = 255;
        alpha.data()[static_cast<size_t>(y) * s.width + x] = value;
      }
    }
    // The chained assignment cuts the random number to a byte once and gives both planes that
    // byte.
    for (size_t i = 0; i < expected.size(); ++i) expected.data()[i] = actual.data()[i] = random();
    const Enlargement tables(s);
    ASSERT_EQ(
        BlendUpsampledPlane_C(grid.data(), s.gridWidth, tables.columns, tables.rows, alpha.data(),
                              s.width, expected.data(), s.width, s.width, s.height),
        0);
    // Sized in advance this time, to check that BlendUpsampledScratchSize asks for enough.
    std::vector<int16_t> scratch(BlendUpsampledScratchSize(s.width, tables.rows));
    const int16_t* before = scratch.data();
    ASSERT_EQ(
        BlendUpsampledPlane(grid.data(), s.gridWidth, tables.columns, tables.rows, alpha.data(),
                            s.width, actual.data(), s.width, s.width, s.height, &scratch),
        0);
    // A vector that outgrows its capacity moves to new storage, so an unchanged address shows that
    // the blend did not have to enlarge it.
    EXPECT_EQ(scratch.data(), before) << "the scratch was sized short";
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
        << s.width << "x" << s.height;
    // Told the kinds of some chunks, both blends give the references' answers.
    const std::vector<uint8_t> kinds = TellChunks(alpha.data(), s.width, s.height, random);
    // The first blend has overwritten the frame in both planes, so both need a fresh common start.
    for (size_t i = 0; i < expected.size(); ++i) expected.data()[i] = actual.data()[i] = random();
    ASSERT_EQ(
        BlendUpsampledPlane_C(grid.data(), s.gridWidth, tables.columns, tables.rows, alpha.data(),
                              s.width, expected.data(), s.width, s.width, s.height),
        0);
    ASSERT_EQ(BlendUpsampledPlane(grid.data(), s.gridWidth, tables.columns, tables.rows,
                                  alpha.data(), s.width, kinds.data(), actual.data(), s.width,
                                  s.width, s.height, &scratch),
              0);
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
        << s.width << "x" << s.height << " told";
    GuardedBuffer background(s.width * s.height);
    for (size_t i = 0; i < background.size(); ++i) background.data()[i] = random();
    // No refill is needed here: expected and actual hold the same bytes after the previous
    // comparison and serve as the frame for this blend.
    ASSERT_EQ(BlendPlaneByMask_C(background.data(), s.width, alpha.data(), s.width, expected.data(),
                                 s.width, s.width, s.height),
              0);
    ASSERT_EQ(BlendPlaneByMask(background.data(), s.width, alpha.data(), s.width, kinds.data(),
                               actual.data(), s.width, s.width, s.height),
              0);
    EXPECT_EQ(std::memcmp(expected.data(), actual.data(), s.width * s.height), 0)
        << s.width << "x" << s.height << " told, by mask";
  }
}

TEST(BlendUpsampledPlaneTest, EnlargesSmoothly) {
  // A two-cell ramp enlarged eight times, fully transparent: monotonic between the cells.
  const uint8_t grid[2] = {0, 240};
  ResampleTable columns, rows;
  columns.Build(2, 16);
  rows.Build(1, 1);
  // Alpha 0 lets only the enlarged grid show. The 77 is a marker: a pixel left unwritten would
  // keep it and fail the checks on the ends or on the order.
  std::vector<uint8_t> alpha(16, 0), dst(16, 77);
  std::vector<int16_t> scratch;
  ASSERT_EQ(BlendUpsampledPlane(grid, 2, columns, rows, alpha.data(), 16, dst.data(), 16, 16, 1,
                                &scratch),
            0);
  // The first and last pixels must take the values of the outer cells exactly, without running
  // past them.
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[15], 240);
  for (int x = 1; x < 16; ++x) EXPECT_GE(dst[x], dst[x - 1]);
}

TEST(ChromaMaskChunksTest, ToldChunksHoldTheirValueAtChromaResolution) {
  // Person-shaped masks with runs of 0 and 255 across chunk edges, odd sizes among them: a
  // chroma chunk told opaque or clear is 255 or 0 throughout in the 2x2 means.
  std::mt19937 random(23);
  for (const auto& size : {std::make_pair(641, 361), std::make_pair(128, 64), std::make_pair(65, 3),
                           std::make_pair(1, 1), std::make_pair(2049, 5)}) {
    const int width = size.first;
    const int height = size.second;
    GuardedBuffer mask(width * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Each row repeats 70 opaque, 80 clear and 10 random pixels, moved by 7 columns every
        // three rows. Rows 2 and 3 differ in that shift yet share a chroma row, so a chroma chunk
        // can be told only if both its mask rows agree.
        const int band = (x + 7 * (y / 3)) % 160;
        mask.data()[y * width + x] = band < 70 ? 255 : band < 150 ? 0 : random() & 255;
      }
    }
    const std::vector<uint8_t> kinds = TellChunks(mask.data(), width, height, random);
    const int chromaWidth = ChromaWidth(width);
    const int chromaHeight = ChromaHeight(height);
    GuardedBuffer chroma(chromaWidth * chromaHeight);
    ASSERT_EQ(DownsampleMask2x2_C(mask.data(), width, width, height, chroma.data(), chromaWidth),
              0);
    const int chromaChunks = MaskChunksOf(chromaWidth);
    std::vector<uint8_t> chromaKinds(static_cast<size_t>(chromaChunks) * chromaHeight);
    ChromaMaskChunks(kinds.data(), width, height, chromaKinds.data());
    int told = 0;
    for (int j = 0; j < chromaHeight; ++j) {
      for (int c = 0; c < chromaChunks; ++c) {
        const uint8_t kind = chromaKinds[static_cast<size_t>(j) * chromaChunks + c];
        // Mixed is not an allowed answer at chroma resolution; chunks that are not uniform, or not
        // known to be, come back as unknown.
        ASSERT_TRUE(kind == kMaskChunkOpaque || kind == kMaskChunkClear ||
                    kind == kMaskChunkUnknown);
        // Unknown promises nothing about the pixels, so there is nothing to compare.
        if (kind == kMaskChunkUnknown) continue;
        ++told;
        for (int i = c * kMaskChunk; i < std::min(chromaWidth, (c + 1) * kMaskChunk); ++i) {
          ASSERT_EQ(chroma.data()[j * chromaWidth + i], kind == kMaskChunkOpaque ? 255 : 0)
              << width << "x" << height << " at " << i << "," << j;
        }
      }
    }
    // Answering unknown everywhere would pass the loop above. The wide masks have room for uniform
    // chunks, so some must be told; in the small ones there may be none.
    if (width > 600) {
      EXPECT_GT(told, 0) << width << "x" << height;
    }
  }
}

TEST(DownsampleMask2x2Test, MeansOfBlocksAndPartialEdges) {
  GuardedBuffer mask(5 * 3), out(3 * 2);
  const uint8_t values[15] = {0,   255, 10, 20, 7,  //
                              255, 255, 30, 40, 9,  //
                              100, 200, 1,  2,  250};
  std::memcpy(mask.data(), values, 15);
  ASSERT_EQ(DownsampleMask2x2(mask.data(), 5, 5, 3, out.data(), 3), 0);
  // The first block is (0 + 255 + 255 + 255) / 4 = 191.25, giving 191. Blocks cut by the right or
  // bottom edge average the pixels they have: (7 + 9) / 2 = 8, (1 + 2) / 2 rounds up to 2, and the
  // corner keeps its 250.
  const uint8_t expected[6] = {191, 25, 8, 150, 2, 250};
  EXPECT_EQ(std::memcmp(out.data(), expected, 6), 0);
}

TEST(DownsampleMask2x2Test, FastPathMatchesReference) {
  struct Size {
    int width, height;
  };
  std::mt19937 random(43);
  for (const Size& s : {Size{1280, 720}, Size{641, 361}, Size{1, 1}, Size{3, 1}, Size{1, 5},
                        Size{33, 2}, Size{34, 3}}) {
    const int outWidth = (s.width + 1) / 2;
    const int outHeight = (s.height + 1) / 2;
    GuardedBuffer mask(static_cast<size_t>(s.width) * s.height);
    // Runs of 0 and 255 with ramps between, as a person mask has.
    for (size_t i = 0; i < mask.size(); ++i) {
      const uint32_t r = random() % 8;
      // Three values of r in eight give 0, three give 255 and two a random byte, so uniform blocks
      // and mixed ones both occur.
      mask.data()[i] = r < 3 ? 0 : (r < 6 ? 255 : static_cast<uint8_t>(random()));
    }
    GuardedBuffer fast(static_cast<size_t>(outWidth) * outHeight);
    GuardedBuffer reference(static_cast<size_t>(outWidth) * outHeight);
    ASSERT_EQ(DownsampleMask2x2(mask.data(), s.width, s.width, s.height, fast.data(), outWidth), 0);
    ASSERT_EQ(
        DownsampleMask2x2_C(mask.data(), s.width, s.width, s.height, reference.data(), outWidth),
        0);
    EXPECT_EQ(std::memcmp(fast.data(), reference.data(), fast.size()), 0)
        << s.width << "x" << s.height;
  }
}

}  // namespace
}  // namespace effects
