#include "effects/blur_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/vectorize.h"

namespace effects {

void WeightedGrid::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  storage_.assign(static_cast<size_t>(width) * height * 4, 0.0f);
}

WeightedPlanes WeightedGrid::planes() {
  const size_t plane = static_cast<size_t>(width_) * height_;
  WeightedPlanes planes;
  planes.y = storage_.data();
  planes.u = planes.y + plane;
  planes.v = planes.u + plane;
  planes.weight = planes.v + plane;
  planes.stride = width_;
  return planes;
}

namespace {

bool ValidPlanes(const WeightedPlanes& planes, int width) {
  return planes.y && planes.u && planes.v && planes.weight && planes.stride >= width;
}

// One chroma cell from whatever part of its 2x2 luma block lies inside the frame. The block
// takes the weight of its most person-like pixel: its chroma sample mixes all four.
void WeightCell(const uint8_t* src_y, int src_stride_y, const uint8_t* mask, int mask_stride,
                int width, int height, int cx, int cy, int chroma_u, int chroma_v, float* out_y,
                float* out_u, float* out_v, float* out_weight) {
  int sum_y = 0;
  int count = 0;
  int most = 0;
  for (int dy = 0; dy < 2; ++dy) {
    const int y = 2 * cy + dy;
    if (y >= height) break;
    for (int dx = 0; dx < 2; ++dx) {
      const int x = 2 * cx + dx;
      if (x >= width) break;
      most = std::max<int>(most, mask[static_cast<ptrdiff_t>(y) * mask_stride + x]);
      sum_y += src_y[static_cast<ptrdiff_t>(y) * src_stride_y + x];
      ++count;
    }
  }
  const int weight = BackgroundWeight(most);
  *out_y = static_cast<float>(sum_y * weight);
  *out_u = static_cast<float>(chroma_u * weight * count);
  *out_v = static_cast<float>(chroma_v * weight * count);
  *out_weight = static_cast<float>(weight * count);
}

BLUR_VECTORIZE void WeightRowPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* m0,
                                  const uint8_t* m1, const uint8_t* u, const uint8_t* v,
                                  float* out_y, float* out_u, float* out_v, float* out_weight,
                                  int cells) {
  for (int i = 0; i < cells; ++i) {
    const int most = std::max(std::max(m0[2 * i], m0[2 * i + 1]), std::max(m1[2 * i], m1[2 * i + 1]));
    const int weight = 16 * std::max(0, 64 - most) + 1;
    const int sum_y = y0[2 * i] + y0[2 * i + 1] + y1[2 * i] + y1[2 * i + 1];
    out_y[i] = static_cast<float>(sum_y * weight);
    out_u[i] = static_cast<float>(u[i] * weight * 4);
    out_v[i] = static_cast<float>(v[i] * weight * 4);
    out_weight[i] = static_cast<float>(weight * 4);
  }
}

BLUR_VECTORIZE void BlendRow(const uint8_t* background, const uint8_t* alpha, uint8_t* dst,
                             int width) {
  for (int x = 0; x < width; ++x) {
    const uint16_t a = alpha[x];
    const uint16_t t = static_cast<uint16_t>(dst[x] * a + background[x] * (255 - a) + 128);
    dst[x] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
  }
}

// Zero-padded box sum of one row divided by the box size; `copy` holds width floats.
void BoxRow(float* row, int width, int radius, float* copy) {
  std::memcpy(copy, row, sizeof(float) * width);
  const double scale = 1.0 / (2 * radius + 1);
  double sum = 0.0;
  for (int x = 0; x < std::min(radius, width); ++x) sum += copy[x];
  for (int x = 0; x < width; ++x) {
    if (x + radius < width) sum += copy[x + radius];
    row[x] = static_cast<float>(sum * scale);
    if (x - radius >= 0) sum -= copy[x - radius];
  }
}

// Zero-padded vertical box over a plane, one column at a time through `column`.
void BoxColumns(float* plane, int stride, int width, int height, int radius, float* column) {
  const double scale = 1.0 / (2 * radius + 1);
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) column[y] = plane[static_cast<ptrdiff_t>(y) * stride + x];
    double sum = 0.0;
    for (int y = 0; y < std::min(radius, height); ++y) sum += column[y];
    for (int y = 0; y < height; ++y) {
      if (y + radius < height) sum += column[y + radius];
      plane[static_cast<ptrdiff_t>(y) * stride + x] = static_cast<float>(sum * scale);
      if (y - radius >= 0) sum -= column[y - radius];
    }
  }
}

}  // namespace

int WeightBackgroundI420_C(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                           int src_stride_u, const uint8_t* src_v, int src_stride_v,
                           const uint8_t* mask, int mask_stride, int width, int height,
                           const WeightedPlanes& dst) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 ||
      !ValidPlanes(dst, cells_x)) {
    return -1;
  }
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      const ptrdiff_t cell = static_cast<ptrdiff_t>(cy) * dst.stride + cx;
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy,
                 src_u[static_cast<ptrdiff_t>(cy) * src_stride_u + cx],
                 src_v[static_cast<ptrdiff_t>(cy) * src_stride_v + cx], dst.y + cell,
                 dst.u + cell, dst.v + cell, dst.weight + cell);
    }
  }
  return 0;
}

int WeightBackgroundI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                         int src_stride_u, const uint8_t* src_v, int src_stride_v,
                         const uint8_t* mask, int mask_stride, int width, int height,
                         const WeightedPlanes& dst) {
  const int cells_x = (width + 1) / 2;
  const int cells_y = (height + 1) / 2;
  if (!src_y || !src_u || !src_v || !mask || width <= 0 || height <= 0 ||
      !ValidPlanes(dst, cells_x)) {
    return -1;
  }
  const int whole_x = width / 2;
  for (int cy = 0; cy < cells_y; ++cy) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(cy) * dst.stride;
    const uint8_t* u = src_u + static_cast<ptrdiff_t>(cy) * src_stride_u;
    const uint8_t* v = src_v + static_cast<ptrdiff_t>(cy) * src_stride_v;
    int first_partial = 0;
    if (2 * cy + 1 < height) {
      const ptrdiff_t y0 = static_cast<ptrdiff_t>(2 * cy);
      WeightRowPair(src_y + y0 * src_stride_y, src_y + (y0 + 1) * src_stride_y,
                    mask + y0 * mask_stride, mask + (y0 + 1) * mask_stride, u, v, dst.y + row,
                    dst.u + row, dst.v + row, dst.weight + row, whole_x);
      first_partial = whole_x;
    }
    for (int cx = first_partial; cx < cells_x; ++cx) {
      WeightCell(src_y, src_stride_y, mask, mask_stride, width, height, cx, cy, u[cx], v[cx],
                 dst.y + row + cx, dst.u + row + cx, dst.v + row + cx, dst.weight + row + cx);
    }
  }
  return 0;
}

int SumWeightedPlanes2x2(const WeightedPlanes& src, int width, int height,
                         const WeightedPlanes& dst) {
  const int out_width = (width + 1) / 2;
  const int out_height = (height + 1) / 2;
  if (width <= 0 || height <= 0 || !ValidPlanes(src, width) || !ValidPlanes(dst, out_width)) {
    return -1;
  }
  const float* in[4] = {src.y, src.u, src.v, src.weight};
  float* out[4] = {dst.y, dst.u, dst.v, dst.weight};
  for (int p = 0; p < 4; ++p) {
    for (int oy = 0; oy < out_height; ++oy) {
      const float* top = in[p] + static_cast<ptrdiff_t>(2 * oy) * src.stride;
      const float* bottom = 2 * oy + 1 < height ? top + src.stride : nullptr;
      float* o = out[p] + static_cast<ptrdiff_t>(oy) * dst.stride;
      for (int ox = 0; ox < out_width; ++ox) {
        const int x = 2 * ox;
        const bool right = x + 1 < width;
        float sum = top[x] + (right ? top[x + 1] : 0.0f);
        if (bottom) sum += bottom[x] + (right ? bottom[x + 1] : 0.0f);
        o[ox] = sum;
      }
    }
  }
  return 0;
}

void GaussianBoxRadii(float sigma, int radii[3]) {
  // Three boxes of widths w_low or w_low + 2 whose variances add up to sigma^2.
  const int passes = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / passes + 1.0);
  int low = static_cast<int>(std::floor(ideal));
  if (low % 2 == 0) --low;
  low = std::max(low, 1);
  const double m = (12.0 * sigma * sigma - passes * low * low - 4.0 * passes * low - 3.0 * passes) /
                   (-4.0 * low - 4.0);
  const int low_passes = std::min(passes, std::max(0, static_cast<int>(std::lround(m))));
  for (int i = 0; i < passes; ++i) {
    const int box = i < low_passes ? low : low + 2;
    radii[i] = box / 2;
  }
}

int BoxBlurWeightedPlanes(const WeightedPlanes& planes, int width, int height,
                          const int radii[3], float* scratch) {
  if (width <= 0 || height <= 0 || !ValidPlanes(planes, width) || !scratch) return -1;
  float* all[4] = {planes.y, planes.u, planes.v, planes.weight};
  for (int pass = 0; pass < 3; ++pass) {
    const int radius = radii[pass];
    if (radius <= 0) continue;
    for (float* plane : all) {
      for (int y = 0; y < height; ++y) {
        BoxRow(plane + static_cast<ptrdiff_t>(y) * planes.stride, width, radius, scratch);
      }
      BoxColumns(plane, planes.stride, width, height, radius, scratch);
    }
  }
  return 0;
}

int NormalizeWeightedPlanes(const WeightedPlanes& src, int width, int height, uint8_t* dst_y,
                            int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                            int dst_stride_v) {
  if (width <= 0 || height <= 0 || !ValidPlanes(src, width) || !dst_y || !dst_u || !dst_v) {
    return -1;
  }
  auto to_byte = [](float sum, float inverse) {
    const float value = std::min(255.0f, std::max(0.0f, sum * inverse));
    return static_cast<uint8_t>(static_cast<int>(value + 0.5f));
  };
  for (int y = 0; y < height; ++y) {
    const ptrdiff_t row = static_cast<ptrdiff_t>(y) * src.stride;
    for (int x = 0; x < width; ++x) {
      const float weight = src.weight[row + x];
      const float inverse = weight > 0.0f ? 1.0f / weight : 0.0f;
      dst_y[static_cast<ptrdiff_t>(y) * dst_stride_y + x] = to_byte(src.y[row + x], inverse);
      dst_u[static_cast<ptrdiff_t>(y) * dst_stride_u + x] = to_byte(src.u[row + x], inverse);
      dst_v[static_cast<ptrdiff_t>(y) * dst_stride_v + x] = to_byte(src.v[row + x], inverse);
    }
  }
  return 0;
}

int BlendPlaneByMask_C(const uint8_t* background, int background_stride, const uint8_t* alpha,
                       int alpha_stride, uint8_t* dst, int dst_stride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* b = background + static_cast<ptrdiff_t>(y) * background_stride;
    const uint8_t* a = alpha + static_cast<ptrdiff_t>(y) * alpha_stride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    for (int x = 0; x < width; ++x) {
      const int total = d[x] * a[x] + b[x] * (255 - a[x]);
      d[x] = static_cast<uint8_t>((2 * total + 255) / 510);
    }
  }
  return 0;
}

int BlendPlaneByMask(const uint8_t* background, int background_stride, const uint8_t* alpha,
                     int alpha_stride, uint8_t* dst, int dst_stride, int width, int height) {
  if (!background || !alpha || !dst || width <= 0 || height <= 0) return -1;
  for (int y = 0; y < height; ++y) {
    BlendRow(background + static_cast<ptrdiff_t>(y) * background_stride,
             alpha + static_cast<ptrdiff_t>(y) * alpha_stride,
             dst + static_cast<ptrdiff_t>(y) * dst_stride, width);
  }
  return 0;
}

}  // namespace effects
