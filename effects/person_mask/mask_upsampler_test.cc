#include "effects/person_mask/mask_upsampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effects/planes/blend.h"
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

// How many chunks the kinds tell, after checking that each told one holds its value
// throughout (-1 where one does not).
int ToldChunksHold(const uint8_t* mask, const uint8_t* kinds, int width, int height) {
  const int chunks = MaskChunksOf(width);
  int told = 0;
  for (int y = 0; y < height; ++y) {
    for (int c = 0; c < chunks; ++c) {
      const uint8_t kind = kinds[y * chunks + c];
      if (kind == kMaskChunkUnknown) continue;
      if (kind != kMaskChunkOpaque && kind != kMaskChunkClear) return -1;
      ++told;
      for (int x = c * kMaskChunk; x < std::min(width, (c + 1) * kMaskChunk); ++x) {
        if (mask[y * width + x] != (kind == kMaskChunkOpaque ? 255 : 0)) return -1;
      }
    }
  }
  return told;
}

// The chroma mask is the mask's 2x2 means after every Apply: the whole frame, a crop, and a
// whole-frame mask with a kept crop put back, on soft probabilities with edges inside cells.
TEST(MaskUpsamplerTest, ChromaMaskIsTheMasksBlockMeans) {
  I420Block frame = RandomPicture(kFrame, 3);
  I420Block model = RandomPicture(kModel, 4);
  std::vector<float> soft(kModel.width * kModel.height);
  for (int y = 0; y < kModel.height; ++y) {
    for (int x = 0; x < kModel.width; ++x) {
      const float dx = (x - 110.0f) / 60.0f;
      const float dy = (y - 80.0f) / 50.0f;
      soft[y * kModel.width + x] = std::clamp(1.6f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
    }
  }
  const CropRegion whole{0, 0, kFrame.width, kFrame.height};
  const CropRegion crop{100, 50, 320, 180};
  MaskUpsampler upsampler;
  upsampler.Configure(kFrame.width, kFrame.height, kModel.width, kModel.height);
  const int chromaSize = ChromaWidth(kFrame.width) * ChromaHeight(kFrame.height);
  const struct {
    CropRegion region;
    const CropRegion* keep;
  } applies[] = {{whole, nullptr}, {crop, nullptr}, {whole, &crop}, {crop, nullptr}};
  for (const auto& apply : applies) {
    ASSERT_EQ(
        0, upsampler.Apply(frame.planes(), apply.region, model.planes(), soft.data(), apply.keep));
    std::vector<uint8_t> expected(chromaSize);
    ASSERT_EQ(0, DownsampleMask2x2_C(upsampler.mask(), kFrame.width, kFrame.width, kFrame.height,
                                     expected.data(), ChromaWidth(kFrame.width)));
    EXPECT_EQ(0, std::memcmp(expected.data(), upsampler.ChromaMask(), chromaSize))
        << apply.region.width << "x" << apply.region.height << (apply.keep ? " kept" : "");
    // Chunks told opaque or clear are so in both masks; none are told once a part is kept.
    EXPECT_EQ(apply.keep == nullptr, upsampler.mask_chunks() != nullptr);
    EXPECT_EQ(apply.keep == nullptr, upsampler.chroma_chunks() != nullptr);
    if (!upsampler.mask_chunks()) continue;
    EXPECT_GT(
        ToldChunksHold(upsampler.mask(), upsampler.mask_chunks(), kFrame.width, kFrame.height), 0);
    EXPECT_GT(ToldChunksHold(upsampler.ChromaMask(), upsampler.chroma_chunks(),
                             ChromaWidth(kFrame.width), ChromaHeight(kFrame.height)),
              0);
  }
  // The soft edge gives values between 0 and 255, so that the means are tested.
  const uint8_t* mask = upsampler.mask();
  EXPECT_TRUE(std::any_of(mask, mask + kFrame.width * kFrame.height,
                          [](uint8_t v) { return v > 0 && v < 255; }));
}

}  // namespace
}  // namespace effects
