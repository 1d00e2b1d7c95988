#include "effects/person_crop.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace effects {

namespace {

// Margin around the person's bounds on each side, as a share of the bounds' size: the model
// needs some context around the outline, and a hand raised or a step aside stays inside
// (0.1 measured a little better on still photographs, but leaves a moving person less room).
constexpr float kCropMargin = 0.15f;
// The crop is at least this share of each frame side: beyond 4x the model sees no new detail,
// only interpolated pixels.
constexpr float kMinimumCropShare = 0.25f;
// A crop covering this much of the frame's area gains too little (under 5% more pixels a side);
// the whole frame is used.
constexpr float kFullFrameArea = 0.9f;
// Person cells needed to trust a crop at all (model cells, of about 37 000): fewer, and the
// whole frame is searched.
constexpr int kMinimumPersonCells = 24;
// Rows or columns with fewer person cells than this do not stretch the bounds.
constexpr int kMinimumLineCells = 2;
// A person reaching within this many model cells of a crop side that is not the frame's side
// may go on beyond it: the next frame looks at the whole frame.
constexpr int kBorderCells = 2;
// Every this many frames the whole frame is looked at, so that a person who walks in is found
// within a third of a second at 30 frames per second.
constexpr int kFullFramePeriod = 10;
// The crop shrinks only when a crop of less than this share of its area would do for this many
// consecutive frames: it holds still while the person moves a little.
constexpr float kShrinkArea = 0.6f;
constexpr int kShrinkFrames = 15;

int EvenDown(int value) { return value & ~1; }

}  // namespace

I420Planes PlanesInside(const I420Planes& frame, const CropRegion& region) {
  I420Planes inside = frame;
  inside.width = region.width;
  inside.height = region.height;
  inside.y += static_cast<ptrdiff_t>(region.top) * frame.strideY + region.left;
  const ptrdiff_t chromaOffset =
      static_cast<ptrdiff_t>(region.top / 2) * frame.strideUv + region.left / 2;
  inside.u += chromaOffset;
  inside.v += chromaOffset;
  return inside;
}

int PersonCellBounds(const float* probability, int stride, int width, int height, float threshold,
                     int minCells, CellBounds* bounds) {
  if (!probability || !bounds || width <= 0 || height <= 0) return -1;
  int top = height, bottom = 0, count = 0;
  // Column counts in a fixed-size pass over each row; the widest model is 256 cells.
  constexpr int kMaxWidth = 1024;
  if (width > kMaxWidth) return -1;
  int columns[kMaxWidth] = {};
  for (int y = 0; y < height; ++y) {
    const float* row = probability + static_cast<ptrdiff_t>(y) * stride;
    int inRow = 0;
    for (int x = 0; x < width; ++x) {
      const int on = row[x] > threshold;
      inRow += on;
      columns[x] += on;
    }
    count += inRow;
    if (inRow >= minCells) {
      top = std::min(top, y);
      bottom = y + 1;
    }
  }
  int left = width, right = 0;
  for (int x = 0; x < width; ++x) {
    if (columns[x] >= minCells) {
      left = std::min(left, x);
      right = x + 1;
    }
  }
  bounds->count = count;
  if (count == 0 || right <= left || bottom <= top) {
    bounds->count = 0;
    return 0;
  }
  bounds->left = left;
  bounds->top = top;
  bounds->right = right;
  bounds->bottom = bottom;
  return 0;
}

int RemapProbabilities(const float* src, int srcStride, const CropRegion& from, float* dst,
                       int dstStride, const CropRegion& to, int width, int height, float outside) {
  if (!src || !dst || width <= 0 || height <= 0 || from.width <= 0 || from.height <= 0 ||
      to.width <= 0 || to.height <= 0) {
    return -1;
  }
  const double toX = static_cast<double>(to.width) / width;
  const double toY = static_cast<double>(to.height) / height;
  const double fromX = static_cast<double>(width) / from.width;
  const double fromY = static_cast<double>(height) / from.height;
  for (int j = 0; j < height; ++j) {
    // Cell centre of `to` in frame pixels, then in cells of `from`.
    const double frameY = to.top + (j + 0.5) * toY;
    const double cellY = (frameY - from.top) * fromY - 0.5;
    float* out = dst + static_cast<ptrdiff_t>(j) * dstStride;
    for (int i = 0; i < width; ++i) {
      const double frameX = to.left + (i + 0.5) * toX;
      const double cellX = (frameX - from.left) * fromX - 0.5;
      if (cellX < -0.5 || cellY < -0.5 || cellX > width - 0.5 || cellY > height - 0.5) {
        out[i] = outside;
        continue;
      }
      const double cx = std::min(std::max(cellX, 0.0), width - 1.0);
      const double cy = std::min(std::max(cellY, 0.0), height - 1.0);
      const int x0 = static_cast<int>(cx);
      const int y0 = static_cast<int>(cy);
      const int x1 = std::min(x0 + 1, width - 1);
      const int y1 = std::min(y0 + 1, height - 1);
      const float fx = static_cast<float>(cx - x0);
      const float fy = static_cast<float>(cy - y0);
      const float* r0 = src + static_cast<ptrdiff_t>(y0) * srcStride;
      const float* r1 = src + static_cast<ptrdiff_t>(y1) * srcStride;
      const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
      const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
      out[i] = top + (bottom - top) * fy;
    }
  }
  return 0;
}

void PersonCrop::Reset(int frameWidth, int frameHeight) {
  frameWidth_ = frameWidth;
  frameHeight_ = frameHeight;
  region_ = FullFrame();
  held_ = FullFrame();
  framesSinceFull_ = 0;
  framesSmaller_ = 0;
}

CropRegion PersonCrop::Around(int left, int top, int right, int bottom) const {
  const float personWidth = static_cast<float>(right - left);
  const float personHeight = static_cast<float>(bottom - top);
  float width = personWidth * (1.0f + 2.0f * kCropMargin);
  float height = personHeight * (1.0f + 2.0f * kCropMargin);
  width = std::max(width, kMinimumCropShare * frameWidth_);
  height = std::max(height, kMinimumCropShare * frameHeight_);
  // The frame's aspect ratio, so that the model sees the person as it sees the whole frame.
  const float aspect = static_cast<float>(frameWidth_) / frameHeight_;
  if (width < height * aspect) {
    width = height * aspect;
  } else {
    height = width / aspect;
  }
  if (width * height >= kFullFrameArea * frameWidth_ * frameHeight_ || width >= frameWidth_ ||
      height >= frameHeight_) {
    return FullFrame();
  }
  CropRegion crop;
  crop.width = std::max(2, EvenDown(static_cast<int>(std::ceil(width)) + 1));
  crop.height = std::max(2, EvenDown(static_cast<int>(std::ceil(height)) + 1));
  crop.width = std::min(crop.width, EvenDown(frameWidth_));
  crop.height = std::min(crop.height, EvenDown(frameHeight_));
  const float centreX = 0.5f * (left + right);
  const float centreY = 0.5f * (top + bottom);
  crop.left = EvenDown(std::min(std::max(0, static_cast<int>(centreX - crop.width / 2.0f)),
                                frameWidth_ - crop.width));
  crop.top = EvenDown(std::min(std::max(0, static_cast<int>(centreY - crop.height / 2.0f)),
                               frameHeight_ - crop.height));
  return crop;
}

void PersonCrop::Update(const float* probability, int stride, int width, int height) {
  const bool wasFull = full_frame();
  framesSinceFull_ = wasFull ? 0 : framesSinceFull_ + 1;
  CellBounds cells;
  PersonCellBounds(probability, stride, width, height, 0.5f, kMinimumLineCells, &cells);
  if (cells.count < kMinimumPersonCells) {
    // Nobody to hold on to: search the whole frame.
    region_ = held_ = FullFrame();
    framesSmaller_ = 0;
    return;
  }
  if (!wasFull) {
    // Reaching a side of the crop inside the frame: the person may go on past it.
    const bool cut =
        (cells.left < kBorderCells && region_.left > 0) ||
        (cells.top < kBorderCells && region_.top > 0) ||
        (cells.right > width - kBorderCells && region_.left + region_.width < frameWidth_) ||
        (cells.bottom > height - kBorderCells && region_.top + region_.height < frameHeight_);
    if (cut || framesSinceFull_ >= kFullFramePeriod) {
      region_ = FullFrame();
      return;
    }
  }
  // The person in frame pixels.
  const float scaleX = static_cast<float>(region_.width) / width;
  const float scaleY = static_cast<float>(region_.height) / height;
  const int left = region_.left + static_cast<int>(cells.left * scaleX);
  const int top = region_.top + static_cast<int>(cells.top * scaleY);
  const int right = region_.left + static_cast<int>(std::ceil(cells.right * scaleX));
  const int bottom = region_.top + static_cast<int>(std::ceil(cells.bottom * scaleY));
  const CropRegion wanted = Around(left, top, right, bottom);
  // The held crop stays while the person keeps half the margin inside each of its sides that
  // is not the frame's: the model's view of the bounds wobbles by a cell or two, and a whole-
  // frame look sees them coarser.
  const int slackX = static_cast<int>(0.5f * kCropMargin * (right - left));
  const int slackY = static_cast<int>(0.5f * kCropMargin * (bottom - top));
  const bool inside =
      (held_.left == 0 || left >= held_.left + slackX) &&
      (held_.top == 0 || top >= held_.top + slackY) &&
      (held_.left + held_.width == frameWidth_ || right <= held_.left + held_.width - slackX) &&
      (held_.top + held_.height == frameHeight_ || bottom <= held_.top + held_.height - slackY);
  const bool heldFull = held_ == FullFrame();
  if (!inside || heldFull) {
    // Grown, or the first crop around a person found in the whole frame.
    held_ = wanted;
    framesSmaller_ = 0;
  } else if (static_cast<float>(wanted.width) * wanted.height <
             kShrinkArea * static_cast<float>(held_.width) * held_.height) {
    if (++framesSmaller_ >= kShrinkFrames) {
      held_ = wanted;
      framesSmaller_ = 0;
    }
  } else {
    framesSmaller_ = 0;
  }
  region_ = held_;
}

}  // namespace effects
