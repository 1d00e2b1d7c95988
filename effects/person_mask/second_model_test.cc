#include "effects/person_mask/second_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "effects/segmentation/segmenter.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

// The first model's cells, and the second model's, of another aspect.
constexpr testing::PlaneSize kCells{64, 36};
constexpr testing::PlaneSize kModel{64, 64};
constexpr testing::PlaneSize kFrame{640, 360};

// Answers where each of its cells lies down its grid, (row + 0.5) / height, whatever it sees:
// taken onto other cells over the same region, the answer tells each cell's place.
class RowSegmenter : public segmentation::Segmenter {
 public:
  int input_width() const override { return kModel.width; }
  int input_height() const override { return kModel.height; }
  float* input() override { return input_.data(); }
  const float* output() const override { return output_.data(); }
  int Run() override {
    ++runs;
    if (fail) return 1;
    for (int y = 0; y < kModel.height; ++y) {
      for (int x = 0; x < kModel.width; ++x) {
        output_[y * kModel.width + x] = (y + 0.5f) / kModel.height;
      }
    }
    return 0;
  }
  bool fail = false;
  int runs = 0;

 private:
  std::vector<float> input_ = std::vector<float>(kModel.width * kModel.height * 3);
  std::vector<float> output_ = std::vector<float>(kModel.width * kModel.height);
};

I420Block RandomFrame() {
  I420Block frame(kFrame.width, kFrame.height);
  testing::FillRandom(frame.data(), frame.bytes().size(), 16, 235, 5);
  return frame;
}

// The second opinion on the test frame, for the first model's cells and the second model.
void ConfigureForTheseSizes(SecondOpinion* second) {
  second->Configure(kFrame.width, kFrame.height, kCells.width, kCells.height, kModel.width,
                    kModel.height);
}

// Over the same region, each of the first model's cells gets the second model's answer at the
// same place of the region.
TEST(SecondOpinionTest, TheAnswerLandsOnTheFirstModelsCellsOverTheSameRegion) {
  I420Block frame = RandomFrame();
  RowSegmenter segmenter;
  SecondOpinion second;
  ConfigureForTheseSizes(&second);
  for (const CropRegion region :
       {CropRegion{0, 0, kFrame.width, kFrame.height}, CropRegion{100, 40, 320, 180}}) {
    ASSERT_EQ(0, second.Apply(frame.planes(), region, segmenter));
    for (int y = 0; y < kCells.height; ++y) {
      SCOPED_TRACE(y);
      const float want = (y + 0.5f) / kCells.height;
      EXPECT_NEAR(want, second.answer()[y * kCells.width], 1e-5f);
      EXPECT_NEAR(want, second.answer()[y * kCells.width + kCells.width - 1], 1e-5f);
    }
  }
  segmenter.fail = true;
  EXPECT_EQ(-1, second.Apply(frame.planes(), {0, 0, kFrame.width, kFrame.height}, segmenter));
}

// Where the two disagree: their mean, or where only the first one's unsure cells take it, the
// first one's answer wherever it is sure; and nothing from a second answer that does not
// cover the cell.
TEST(SecondOpinionTest, FusionTakesTheMeanWhereTheRuleSays) {
  struct Case {
    float first;
    float second;
    bool unsureOnly;
    float want;
  };
  const Case cases[] = {
      {0.95f, 0.05f, false, 0.5f},  // sure and wrong against sure and right: the mean
      {0.95f, 0.05f, true, 0.95f},  // the first one sure: its own
      {0.05f, 0.95f, true, 0.05f}, {0.6f, 0.2f, true, 0.4f},  // the first one unsure: the mean
      {0.3f, 0.9f, false, 0.6f},                              // unsure or not
      {0.3f, -1.0f, false, 0.3f},                             // outside the second model's crop
      {0.5f, -1.0f, true, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << " " << c.second << " " << c.unsureOnly);
    const float first[2] = {c.first, c.first};
    const float second[2] = {c.second, c.second};
    float fused[2] = {};
    FuseAnswers(first, second, 2, c.unsureOnly, fused);
    EXPECT_NEAR(c.want, fused[0], 1e-6f);
    EXPECT_NEAR(c.want, fused[1], 1e-6f);
  }
}

// A small person in the middle of the frame: the second model looks at a crop of its own
// (square) aspect holding the person and a margin, and the cells outside it are left alone.
TEST(SecondOpinionTest, AroundThePersonTheCropHasTheSecondModelsAspect) {
  I420Block frame = RandomFrame();
  RowSegmenter segmenter;
  SecondOpinion second;
  ConfigureForTheseSizes(&second);
  const CropRegion whole{0, 0, kFrame.width, kFrame.height};
  std::vector<float> first(kCells.width * kCells.height, 0.0f);
  EXPECT_EQ(1, second.ApplyAroundPerson(frame.planes(), whole, first.data(), segmenter));
  EXPECT_EQ(0, segmenter.runs);
  // Cells 28 to 35 across and 12 to 23 down: 80 x 120 frame pixels.
  for (int y = 12; y < 24; ++y) {
    for (int x = 28; x < 36; ++x) first[y * kCells.width + x] = 0.9f;
  }
  ASSERT_EQ(0, second.ApplyAroundPerson(frame.planes(), whole, first.data(), segmenter));
  const float* answer = second.answer();
  for (int y = 12; y < 24; ++y) {
    for (int x = 28; x < 36; ++x) ASSERT_GE(answer[y * kCells.width + x], 0.0f) << x << "," << y;
  }
  EXPECT_LT(answer[0], 0.0f);
  EXPECT_LT(answer[kCells.width * kCells.height - 1], 0.0f);
  // The crop's height from the answer's step down a column (10 pixels a cell), its width from
  // the cells covered along a row.
  const float step = answer[18 * kCells.width + 32] - answer[17 * kCells.width + 32];
  ASSERT_GT(step, 0.0f);
  const float cropHeight = 10.0f / step;
  int covered = 0;
  for (int x = 0; x < kCells.width; ++x) covered += answer[18 * kCells.width + x] >= 0.0f;
  const float cropWidth = 10.0f * covered;
  EXPECT_NEAR(cropHeight, cropWidth, 20.0f);
  EXPECT_GT(cropHeight, 120.0f);
  EXPECT_LT(cropHeight, 200.0f);
}

// The share of the person's bounds (everything above the unsure band's floor) that is unsure.
TEST(SecondOpinionTest, UnsureShareIsOfThePersonsBounds) {
  constexpr int kWidth = 20;
  constexpr int kHeight = 10;
  std::vector<float> p(kWidth * kHeight, 0.0f);
  EXPECT_EQ(0.0f, SecondOpinion::UnsureShare(p.data(), kWidth, kHeight));
  // 10 x 6 cells at one half around 6 x 4 sure ones: 36 of 60 unsure.
  for (int y = 2; y < 8; ++y) {
    for (int x = 4; x < 14; ++x) {
      const bool core = y >= 3 && y < 7 && x >= 6 && x < 12;
      p[y * kWidth + x] = core ? 0.95f : 0.5f;
    }
  }
  EXPECT_NEAR(0.6f, SecondOpinion::UnsureShare(p.data(), kWidth, kHeight), 1e-6f);
}

// The first model's cells of a still picture: its luma (the model-size picture's).
struct Cells {
  I420Block picture{kCells.width, kCells.height};
  std::vector<float> first = std::vector<float>(kCells.width * kCells.height, 0.0f);
};

// A person of cells 28 to 35 across and 12 to 23 down, sure at 0.9.
Cells StillPerson() {
  Cells cells;
  testing::FillRandom(cells.picture.data(), cells.picture.bytes().size(), 16, 235, 7);
  for (int y = 12; y < 24; ++y) {
    for (int x = 28; x < 36; ++x) cells.first[y * kCells.width + x] = 0.9f;
  }
  return cells;
}

// Kept, the answer around the person is taken once in kHeldFrames frames of a still picture
// and fused in between; a cell whose luma or colour moved takes the first model's alone;
// a pan takes none, and the next still frame takes it anew.
TEST(SecondOpinionTest, TheHeldAnswerIsTakenAgainOnlyAfterItsFrames) {
  I420Block frame = RandomFrame();
  Cells cells = StillPerson();
  RowSegmenter segmenter;
  SecondOpinion second;
  ConfigureForTheseSizes(&second);
  const CropRegion whole{0, 0, kFrame.width, kFrame.height};
  const size_t inside = 18 * kCells.width + 32;
  bool ran = false;
  for (int t = 0; t <= 2 * SecondOpinion::kHeldFrames; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(0, second.ApplyHeld(frame.planes(), whole, cells.picture.planes(), cells.first.data(),
                                  t == 0, false, segmenter, &ran));
    EXPECT_EQ(t % SecondOpinion::kHeldFrames == 0, ran);
    EXPECT_NEAR(0.5f * (0.9f + second.answer()[inside]), second.fused()[inside], 1e-6f);
  }
  EXPECT_EQ(3, segmenter.runs);

  // The person's middle cell moved by more than a still cell may.
  I420Block moved = cells.picture;
  moved.planes().y[inside] = static_cast<uint8_t>(moved.planes().y[inside] > 128 ? 16 : 235);
  ASSERT_EQ(0, second.ApplyHeld(frame.planes(), whole, moved.planes(), cells.first.data(), false,
                                false, segmenter, &ran));
  EXPECT_FALSE(ran);
  EXPECT_EQ(0.9f, second.fused()[inside]);
  EXPECT_NE(0.9f, second.fused()[inside + 1]);
  // Only the colour moved there (a person left cells of about their own luma).
  I420Block recoloured = cells.picture;
  uint8_t* v = recoloured.planes().v + (18 / 2) * recoloured.planes().strideUv + 32 / 2;
  *v = static_cast<uint8_t>(*v > 128 ? 16 : 235);
  ASSERT_EQ(0, second.ApplyHeld(frame.planes(), whole, recoloured.planes(), cells.first.data(),
                                false, false, segmenter, &ran));
  EXPECT_FALSE(ran);
  EXPECT_EQ(0.9f, second.fused()[inside]);
  EXPECT_EQ(0.9f, second.fused()[inside + 1]);  // the same chroma sample
  EXPECT_NE(0.9f, second.fused()[inside + 2]);

  EXPECT_EQ(1, second.ApplyHeld(frame.planes(), whole, cells.picture.planes(), cells.first.data(),
                                false, true, segmenter, &ran));
  EXPECT_FALSE(ran);
  ASSERT_EQ(0, second.ApplyHeld(frame.planes(), whole, cells.picture.planes(), cells.first.data(),
                                false, false, segmenter, &ran));
  EXPECT_TRUE(ran);
  EXPECT_EQ(4, segmenter.runs);

  // Nobody to look at: nothing fused, and a failed model run is a failure.
  std::vector<float> nobody(kCells.width * kCells.height, 0.0f);
  EXPECT_EQ(1, second.ApplyHeld(frame.planes(), whole, cells.picture.planes(), nobody.data(), true,
                                false, segmenter, &ran));
  segmenter.fail = true;
  EXPECT_EQ(-1, second.ApplyHeld(frame.planes(), whole, cells.picture.planes(), cells.first.data(),
                                 true, false, segmenter, &ran));
}

}  // namespace
}  // namespace effects
