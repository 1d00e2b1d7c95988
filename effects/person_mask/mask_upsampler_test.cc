#include "effects/person_mask/mask_upsampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

constexpr testing::PlaneSize kFrame{641, 361};
constexpr testing::PlaneSize kModel{256, 144};

I420Block RandomPicture(const testing::PlaneSize& size, uint32_t seed) {
  I420Block picture(size.width, size.height);
  testing::FillRandom(picture.data(), picture.bytes().size(), 16, 235, seed);
  return picture;
}

// Whether every pixel of the mask inside (or outside) `region` passes `test`.
template <typename Test>
bool Everywhere(const uint8_t* mask, const CropRegion& region, bool inside, Test test) {
  for (int y = 0; y < kFrame.height; ++y) {
    for (int x = 0; x < kFrame.width; ++x) {
      const bool in = x >= region.left && x < region.left + region.width && y >= region.top &&
                      y < region.top + region.height;
      if (in == inside && !test(mask[y * kFrame.width + x])) return false;
    }
  }
  return true;
}

// A crop's mask is background outside the crop; a kept part stays as it was while the rest is
// written; the chroma mask follows each Apply.
TEST(MaskUpsamplerTest, MasksTheRegionAndKeepsWhatItIsToldTo) {
  I420Block frame = RandomPicture(kFrame, 1);
  I420Block model = RandomPicture(kModel, 2);
  const std::vector<float> person(kModel.width * kModel.height, 0.95f);
  const std::vector<float> background(kModel.width * kModel.height, 0.05f);
  const CropRegion whole{0, 0, kFrame.width, kFrame.height};
  const CropRegion crop{100, 50, 320, 180};
  MaskUpsampler upsampler;
  upsampler.Configure(kFrame.width, kFrame.height, kModel.width, kModel.height);
  auto full = [](uint8_t value) { return value == 255; };
  auto empty = [](uint8_t value) { return value == 0; };

  ASSERT_EQ(0, upsampler.Apply(frame.planes(), whole, model.planes(), person.data(), nullptr));
  EXPECT_TRUE(Everywhere(upsampler.mask(), whole, true, full));
  const uint8_t* chroma = upsampler.ChromaMask();
  EXPECT_EQ(255, chroma[0]);

  ASSERT_EQ(0, upsampler.Apply(frame.planes(), crop, model.planes(), person.data(), nullptr));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, true, full));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, false, empty));
  EXPECT_EQ(0, upsampler.ChromaMask()[0]);
  const int insideCrop = (crop.top / 2 + 1) * ChromaWidth(kFrame.width) + crop.left / 2 + 1;
  EXPECT_EQ(255, upsampler.ChromaMask()[insideCrop]);

  ASSERT_EQ(0, upsampler.Apply(frame.planes(), whole, model.planes(), background.data(), &crop));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, true, full));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, false, empty));
  ASSERT_EQ(0, upsampler.Apply(frame.planes(), whole, model.planes(), background.data(), nullptr));
  EXPECT_TRUE(Everywhere(upsampler.mask(), whole, true, empty));
}

}  // namespace
}  // namespace effects
