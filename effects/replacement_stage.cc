#include "effects/replacement_stage.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <new>

#include "effects/library_log.h"
#include "effects/planes/blend.h"

namespace effects {

bool BackgroundReplacement::SetPicture(const I420Planes* source) {
  scaled_width_ = scaled_height_ = 0;
  scaling_failed_ = false;
  if (!source) {
    picture_.clear();
    picture_.shrink_to_fit();
    picture_width_ = picture_height_ = 0;
    return true;
  }
  const int chroma_width = ChromaWidth(source->width);
  const int chroma_height = ChromaHeight(source->height);
  try {
    picture_.resize(I420Size(source->width, source->height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* y = picture_.data();
  uint8_t* u = y + static_cast<size_t>(source->width) * source->height;
  uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
  libyuv::CopyPlane(source->y, source->stride_y, y, source->width, source->width, source->height);
  libyuv::CopyPlane(source->u, source->stride_uv, u, chroma_width, chroma_width, chroma_height);
  libyuv::CopyPlane(source->v, source->stride_uv, v, chroma_width, chroma_width, chroma_height);
  picture_width_ = source->width;
  picture_height_ = source->height;
  return true;
}

void BackgroundReplacement::Configure(int width, int height) {
  width_ = width;
  height_ = height;
  chroma_width_ = ChromaWidth(width);
  chroma_height_ = ChromaHeight(height);
  scaled_width_ = scaled_height_ = 0;
  scaling_failed_ = false;
  // The last size's scaled picture goes: the new one is made when a frame needs it.
  scaled_picture_.clear();
  scaled_picture_.shrink_to_fit();
}

bool BackgroundReplacement::Prepare() {
  if (picture_width_ == width_ && picture_height_ == height_) return true;
  if (scaled_width_ == width_ && scaled_height_ == height_) return true;
  if (scaling_failed_) return false;
  try {
    scaled_picture_.resize(I420Size(width_, height_));
  } catch (const std::bad_alloc&) {
    scaling_failed_ = true;
    Log(kLogError,
        "no memory for the background picture at %dx%d: frames pass unchanged until the size or "
        "the picture changes",
        width_, height_);
    return false;
  }
  const uint8_t* y = picture_.data();
  const int picture_chroma_width = ChromaWidth(picture_width_);
  const uint8_t* u = y + static_cast<size_t>(picture_width_) * picture_height_;
  const uint8_t* v = u + static_cast<size_t>(picture_chroma_width) * ChromaHeight(picture_height_);
  uint8_t* dst_y = scaled_picture_.data();
  uint8_t* dst_u = dst_y + static_cast<size_t>(width_) * height_;
  uint8_t* dst_v = dst_u + static_cast<size_t>(chroma_width_) * chroma_height_;
  libyuv::I420Scale(y, picture_width_, u, picture_chroma_width, v, picture_chroma_width,
                    picture_width_, picture_height_, dst_y, width_, dst_u, chroma_width_, dst_v,
                    chroma_width_, width_, height_, libyuv::kFilterBox);
  scaled_width_ = width_;
  scaled_height_ = height_;
  return true;
}

void BackgroundReplacement::Apply(const I420Planes& frame, const uint8_t* mask,
                                  const uint8_t* chroma_mask) {
  const uint8_t* y = picture_.data();
  int stride = picture_width_;
  if (picture_width_ != width_ || picture_height_ != height_) {
    if (!Prepare()) return;
    y = scaled_picture_.data();
    stride = width_;
  }
  const uint8_t* u = y + static_cast<size_t>(width_) * height_;
  const uint8_t* v = u + static_cast<size_t>(chroma_width_) * chroma_height_;
  BlendPlaneByMask(y, stride, mask, width_, frame.y, frame.stride_y, width_, height_);
  BlendPlaneByMask(u, chroma_width_, chroma_mask, chroma_width_, frame.u, frame.stride_uv,
                   chroma_width_, chroma_height_);
  BlendPlaneByMask(v, chroma_width_, chroma_mask, chroma_width_, frame.v, frame.stride_uv,
                   chroma_width_, chroma_height_);
}

}  // namespace effects
