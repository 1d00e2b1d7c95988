#include "effects/person_mask/view_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "effects/planes/mask_planes.h"
#include "effects/segmentation/segmenter.h"
#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
// Cells along each side left out of comparisons: a moved view repeats its edge cells there.
constexpr int kMargin = 8;

// Answers each cell from that cell alone (its red), so that a view's answer taken back onto
// the cells is the answer to the picture as it is, away from the edges.
class CellSegmenter : public segmentation::Segmenter {
 public:
  int input_width() const override { return kWidth; }
  int input_height() const override { return kHeight; }
  float* input() override { return input_.data(); }
  const float* output() const override { return output_.data(); }
  int Run() override {
    if (fail) return 1;
    for (size_t i = 0; i < output_.size(); ++i) output_[i] = input_[3 * i];
    return 0;
  }
  bool fail = false;

 private:
  std::vector<float> input_ = std::vector<float>(kWidth * kHeight * 3);
  std::vector<float> output_ = std::vector<float>(kWidth * kHeight);
};

I420Block RandomPicture(uint32_t seed) {
  I420Block picture(kWidth, kHeight);
  testing::FillRandom(picture.data(), picture.bytes().size(), 16, 235, seed);
  return picture;
}

// The model's input for the picture as it is, unmoved.
std::vector<float> InputAsItIs(I420Block& picture) {
  std::vector<float> rgb(kWidth * kHeight * 3);
  const I420Planes p = picture.planes();
  EXPECT_EQ(0, I420ToModelInput(p.y, p.strideY, p.u, p.strideUv, p.v, p.strideUv, rgb.data(),
                                kWidth, kHeight));
  return rgb;
}

// What CellSegmenter answers for the picture as it is.
std::vector<float> AnswerAsItIs(I420Block& picture) {
  const std::vector<float> rgb = InputAsItIs(picture);
  std::vector<float> answer(kWidth * kHeight);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = rgb[3 * i];
  return answer;
}

// The largest difference between two planes away from the edges.
float InnerDifference(const float* got, const std::vector<float>& want) {
  float largest = 0.0f;
  for (int y = kMargin; y < kHeight - kMargin; ++y) {
    for (int x = kMargin; x < kWidth - kMargin; ++x) {
      largest = std::max(largest, std::fabs(got[y * kWidth + x] - want[y * kWidth + x]));
    }
  }
  return largest;
}

// A fusion sized for the test pictures and the segmenter it asks.
class ViewFusionTest : public ::testing::Test {
 protected:
  ViewFusionTest() { views_.Configure(kWidth, kHeight); }
  CellSegmenter segmenter_;
  ViewFusion views_;
};

// Every view, moved or mirrored, is taken back onto the cells it came from.
TEST_F(ViewFusionTest, EveryViewOfAStillPictureAnswersForTheSameCells) {
  I420Block picture = RandomPicture(3);
  const std::vector<float> want = AnswerAsItIs(picture);
  for (int frame = 0; frame < 2 * ViewFusion::kViews; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(0, views_.Apply(picture.planes(), frame == 0, segmenter_));
    EXPECT_LT(InnerDifference(views_.answer(), want), 1e-6f);
  }
}

// A picture whose luma holds still but whose colours change: the views before count in the
// mean unless the fusion restarts, and a restart begins again with the picture as it is.
TEST_F(ViewFusionTest, RestartDropsTheViewsTakenBefore) {
  I420Block before = RandomPicture(3);
  I420Block after = RandomPicture(3);
  testing::FillRandom(after.planes().v,
                      static_cast<size_t>(ChromaWidth(kWidth)) * ChromaHeight(kHeight), 16, 240, 9);
  const std::vector<float> want = AnswerAsItIs(after);
  CellSegmenter segmenter;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    ViewFusion views;
    views.Configure(kWidth, kHeight);
    ASSERT_EQ(0, views.Apply(before.planes(), true, segmenter));
    ASSERT_EQ(0, views.Apply(before.planes(), false, segmenter));
    ASSERT_EQ(0, views.Apply(after.planes(), restart, segmenter));
    if (restart) {
      EXPECT_LT(InnerDifference(views.answer(), want), 1e-6f);
      const std::vector<float> input(segmenter.input(), segmenter.input() + kWidth * kHeight * 3);
      EXPECT_EQ(InputAsItIs(after), input);
    } else {
      EXPECT_GT(InnerDifference(views.answer(), want), 0.1f);
    }
  }
}

// A look answers for the picture as it is and leaves the views alone; a failed model run is
// a failure of either.
TEST_F(ViewFusionTest, ALookTakesNoPartInTheViews) {
  I420Block still = RandomPicture(3);
  I420Block other = RandomPicture(3);
  testing::FillRandom(other.planes().v,
                      static_cast<size_t>(ChromaWidth(kWidth)) * ChromaHeight(kHeight), 16, 240,
                      11);
  ASSERT_EQ(0, views_.Apply(still.planes(), true, segmenter_));
  ASSERT_EQ(0, views_.Look(other.planes(), segmenter_));
  const std::vector<float> otherAnswer = AnswerAsItIs(other);
  const std::vector<float> seen(views_.answer(), views_.answer() + kWidth * kHeight);
  EXPECT_EQ(otherAnswer, seen);
  ASSERT_EQ(0, views_.Apply(still.planes(), false, segmenter_));
  EXPECT_LT(InnerDifference(views_.answer(), AnswerAsItIs(still)), 1e-6f);

  segmenter_.fail = true;
  EXPECT_EQ(-1, views_.Apply(still.planes(), false, segmenter_));
  EXPECT_EQ(-1, views_.Look(still.planes(), segmenter_));
}

// With every other view the other model's, its answers take the odd views' places in the
// mean; the first view after a restart is always this model's.
TEST_F(ViewFusionTest, TheOtherModelsViewsTakeTheirPlacesInTheMean) {
  I420Block still = RandomPicture(3);
  const std::vector<float> want = AnswerAsItIs(still);
  views_.SetOtherViews(2);
  EXPECT_FALSE(views_.NextViewIsOther(true));
  ASSERT_EQ(0, views_.Apply(still.planes(), true, segmenter_));
  EXPECT_TRUE(views_.NextViewIsOther(false));
  EXPECT_FALSE(views_.NextViewIsOther(true));
  const std::vector<float> sure(kWidth * kHeight, 1.0f);
  ASSERT_EQ(0, views_.ApplyAnswer(still.planes(), false, sure.data()));
  // The first view stood for all four; the other model's now holds one place of four.
  std::vector<float> mean(want.size());
  for (size_t i = 0; i < mean.size(); ++i) mean[i] = (3.0f * want[i] + 1.0f) / 4.0f;
  EXPECT_LT(InnerDifference(views_.answer(), mean), 1e-5f);
  EXPECT_FALSE(views_.NextViewIsOther(false));
  ASSERT_EQ(0, views_.Apply(still.planes(), false, segmenter_));
  EXPECT_TRUE(views_.NextViewIsOther(false));

  views_.SetOtherViews(0);
  EXPECT_FALSE(views_.NextViewIsOther(false));
  views_.SetOtherViews(1);
  EXPECT_TRUE(views_.NextViewIsOther(false));  // the last of the four is next
}

}  // namespace
}  // namespace effects
