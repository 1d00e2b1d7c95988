// The background-replacement stage: a copy of the picture, scaled to the frame size once per
// picture and size, blended into the frame through the person mask.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"

namespace effects {

class BackgroundReplacement {
 public:
  // Keeps a copy of the picture's planes; null withdraws it. False, with the picture before
  // kept, when there is no memory for the copy.
  bool SetPicture(const I420Planes* picture);
  bool has_picture() const { return !picture_.empty(); }
  // Sized for a frame.
  void Configure(int width, int height);
  // The picture scaled to the configured size. False (logged once) when there is no memory for
  // it; tried again only after another size or picture.
  bool Prepare();
  // Replaces the background of a frame of the configured size in place, once prepared.
  // `maskChunks` and `chromaChunks` tell the masks' chunks that are 0 or 255 throughout where
  // known (null: nowhere; see MaskChunkKind).
  void Apply(const I420Planes& frame, const uint8_t* mask, const uint8_t* chromaMask,
             const uint8_t* maskChunks, const uint8_t* chromaChunks);

 private:
  // The picture as given (Y, U, V packed), and scaled to the frame when the sizes differ.
  std::vector<uint8_t> picture_;
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  std::vector<uint8_t> scaledPicture_;
  int scaledWidth_ = 0;
  int scaledHeight_ = 0;
  bool scalingFailed_ = false;
  int width_ = 0;
  int height_ = 0;
  int chromaWidth_ = 0;
  int chromaHeight_ = 0;
};

}  // namespace effects
