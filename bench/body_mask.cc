/*
 * Segments the body in a square part of a frame and combines the result with a mask the caller
 * already has. The square comes from the caller's alpha; Mask samples it at the model's input
 * size, runs the model and carries the output back to frame pixels, and Fuse merges both masks
 * inside the same square. Load must have succeeded before Mask, which uses the model without
 * checking it. Mask also reuses one picture buffer and the model's own buffers, so calls on one
 * object must not overlap.
 */
#include "bench/body_mask.h"

#include <algorithm>
#include <cmath>

#include "effects/i420.h"
#include "effects/planes/mask_planes.h"

namespace bench {

bool BodyMask::Load(std::string* error) {
  model_ = effects::segmentation::Segmenter::Load(
      effects::segmentation::ModelDirectory() + "/" + effects::segmentation::kBodyModelFile, 1,
      error, effects::segmentation::ModelKind::kBody);
  return model_ != nullptr;
}

BodyRegion BodyMask::RegionOf(const std::vector<float>& alpha, int width, int height,
                              double margin) {
  // The bounds start inside out, so the first pixel above 0.5 sets all four. If there is none,
  // `right` stays -1 and a default region is returned.
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y) {
    const float* row = alpha.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      if (row[x] <= 0.5f) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  BodyRegion region;
  if (right < 0) return region;
  // The bounds include their last pixel, hence the + 1: left 10 and right 19 give a width of 10
  // and a centre of 15.0. With a height of 30 and a margin of 1.2 the side is 36.
  region.centreX = (left + right + 1) / 2.0;
  region.centreY = (top + bottom + 1) / 2.0;
  region.side = std::max(right - left + 1, bottom - top + 1) * margin;
  // A standing figure clear of both edges: a body 100 wide must be at least 160 high, and in a
  // frame 720 high it must lie within rows 2 to 717.
  region.fullLength =
      bottom - top + 1 >= 1.6 * (right - left + 1) && top > 1 && bottom < height - 2;
  return region;
}

std::vector<float> BodyMask::Mask(const effects::testing::Frame& frame, const BodyRegion& region) {
  const int size = model_->input_width();  // square
  const int chroma = effects::ChromaWidth(size);
  picture_.resize(static_cast<size_t>(size) * size + 2 * static_cast<size_t>(chroma) * chroma);
  uint8_t* y = picture_.data();
  uint8_t* u = y + static_cast<size_t>(size) * size;
  uint8_t* v = u + static_cast<size_t>(chroma) * chroma;
  // Frame pixels per model cell: a side of 512 on an input of 256 gives 2.
  const double step = region.side / size;
  const double left = region.centreX - region.side / 2, top = region.centreY - region.side / 2;
  // Each cell the mean of a few samples across it; black past the frame, as a pose region past
  // the picture is padded.
  const int samples = std::clamp(static_cast<int>(std::ceil(step)), 1, 4);
  auto cell = [&](const uint8_t* plane, int planeWidth, int planeHeight, double scale, int cx,
                  int cy, double cellStep, uint8_t outside) {
    int sum = 0;
    for (int sy = 0; sy < samples; ++sy) {
      for (int sx = 0; sx < samples; ++sx) {
        // Samples sit at the middle of equal parts of the cell: with `left` 100, a step of 2 and
        // two samples, cell 0 reads pixels 100 and 101. floor matters left of the frame, where a
        // plain cast would turn -0.5 into 0 and count it as inside.
        const int px =
            static_cast<int>(std::floor((left + (cx + (sx + 0.5) / samples) * cellStep) * scale));
        const int py =
            static_cast<int>(std::floor((top + (cy + (sy + 0.5) / samples) * cellStep) * scale));
        sum += px < 0 || py < 0 || px >= planeWidth || py >= planeHeight
                   ? outside
                   : plane[static_cast<size_t>(py) * planeWidth + px];
      }
    }
    // Adding half the count rounds to nearest: for 9 samples, (sum + 4) / 9.
    return static_cast<uint8_t>((sum + samples * samples / 2) / (samples * samples));
  };
  for (int cy = 0; cy < size; ++cy)
    for (int cx = 0; cx < size; ++cx)
      y[static_cast<size_t>(cy) * size + cx] =
          cell(frame.y(), frame.width, frame.height, 1.0, cx, cy, step, 16);
  for (int cy = 0; cy < chroma; ++cy)
    for (int cx = 0; cx < chroma; ++cx) {
      const size_t at = static_cast<size_t>(cy) * chroma + cx;
      // A chroma cell spans two luma cells, hence twice the step; the factor 0.5 then turns frame
      // positions into chroma ones. 128 is neutral.
      u[at] =
          cell(frame.u(), frame.chroma_width(), frame.chroma_height(), 0.5, cx, cy, 2 * step, 128);
      v[at] =
          cell(frame.v(), frame.chroma_width(), frame.chroma_height(), 0.5, cx, cy, 2 * step, 128);
    }
  effects::I420ToModelInput(y, size, u, chroma, v, chroma, model_->input(), size, size);
  // Fuse takes the empty mask for a size mismatch and returns the selfie mask unchanged.
  if (model_->Run() != 0) return {};
  // Back to the frame: bilinear between cell centres, inside the region only.
  std::vector<float> mask(static_cast<size_t>(frame.width) * frame.height, 0.0f);
  const float* out = model_->output();
  const int x0 = std::max(0, static_cast<int>(std::floor(left)));
  const int x1 = std::min(frame.width, static_cast<int>(std::ceil(left + region.side)));
  const int y0 = std::max(0, static_cast<int>(std::floor(top)));
  const int y1 = std::min(frame.height, static_cast<int>(std::ceil(top + region.side)));
  for (int py = y0; py < y1; ++py) {
    // Model values belong to cell centres, hence the - 0.5: with `top` 100 and a step of 2, row
    // 103 gives 3.5 / 2 - 0.5 = 1.25, a quarter of the way from row 1 to row 2.
    const double fy = std::clamp((py + 0.5 - top) / step - 0.5, 0.0, size - 1.0);
    // Stops one short of the last row so that the row below exists; at the bottom edge `ty`
    // becomes 1 instead.
    const int ry = std::min(static_cast<int>(fy), size - 2);
    const float ty = static_cast<float>(fy - ry);
    for (int px = x0; px < x1; ++px) {
      const double fx = std::clamp((px + 0.5 - left) / step - 0.5, 0.0, size - 1.0);
      const int rx = std::min(static_cast<int>(fx), size - 2);
      const float tx = static_cast<float>(fx - rx);
      const float* r0 = out + static_cast<size_t>(ry) * size + rx;
      const float* r1 = r0 + size;
      const float upper = r0[0] + (r0[1] - r0[0]) * tx;
      const float lower = r1[0] + (r1[1] - r1[0]) * tx;
      mask[static_cast<size_t>(py) * frame.width + px] = upper + (lower - upper) * ty;
    }
  }
  return mask;
}

std::vector<float> BodyMask::Fuse(const std::vector<float>& selfie, const std::vector<float>& body,
                                  const effects::testing::Frame& frame, const BodyRegion& region,
                                  BodyFusion fusion) {
  std::vector<float> fused = selfie;
  if (body.size() != selfie.size() || region.empty()) return fused;
  const bool gated =
      fusion == BodyFusion::kMaxWhereSureAtFullLength || fusion == BodyFusion::kMeanAtFullLength;
  if (gated && !region.fullLength) return fused;
  const bool mean = fusion == BodyFusion::kMean || fusion == BodyFusion::kMeanAtFullLength;
  const double left = region.centreX - region.side / 2, top = region.centreY - region.side / 2;
  for (int y = 0; y < frame.height; ++y) {
    if (y + 0.5 < top || y + 0.5 > top + region.side) continue;
    for (int x = 0; x < frame.width; ++x) {
      if (x + 0.5 < left || x + 0.5 > left + region.side) continue;
      const size_t i = static_cast<size_t>(y) * frame.width + x;
      // The mean can also lower the selfie mask: 1 and 0 give 0.5. The maximum only raises it, and
      // only where the body is above 0.5: a selfie value of 0.3 stays with a body of 0.4 and
      // becomes 0.8 with one of 0.8.
      if (mean) {
        fused[i] = 0.5f * (selfie[i] + body[i]);
      } else if (body[i] > 0.5f) {
        fused[i] = std::max(selfie[i], body[i]);
      }
    }
  }
  return fused;
}

}  // namespace bench
