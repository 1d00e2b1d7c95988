#include "effects/person_mask/model_input.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>

#include <cstddef>
#include <vector>

#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

constexpr int kModelWidth = 256;
constexpr int kModelHeight = 144;

// `region` of `frame` copied out as a picture of its own.
I420Block CopyOut(const I420Planes& frame, const CropRegion& region) {
  I420Block alone(region.width, region.height);
  const I420Planes inside = PlanesInside(frame, region);
  const I420Planes to = alone.planes();
  libyuv::I420Copy(inside.y, inside.strideY, inside.u, inside.strideUv, inside.v, inside.strideUv,
                   to.y, to.strideY, to.u, to.strideUv, to.v, to.strideUv, region.width,
                   region.height);
  return alone;
}

// The model sees a region as it would see a frame holding only that region, whichever regions
// came before: the tables follow the region and the chroma is taken from the region's own rows
// and columns, up to the odd frame's last chroma column and row; the luma and the chroma apart
// give the same as together.
TEST(ModelInputTest, ARegionGivesWhatTheRegionAloneGives) {
  constexpr int kWidth = 641;
  constexpr int kHeight = 361;
  I420Block frame(kWidth, kHeight);
  testing::FillRandom(frame.data(), frame.bytes().size(), 0, 255, 5);
  ModelInput input;
  input.Configure(kWidth, kHeight, kModelWidth, kModelHeight);
  const CropRegion kRegions[] = {{0, 0, kWidth, kHeight}, {100, 50, 320, 180}, {320, 180, 320, 180},
                                 {0, 0, kWidth, kHeight}, {2, 4, 638, 356},    {100, 50, 320, 180}};
  bool apart = false;
  for (const CropRegion& region : kRegions) {
    SCOPED_TRACE(::testing::Message() << region.left << "," << region.top << " " << region.width
                                      << "x" << region.height << (apart ? " apart" : ""));
    if (apart) {
      ASSERT_EQ(0, input.ApplyLuma(frame.planes(), region));
      ASSERT_EQ(0, input.ApplyChroma(frame.planes(), region));
    } else {
      ASSERT_EQ(0, input.Apply(frame.planes(), region));
    }
    apart = !apart;
    I420Block alone = CopyOut(frame.planes(), region);
    ModelInput fresh;
    fresh.Configure(region.width, region.height, kModelWidth, kModelHeight);
    ASSERT_EQ(0, fresh.Apply(alone.planes(), CropRegion{0, 0, region.width, region.height}));
    const size_t bytes = I420Size(kModelWidth, kModelHeight);
    const std::vector<uint8_t> got(input.planes().y, input.planes().y + bytes);
    const std::vector<uint8_t> want(fresh.planes().y, fresh.planes().y + bytes);
    EXPECT_EQ(want, got);
  }
}

}  // namespace
}  // namespace effects
