#include "effects/segmentation/segmenter.h"

#include <gtest/gtest.h>

#include "effects/segmentation/test_support.h"

namespace segmentation {
namespace {

using testing::ModelPath;

TEST(SegmenterTest, LoadsBothModels) {
  for (const char* file : {kSquareModelFile, kLandscapeModelFile}) {
    std::string error;
    auto segmenter = Segmenter::Load(ModelPath(file), 1, &error);
    ASSERT_NE(segmenter, nullptr) << error;
    EXPECT_EQ(segmenter->Run(), 0);
  }
}

}  // namespace
}  // namespace segmentation
