// TEMPORARY test-only stand-in for the background picture preparation, linked only while it
// is not part of the build. It withdraws the background for an empty path and gives the
// library a flat picture of the frame size for any other, as a picture file would.
#include <vector>

#include "processing/process_module.h"

int ProcessModule::UpdateBackground(const std::string& path) {
  if (effectsHandle == nullptr) return -1;
  if (path.empty()) return Img_Bgproc_UpdateBg(effectsHandle, nullptr);
  if (frameWidth <= 0 || frameHeight <= 0) return -1;
  std::vector<uint8_t> pixels(static_cast<size_t>(frameWidth) * frameHeight * 3 / 2, 128);
  EffectImage image{};
  image.format = kEffectImageFormatI420;
  image.pixels = pixels.data();
  image.width = frameWidth;
  image.height = frameHeight;
  image.stride = frameWidth;
  return Img_Bgproc_UpdateBg(effectsHandle, &image);
}
