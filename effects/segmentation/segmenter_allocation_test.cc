#include <gtest/gtest.h>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"
#include "testing/allocation_counter.h"

namespace effects::segmentation {
namespace {

// The per-frame path: after loading, a run touches no heap, with or without worker threads.
TEST(SegmenterAllocationTest, RunAllocatesNothing) {
  for (const char* file : {kSquareModelFile, kLandscapeModelFile}) {
    for (int threads : {1, 2}) {
      SCOPED_TRACE(std::string(file) + " " + std::to_string(threads) + " threads");
      std::string error;
      auto segmenter = Segmenter::Load(testing::ModelPath(file), threads, &error);
      ASSERT_NE(segmenter, nullptr) << error;
      ASSERT_EQ(segmenter->Run(), 0);  // first run outside the count
      const long before = test_support::AllocationCount();
      for (int run = 0; run < 3; ++run) ASSERT_EQ(segmenter->Run(), 0);
      EXPECT_EQ(test_support::AllocationCount() - before, 0);
    }
  }
}

// The counter itself sees allocations, C and C++.
TEST(SegmenterAllocationTest, CounterSeesAllocations) {
  const long before = test_support::AllocationCount();
  // Volatile, so that the compiler cannot drop the pairs.
  void* volatile block = malloc(100);
  int* volatile object = new int(5);
  EXPECT_GE(test_support::AllocationCount() - before, 2);
  delete object;
  free(block);
}

}  // namespace
}  // namespace effects::segmentation
