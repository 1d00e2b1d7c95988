#include "effects/person_mask/mask_upsampler.h"

#include <gtest/gtest.h>

#include <vector>

#include "effects/testing/plane_sizes.h"

namespace effects {
namespace {

constexpr int kWidth = 641;
constexpr int kHeight = 361;
constexpr int kModelWidth = 256;
constexpr int kModelHeight = 144;

I420Block RandomPicture(int width, int height, uint32_t seed) {
  I420Block picture(width, height);
  testing::FillRandom(picture.data(), picture.bytes().size(), 16, 235, seed);
  return picture;
}

// Whether every pixel of the mask inside (or outside) `region` passes `test`.
template <typename Test>
bool Everywhere(const uint8_t* mask, const CropRegion& region, bool inside, Test test) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool in = x >= region.left && x < region.left + region.width && y >= region.top &&
                      y < region.top + region.height;
      if (in == inside && !test(mask[y * kWidth + x])) return false;
    }
  }
  return true;
}

// A crop's mask is background outside the crop; a kept part stays as it was while the rest is
// written; the chroma mask follows each Apply.
TEST(MaskUpsamplerTest, MasksTheRegionAndKeepsWhatItIsToldTo) {
  I420Block frame = RandomPicture(kWidth, kHeight, 1);
  I420Block model = RandomPicture(kModelWidth, kModelHeight, 2);
  const std::vector<float> person(kModelWidth * kModelHeight, 0.95f);
  const std::vector<float> background(kModelWidth * kModelHeight, 0.05f);
  const CropRegion whole{0, 0, kWidth, kHeight};
  const CropRegion crop{100, 50, 320, 180};
  MaskUpsampler upsampler;
  upsampler.Configure(kWidth, kHeight, kModelWidth, kModelHeight);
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
  EXPECT_EQ(255,
            upsampler.ChromaMask()[(crop.top / 2 + 1) * ChromaWidth(kWidth) + crop.left / 2 + 1]);

  ASSERT_EQ(0, upsampler.Apply(frame.planes(), whole, model.planes(), background.data(), &crop));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, true, full));
  EXPECT_TRUE(Everywhere(upsampler.mask(), crop, false, empty));
  ASSERT_EQ(0, upsampler.Apply(frame.planes(), whole, model.planes(), background.data(), nullptr));
  EXPECT_TRUE(Everywhere(upsampler.mask(), whole, true, empty));
}

}  // namespace
}  // namespace effects
