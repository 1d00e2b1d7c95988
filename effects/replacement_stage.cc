/*
 * Keeps two packed I420 buffers, the picture as given and a copy at frame size, and blends the one
 * that fits into each frame. SetPicture and Configure both reset the scaled size and the failure
 * mark, which makes the next Prepare scale afresh. Apply calls Prepare itself when the sizes
 * differ, so calling it beforehand takes the scaling out of the first frame and shows the caller a
 * failure.
 */
#include "effects/replacement_stage.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <new>

#include "effects/library_log.h"
#include "effects/planes/blend.h"

namespace effects {

bool BackgroundReplacement::SetPicture(const I420Planes* source) {
  scaledWidth_ = scaledHeight_ = 0;
  scalingFailed_ = false;
  if (!source) {
    picture_.clear();
    picture_.shrink_to_fit();
    pictureWidth_ = pictureHeight_ = 0;
    return true;
  }
  const int chromaWidth = ChromaWidth(source->width);
  const int chromaHeight = ChromaHeight(source->height);
  try {
    // A resize that throws leaves the vector as it was, and the picture's size is written only
    // after the copy, so a failed call leaves the old picture usable; it is just scaled again.
    picture_.resize(I420Size(source->width, source->height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* y = picture_.data();
  // The planes lie back to back with no row padding: at 640x480, U starts at byte 307200 and V at
  // 384000.
  uint8_t* u = y + static_cast<size_t>(source->width) * source->height;
  uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
  libyuv::CopyPlane(source->y, source->strideY, y, source->width, source->width, source->height);
  libyuv::CopyPlane(source->u, source->strideUv, u, chromaWidth, chromaWidth, chromaHeight);
  libyuv::CopyPlane(source->v, source->strideUv, v, chromaWidth, chromaWidth, chromaHeight);
  pictureWidth_ = source->width;
  pictureHeight_ = source->height;
  return true;
}

void BackgroundReplacement::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  chromaWidth_ = ChromaWidth(width);
  chromaHeight_ = ChromaHeight(height);
  scaledWidth_ = scaledHeight_ = 0;
  scalingFailed_ = false;
  // The last size's scaled picture goes: the new one is made when a frame needs it.
  scaledPicture_.clear();
  scaledPicture_.shrink_to_fit();
}

bool BackgroundReplacement::Prepare() {
  if (pictureWidth_ == width_ && pictureHeight_ == height_) return true;
  if (scaledWidth_ == width_ && scaledHeight_ == height_) return true;
  // Keeps a failed allocation from being retried and logged on each frame.
  if (scalingFailed_) return false;
  try {
    scaledPicture_.resize(I420Size(width_, height_));
  } catch (const std::bad_alloc&) {
    scalingFailed_ = true;
    Log(kLogError,
        "no memory for the background picture at %dx%d: frames pass unchanged until the size or "
        "the picture changes",
        width_, height_);
    return false;
  }
  const uint8_t* y = picture_.data();
  const int pictureChromaWidth = ChromaWidth(pictureWidth_);
  const uint8_t* u = y + static_cast<size_t>(pictureWidth_) * pictureHeight_;
  const uint8_t* v = u + static_cast<size_t>(pictureChromaWidth) * ChromaHeight(pictureHeight_);
  uint8_t* dstY = scaledPicture_.data();
  uint8_t* dstU = dstY + static_cast<size_t>(width_) * height_;
  uint8_t* dstV = dstU + static_cast<size_t>(chromaWidth_) * chromaHeight_;
  libyuv::I420Scale(y, pictureWidth_, u, pictureChromaWidth, v, pictureChromaWidth, pictureWidth_,
                    pictureHeight_, dstY, width_, dstU, chromaWidth_, dstV, chromaWidth_, width_,
                    height_, libyuv::kFilterBox);
  // Recorded after the scaling, since these two fields let the next call return early.
  scaledWidth_ = width_;
  scaledHeight_ = height_;
  return true;
}

void BackgroundReplacement::Apply(const I420Planes& frame, const uint8_t* mask,
                                  const uint8_t* chromaMask, const uint8_t* maskChunks,
                                  const uint8_t* chromaChunks) {
  const uint8_t* y = picture_.data();
  int stride = pictureWidth_;
  if (pictureWidth_ != width_ || pictureHeight_ != height_) {
    // Returns before any plane is blended, so the frame stays unchanged.
    if (!Prepare()) return;
    y = scaledPicture_.data();
    stride = width_;
  }
  // The frame's size gives the offsets in both cases: the unscaled picture is used only when its
  // size is the same.
  const uint8_t* u = y + static_cast<size_t>(width_) * height_;
  const uint8_t* v = u + static_cast<size_t>(chromaWidth_) * chromaHeight_;
  BlendPlaneByMask(y, stride, mask, width_, maskChunks, frame.y, frame.strideY, width_, height_);
  BlendPlaneByMask(u, chromaWidth_, chromaMask, chromaWidth_, chromaChunks, frame.u, frame.strideUv,
                   chromaWidth_, chromaHeight_);
  BlendPlaneByMask(v, chromaWidth_, chromaMask, chromaWidth_, chromaChunks, frame.v, frame.strideUv,
                   chromaWidth_, chromaHeight_);
}

}  // namespace effects
