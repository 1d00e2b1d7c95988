#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"

namespace effects::segmentation {
namespace {

// Worker threads split the work, not the arithmetic: the mask matches the single-threaded one.
TEST(SegmenterThreadsTest, ThreadPoolGivesTheSameMask) {
  test_support::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(test_support::ReadPngAsRgb(testing::PicturePath("astronaut.png"), &picture, &error))
      << error;
  for (const char* file : {kSquareModelFile, kLandscapeModelFile}) {
    SCOPED_TRACE(file);
    std::vector<float> reference;
    for (int threads : {1, 2, 4}) {
      auto segmenter = Segmenter::Load(testing::ModelPath(file), threads, &error);
      ASSERT_NE(segmenter, nullptr) << error;
      testing::ResizeIntoInput(picture, {0, 0, picture.width, picture.height},
                               segmenter->input_width(), segmenter->input_height(),
                               segmenter->input());
      // Twice, so that a pool reused across runs is covered too.
      for (int run = 0; run < 2; ++run) ASSERT_EQ(segmenter->Run(), 0);
      const size_t pixels =
          static_cast<size_t>(segmenter->input_width() * segmenter->input_height());
      const float* mask = segmenter->output();
      if (threads == 1) {
        reference.assign(mask, mask + pixels);
        continue;
      }
      float largest = 0.0f;
      for (size_t i = 0; i < pixels; ++i)
        largest = std::max(largest, std::fabs(mask[i] - reference[i]));
      EXPECT_LE(largest, 1e-4f) << threads << " threads";
    }
  }
}

double ProcessCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Between frames the pool's threads sleep: once an inference has ended, the process takes next
// to no CPU while nothing runs. (Spinning after the last operator, they once took a third of a
// core more on a 30 fps stream.) The wait is what is measured, not a wait for an event; a
// loaded machine only takes CPU from spinning threads, so it cannot fail this test.
TEST(SegmenterThreadsTest, PoolThreadsSleepOnceAnInferenceEnds) {
#ifndef __linux__
  GTEST_SKIP() << "the process's CPU time is read as Linux gives it";
#endif
  std::string error;
  auto segmenter = Segmenter::Load(testing::ModelPath(kLandscapeModelFile), 2, &error);
  ASSERT_NE(segmenter, nullptr) << error;
  std::fill(segmenter->input(),
            segmenter->input() + segmenter->input_width() * segmenter->input_height() * 3, 0.5f);
  for (int run = 0; run < 3; ++run) ASSERT_EQ(segmenter->Run(), 0);
  const double before = ProcessCpuMilliseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = ProcessCpuMilliseconds() - before;
  EXPECT_LT(idle, 5.0) << "ms of CPU in 200 ms without inference";
}

}  // namespace
}  // namespace effects::segmentation
