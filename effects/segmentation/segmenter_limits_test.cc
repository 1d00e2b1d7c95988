// Both selfie models loaded and run in child processes with their address space capped at
// steps from too little to enough: a load fails with a reason or the models run, and no child
// ends by a signal (XNNPACK does not check the block it plans for the computed tensors).
#include <gtest/gtest.h>

#include <string>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"
#include "testing/address_space.h"
#include "testing/processes.h"

namespace effects::segmentation {
namespace {

TEST(SegmenterAddressSpaceTest, EveryCapEndsInALoadFailureOrARunNeverASignal) {
  if (test_support::kAddressSanitizer || test_support::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime reserves terabytes of address space: no cap fits it";
  }
  // Steps finer than the bands where the unchecked block used to be lost (1.5 MiB and more).
  constexpr int kLowestKib = 8 << 10;
  constexpr int kHighestKib = 48 << 10;
  constexpr int kStepKib = 320;
  const std::string models =
      testing::ModelPath(kSquareModelFile) + " " + testing::ModelPath(kLandscapeModelFile);
  int failedLoads = 0;
  int ran = 0;
  for (int kib = kLowestKib; kib <= kHighestKib; kib += kStepKib) {
    const auto result = test_support::RunShellCommand("timeout 60 " SEGMENTER_PROBE " " +
                                                      std::to_string(kib) + " " + models);
    ASSERT_TRUE(result.status == 0 || result.status == 1)
        << kib << " KiB: status " << result.status << "\n"
        << result.output;
    (result.status == 0 ? ran : failedLoads) += 1;
  }
  // The sweep spans both ends.
  EXPECT_GT(failedLoads, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
}  // namespace effects::segmentation
