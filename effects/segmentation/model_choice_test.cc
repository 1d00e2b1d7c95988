/*
 * Checks which model a frame size is sent to, and that the file name follows the same choice.
 */
#include "effects/segmentation/model_choice.h"

#include <gtest/gtest.h>

#include <string>

namespace effects::segmentation {
namespace {

TEST(ModelChoiceTest, FramesWiderThanOnePointFourToOneGoToTheLandscapeModel) {
  struct Case {
    int width, height;
    bool landscape;
  };
  // The edge is strict: 141x100 compares 14100 with 14000 and is landscape, 140x100 ties and is
  // not. At 8192 wide, 819200 lies between 5851 * 140 = 819140 and 5852 * 140 = 819280.
  const Case cases[] = {{1280, 720, true},  {1920, 1080, true}, {641, 361, true},
                        {141, 100, true},   {140, 100, false},  {640, 480, false},
                        {720, 1280, false}, {1, 1, false},      {8192, 5851, true},
                        {8192, 5852, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(UsesLandscapeModel(c.width, c.height), c.landscape) << c.width << "x" << c.height;
    EXPECT_EQ(std::string(ModelFileFor(c.width, c.height)),
              c.landscape ? kLandscapeModelFile : kSquareModelFile)
        << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace effects::segmentation
