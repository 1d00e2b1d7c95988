// The body model through the same loader as the selfie models: only its mask is built and run,
// as probabilities, and it finds the person in real photographs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"
#include "testing/files.h"

namespace effects::segmentation {
namespace {

using testing::Box;
using testing::ModelPath;

std::unique_ptr<Segmenter> LoadBody() {
  std::string error;
  auto segmenter = Segmenter::Load(ModelPath(kBodyModelFile), 1, &error, ModelKind::kBody);
  EXPECT_NE(segmenter, nullptr) << error;
  return segmenter;
}

// Fraction of the mask above 0.5 inside `box` of a picture whose `crop` the model saw.
double FractionAbove(const Segmenter& segmenter, const Box& crop, const Box& box) {
  const double sx = segmenter.input_width() / static_cast<double>(crop.right - crop.left);
  const double sy = segmenter.input_height() / static_cast<double>(crop.bottom - crop.top);
  int above = 0, total = 0;
  for (int y = static_cast<int>(std::ceil((box.top - crop.top) * sy));
       y < static_cast<int>((box.bottom - crop.top) * sy); ++y) {
    for (int x = static_cast<int>(std::ceil((box.left - crop.left) * sx));
         x < static_cast<int>((box.right - crop.left) * sx); ++x) {
      above += segmenter.output()[y * segmenter.input_width() + x] > 0.5f;
      ++total;
    }
  }
  EXPECT_GT(total, 100);
  return total == 0 ? 0 : above / static_cast<double>(total);
}

TEST(BodyModelTest, LoadsAsABodyModelOnly) {
  auto body = LoadBody();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->input_width(), 256);
  EXPECT_EQ(body->input_height(), 256);
  // As a selfie model its landmarks, score and heatmap are outputs too many.
  std::string error;
  EXPECT_EQ(Segmenter::Load(ModelPath(kBodyModelFile), 1, &error), nullptr);
  EXPECT_NE(error.find("1 inputs and 5 outputs"), std::string::npos) << error;
  // A selfie model has no mask among several outputs to pick, but its one output is a mask.
  error.clear();
  EXPECT_NE(Segmenter::Load(ModelPath(kSquareModelFile), 1, &error, ModelKind::kBody), nullptr)
      << error;
}

struct BodyCase {
  const char* picture;
  Box crop;
  std::vector<Box> person;
  Box background;
};

class BodyMaskTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyMaskTest, FindsThePersonAsProbabilities) {
  const BodyCase& c = GetParam();
  test_support::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(test_support::ReadPngAsRgb(testing::PicturePath(c.picture), &picture, &error))
      << error;
  auto body = LoadBody();
  ASSERT_NE(body, nullptr);
  testing::ResizeIntoInput(picture, c.crop, body->input_width(), body->input_height(),
                           body->input());
  ASSERT_EQ(body->Run(), 0);
  const int pixels = body->input_width() * body->input_height();
  for (int i = 0; i < pixels; ++i) {
    ASSERT_TRUE(body->output()[i] >= 0.0f && body->output()[i] <= 1.0f) << i;
  }
  for (const Box& box : c.person) {
    EXPECT_GE(FractionAbove(*body, c.crop, box), 0.9)
        << "person box " << box.left << "," << box.top << " " << box.right << "," << box.bottom;
  }
  EXPECT_LE(FractionAbove(*body, c.crop, c.background), 0.05);
}

// Face and suit or coat, and background beside them. The body model is taught on a whole
// person's region, so of the cameraman's coat only the middle is asked for.
INSTANTIATE_TEST_SUITE_P(Photographs, BodyMaskTest,
                         ::testing::Values(BodyCase{"astronaut.png",
                                                    {0, 0, 512, 512},
                                                    {{185, 70, 265, 170}, {60, 290, 220, 470}},
                                                    {300, 10, 370, 110}},
                                           BodyCase{"camera.png",
                                                    {0, 0, 512, 512},
                                                    {{180, 110, 240, 190}, {170, 200, 250, 280}},
                                                    {330, 10, 500, 100}}),
                         [](const ::testing::TestParamInfo<BodyCase>& info) {
                           return std::string(info.param.picture).substr(0, 6);
                         });

}  // namespace
}  // namespace effects::segmentation
