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
  inside.y += static_cast<ptrdiff_t>(region.top) * frame.stride_y + region.left;
  const ptrdiff_t chroma_offset =
      static_cast<ptrdiff_t>(region.top / 2) * frame.stride_uv + region.left / 2;
  inside.u += chroma_offset;
  inside.v += chroma_offset;
  return inside;
}

int PersonCellBounds(const float* probability, int stride, int width, int height, float threshold,
                     int min_cells, CellBounds* bounds) {
  if (!probability || !bounds || width <= 0 || height <= 0) return -1;
  int top = height, bottom = 0, count = 0;
  // Column counts in a fixed-size pass over each row; the widest model is 256 cells.
  constexpr int kMaxWidth = 1024;
  if (width > kMaxWidth) return -1;
  int columns[kMaxWidth] = {};
  for (int y = 0; y < height; ++y) {
    const float* row = probability + static_cast<ptrdiff_t>(y) * stride;
    int in_row = 0;
    for (int x = 0; x < width; ++x) {
      const int on = row[x] > threshold;
      in_row += on;
      columns[x] += on;
    }
    count += in_row;
    if (in_row >= min_cells) {
      top = std::min(top, y);
      bottom = y + 1;
    }
  }
  int left = width, right = 0;
  for (int x = 0; x < width; ++x) {
    if (columns[x] >= min_cells) {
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

int RemapProbabilities(const float* src, int src_stride, const CropRegion& from, float* dst,
                       int dst_stride, const CropRegion& to, int width, int height, float outside) {
  if (!src || !dst || width <= 0 || height <= 0 || from.width <= 0 || from.height <= 0 ||
      to.width <= 0 || to.height <= 0) {
    return -1;
  }
  const double to_x = static_cast<double>(to.width) / width;
  const double to_y = static_cast<double>(to.height) / height;
  const double from_x = static_cast<double>(width) / from.width;
  const double from_y = static_cast<double>(height) / from.height;
  for (int j = 0; j < height; ++j) {
    // Cell centre of `to` in frame pixels, then in cells of `from`.
    const double frame_y = to.top + (j + 0.5) * to_y;
    const double cell_y = (frame_y - from.top) * from_y - 0.5;
    float* out = dst + static_cast<ptrdiff_t>(j) * dst_stride;
    for (int i = 0; i < width; ++i) {
      const double frame_x = to.left + (i + 0.5) * to_x;
      const double cell_x = (frame_x - from.left) * from_x - 0.5;
      if (cell_x < -0.5 || cell_y < -0.5 || cell_x > width - 0.5 || cell_y > height - 0.5) {
        out[i] = outside;
        continue;
      }
      const double cx = std::min(std::max(cell_x, 0.0), width - 1.0);
      const double cy = std::min(std::max(cell_y, 0.0), height - 1.0);
      const int x0 = static_cast<int>(cx);
      const int y0 = static_cast<int>(cy);
      const int x1 = std::min(x0 + 1, width - 1);
      const int y1 = std::min(y0 + 1, height - 1);
      const float fx = static_cast<float>(cx - x0);
      const float fy = static_cast<float>(cy - y0);
      const float* r0 = src + static_cast<ptrdiff_t>(y0) * src_stride;
      const float* r1 = src + static_cast<ptrdiff_t>(y1) * src_stride;
      const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
      const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
      out[i] = top + (bottom - top) * fy;
    }
  }
  return 0;
}

void PersonCrop::Reset(int frame_width, int frame_height) {
  frame_width_ = frame_width;
  frame_height_ = frame_height;
  region_ = FullFrame();
  held_ = FullFrame();
  frames_since_full_ = 0;
  frames_smaller_ = 0;
}

CropRegion PersonCrop::Around(int left, int top, int right, int bottom) const {
  const float person_width = static_cast<float>(right - left);
  const float person_height = static_cast<float>(bottom - top);
  float width = person_width * (1.0f + 2.0f * kCropMargin);
  float height = person_height * (1.0f + 2.0f * kCropMargin);
  width = std::max(width, kMinimumCropShare * frame_width_);
  height = std::max(height, kMinimumCropShare * frame_height_);
  // The frame's aspect ratio, so that the model sees the person as it sees the whole frame.
  const float aspect = static_cast<float>(frame_width_) / frame_height_;
  if (width < height * aspect) {
    width = height * aspect;
  } else {
    height = width / aspect;
  }
  if (width * height >= kFullFrameArea * frame_width_ * frame_height_ || width >= frame_width_ ||
      height >= frame_height_) {
    return FullFrame();
  }
  CropRegion crop;
  crop.width = std::max(2, EvenDown(static_cast<int>(std::ceil(width)) + 1));
  crop.height = std::max(2, EvenDown(static_cast<int>(std::ceil(height)) + 1));
  crop.width = std::min(crop.width, EvenDown(frame_width_));
  crop.height = std::min(crop.height, EvenDown(frame_height_));
  const float centre_x = 0.5f * (left + right);
  const float centre_y = 0.5f * (top + bottom);
  crop.left = EvenDown(std::min(std::max(0, static_cast<int>(centre_x - crop.width / 2.0f)),
                                frame_width_ - crop.width));
  crop.top = EvenDown(std::min(std::max(0, static_cast<int>(centre_y - crop.height / 2.0f)),
                               frame_height_ - crop.height));
  return crop;
}

void PersonCrop::Update(const float* probability, int stride, int width, int height) {
  const bool was_full = full_frame();
  frames_since_full_ = was_full ? 0 : frames_since_full_ + 1;
  CellBounds cells;
  PersonCellBounds(probability, stride, width, height, 0.5f, kMinimumLineCells, &cells);
  if (cells.count < kMinimumPersonCells) {
    // Nobody to hold on to: search the whole frame.
    region_ = held_ = FullFrame();
    frames_smaller_ = 0;
    return;
  }
  if (!was_full) {
    // Reaching a side of the crop inside the frame: the person may go on past it.
    const bool cut =
        (cells.left < kBorderCells && region_.left > 0) ||
        (cells.top < kBorderCells && region_.top > 0) ||
        (cells.right > width - kBorderCells && region_.left + region_.width < frame_width_) ||
        (cells.bottom > height - kBorderCells && region_.top + region_.height < frame_height_);
    if (cut || frames_since_full_ >= kFullFramePeriod) {
      region_ = FullFrame();
      return;
    }
  }
  // The person in frame pixels.
  const float scale_x = static_cast<float>(region_.width) / width;
  const float scale_y = static_cast<float>(region_.height) / height;
  const int left = region_.left + static_cast<int>(cells.left * scale_x);
  const int top = region_.top + static_cast<int>(cells.top * scale_y);
  const int right = region_.left + static_cast<int>(std::ceil(cells.right * scale_x));
  const int bottom = region_.top + static_cast<int>(std::ceil(cells.bottom * scale_y));
  const CropRegion wanted = Around(left, top, right, bottom);
  // The held crop stays while the person keeps half the margin inside each of its sides that
  // is not the frame's: the model's view of the bounds wobbles by a cell or two, and a whole-
  // frame look sees them coarser.
  const int slack_x = static_cast<int>(0.5f * kCropMargin * (right - left));
  const int slack_y = static_cast<int>(0.5f * kCropMargin * (bottom - top));
  const bool inside =
      (held_.left == 0 || left >= held_.left + slack_x) &&
      (held_.top == 0 || top >= held_.top + slack_y) &&
      (held_.left + held_.width == frame_width_ || right <= held_.left + held_.width - slack_x) &&
      (held_.top + held_.height == frame_height_ || bottom <= held_.top + held_.height - slack_y);
  const bool held_full = held_ == FullFrame();
  if (!inside || held_full) {
    // Grown, or the first crop around a person found in the whole frame.
    held_ = wanted;
    frames_smaller_ = 0;
  } else if (static_cast<float>(wanted.width) * wanted.height <
             kShrinkArea * static_cast<float>(held_.width) * held_.height) {
    if (++frames_smaller_ >= kShrinkFrames) {
      held_ = wanted;
      frames_smaller_ = 0;
    }
  } else {
    frames_smaller_ = 0;
  }
  region_ = held_;
}

}  // namespace effects
