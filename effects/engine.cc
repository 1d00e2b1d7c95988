#include "effects/engine.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "effects/library_log.h"
#include "effects/segmentation/segmenter.h"

namespace effects {
namespace {

// Previous mask's weight at full uncertainty.
constexpr float kTemporalRatio = 0.7f;
// Frames wider than this (width / height) go to the landscape model.
constexpr int kLandscapeAspectPercent = 140;
// Blur on the reduced grid wants at least this sigma in cells to stay smooth when enlarged.
constexpr float kMinimumGridSigma = 2.5f;
constexpr int kMaxBlurLevels = 4;

int IntegerFromEnvironment(const char* name, int fallback, int low, int high) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) {
    Log(kLogWarning, "%s=%s is not a number from %d to %d; using %d", name, text, low, high,
        fallback);
    return fallback;
  }
  return static_cast<int>(value);
}

int ClampLevel(int level) { return std::min(100, std::max(0, level)); }

}  // namespace

bool PlanesOfImage(const EffectImage& image, I420Planes* planes) {
  if (image.format != kEffectImageFormatI420 || !image.pixels || image.width <= 0 ||
      image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide ||
      image.stride < image.width || image.stride > 2 * kMaxSide) {
    return false;
  }
  planes->width = image.width;
  planes->height = image.height;
  planes->stride_y = image.stride;
  planes->stride_uv = (image.stride + 1) / 2;
  planes->y = image.pixels;
  planes->u = planes->y + static_cast<size_t>(image.stride) * image.height;
  planes->v = planes->u + static_cast<size_t>(planes->stride_uv) * ((image.height + 1) / 2);
  return true;
}

EngineSettings EngineSettings::FromEnvironment() {
  EngineSettings settings;
  settings.threads = IntegerFromEnvironment("BLUR_THREADS", 1, 1, 64);
  settings.blur_strength = IntegerFromEnvironment("BLUR_STRENGTH", 60, 1, 100);
  settings.model_directory = segmentation::ModelDirectory();
  return settings;
}

std::unique_ptr<Engine> Engine::Create(int width, int height, const EngineSettings& settings,
                                       std::string* error) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    *error = "unusable frame size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  std::unique_ptr<Engine> engine(new Engine());
  engine->settings_ = settings;
  engine->settings_.blur_strength = std::min(100, std::max(1, settings.blur_strength));
  const int threads = std::max(1, settings.threads);
  for (const char* file : {segmentation::kSquareModelFile, segmentation::kLandscapeModelFile}) {
    const std::string path = settings.model_directory + "/" + file;
    std::string reason;
    auto segmenter = segmentation::Segmenter::Load(path, threads, &reason);
    if (!segmenter) {
      *error = "cannot use the model " + reason;  // the reason names the file
      return nullptr;
    }
    (file == segmentation::kSquareModelFile ? engine->square_ : engine->landscape_) =
        std::move(segmenter);
  }
  engine->tone_ = ToneStages::Create();
  engine->Configure(width, height);
  return engine;
}

Engine::~Engine() = default;

void Engine::SetBlur(bool enable) {
  if (enable && !NeedsMask()) have_history_ = false;
  blur_ = enable;
}

void Engine::SetFaceBeauty(bool enable, int smoothing, int brightening, int warmth) {
  if (enable && !NeedsMask()) have_history_ = false;
  face_beauty_ = enable;
  beauty_levels_.smoothing = ClampLevel(smoothing);
  beauty_levels_.brightening = ClampLevel(brightening);
  beauty_levels_.warmth = ClampLevel(warmth);
}

void Engine::SetLowLight(bool enable, int level) {
  low_light_ = enable;
  low_light_level_ = std::min(10, std::max(0, level));  // the stage's own range
}

int Engine::SetBackground(const EffectImage* picture) {
  if (!picture) {
    picture_.clear();
    picture_.shrink_to_fit();
    picture_width_ = picture_height_ = 0;
    scaled_width_ = scaled_height_ = 0;
    return 0;
  }
  I420Planes source;
  if (!PlanesOfImage(*picture, &source)) return -1;
  const int chroma_width = (source.width + 1) / 2;
  const int chroma_height = (source.height + 1) / 2;
  picture_.resize(I420Size(source.width, source.height));
  uint8_t* y = picture_.data();
  uint8_t* u = y + static_cast<size_t>(source.width) * source.height;
  uint8_t* v = u + static_cast<size_t>(chroma_width) * chroma_height;
  libyuv::CopyPlane(source.y, source.stride_y, y, source.width, source.width, source.height);
  libyuv::CopyPlane(source.u, source.stride_uv, u, chroma_width, chroma_width, chroma_height);
  libyuv::CopyPlane(source.v, source.stride_uv, v, chroma_width, chroma_width, chroma_height);
  picture_width_ = source.width;
  picture_height_ = source.height;
  scaled_width_ = scaled_height_ = 0;
  return 0;
}

void Engine::Configure(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  chroma_width_ = (width + 1) / 2;
  chroma_height_ = (height + 1) / 2;

  segmenter_ = width * 100 > height * kLandscapeAspectPercent ? landscape_.get() : square_.get();
  model_width_ = segmenter_->input_width();
  model_height_ = segmenter_->input_height();
  const size_t model_pixels = static_cast<size_t>(model_width_) * model_height_;
  model_frame_.assign(I420Size(model_width_, model_height_), 0);
  model_columns_.Build(width, model_width_);
  model_rows_.Build(height, model_height_);
  model_chroma_columns_.Build(chroma_width_, (model_width_ + 1) / 2);
  model_chroma_rows_.Build(chroma_height_, (model_height_ + 1) / 2);
  row_sums_.assign(width + 1, 0);
  smoothed_.assign(model_pixels, 0.0f);
  have_history_ = false;
  guided_scratch_.Resize(model_width_, model_height_);
  coefficient_a_.assign(model_pixels, 0.0f);
  coefficient_b_.assign(model_pixels, 0.0f);
  mask_columns_.Build(model_width_, width);
  mask_rows_.Build(model_height_, height);
  expand_scratch_.Resize(width);
  mask_.assign(static_cast<size_t>(width) * height, 0);
  chroma_mask_.assign(static_cast<size_t>(chroma_width_) * chroma_height_, 0);

  // Blur sigma in frame pixels, then the number of halvings that keeps it above the minimum.
  const float sigma = std::max(1.0f, height * settings_.blur_strength / 2000.0f);
  int levels = 1;
  while (levels < kMaxBlurLevels && sigma / static_cast<float>(2 << levels) >= kMinimumGridSigma) {
    ++levels;
  }
  blur_halvings_ = levels - 1;
  const int group = 1 << blur_halvings_;
  const int grid_width = (chroma_width_ + group - 1) / group;
  const int grid_height = (chroma_height_ + group - 1) / group;
  weight_scratch_.Resize(chroma_width_);
  sums_.Resize(grid_width, grid_height);
  grid_.Resize(grid_width, grid_height);
  GaussianBoxRadii(sigma / static_cast<float>(1 << levels), blur_radii_);
  blur_scratch_.Resize(grid_width, grid_height);
  blurred_.assign(static_cast<size_t>(grid_width) * grid_height * 3, 0);
  blur_columns_.Build(grid_width, width);
  blur_rows_.Build(grid_height, height);
  blur_chroma_columns_.Build(grid_width, chroma_width_);
  blur_chroma_rows_.Build(grid_height, chroma_height_);
  blend_scratch_.assign(static_cast<size_t>(width) * 3, 0);
  scaled_width_ = scaled_height_ = 0;
  tone_->Configure(width, height);
}

int Engine::Run(EffectImage* frame) {
  if (!frame) return -1;
  I420Planes planes;
  if (!PlanesOfImage(*frame, &planes)) return -1;
  if (!blur_ && !face_beauty_ && !low_light_) return 0;
  Configure(planes.width, planes.height);
  if (low_light_ && tone_->LowLight(planes, low_light_level_) != 0) return -1;
  if (!NeedsMask()) return 0;
  if (ComputeMask(planes) != 0) return -1;
  if (face_beauty_ && tone_->FaceBeauty(planes, mask_.data(), width_, beauty_levels_) != 0) {
    return -1;
  }
  if (blur_) {
    if (!picture_.empty()) {
      ReplaceBackground(planes);
    } else {
      BlurBackground(planes);
    }
  }
  return 0;
}

int Engine::ComputeMask(const I420Planes& frame) {
  const size_t model_pixels = static_cast<size_t>(model_width_) * model_height_;
  // The frame at model size as I420, then as the model's RGB.
  const int model_chroma_width = (model_width_ + 1) / 2;
  uint8_t* model_y = model_frame_.data();
  uint8_t* model_u = model_y + model_pixels;
  uint8_t* model_v = model_u + static_cast<size_t>(model_chroma_width) * ((model_height_ + 1) / 2);
  ResizePlaneArea(frame.y, frame.stride_y, frame.width, frame.height, model_y, model_width_,
                  model_columns_, model_rows_, row_sums_.data());
  ResizePlaneArea(frame.u, frame.stride_uv, chroma_width_, chroma_height_, model_u,
                  model_chroma_width, model_chroma_columns_, model_chroma_rows_, row_sums_.data());
  ResizePlaneArea(frame.v, frame.stride_uv, chroma_width_, chroma_height_, model_v,
                  model_chroma_width, model_chroma_columns_, model_chroma_rows_, row_sums_.data());
  I420ToModelInput(model_y, model_width_, model_u, model_chroma_width, model_v, model_chroma_width,
                   segmenter_->input(), model_width_, model_height_);
  if (segmenter_->Run() != 0) {
    if (!reported_failure_) {
      reported_failure_ = true;
      Log(kLogError, "segmentation failed on a %dx%d frame", frame.width, frame.height);
    }
    return -1;
  }
  const float* probability = segmenter_->output();
  if (!have_history_) {
    std::copy(probability, probability + smoothed_.size(), smoothed_.begin());
    have_history_ = true;
  } else {
    SmoothMaskTemporal(probability, model_width_, smoothed_.data(), model_width_, model_width_,
                       model_height_, kTemporalRatio);
  }
  if (GuidedMaskCoefficients(model_y, model_width_, smoothed_.data(), model_width_,
                             coefficient_a_.data(), model_width_, coefficient_b_.data(),
                             model_width_, model_width_, model_height_, guided_,
                             &guided_scratch_) != 0) {
    return -1;
  }
  return ExpandMaskCoefficients(frame.y, frame.stride_y, coefficient_a_.data(),
                                coefficient_b_.data(), model_width_, mask_columns_, mask_rows_,
                                mask_.data(), width_, width_, height_, &expand_scratch_);
}

void Engine::BlurBackground(const I420Planes& frame) {
  WeightBackgroundGridI420(frame.y, frame.stride_y, frame.u, frame.stride_uv, frame.v,
                           frame.stride_uv, mask_.data(), width_, frame.width, frame.height,
                           blur_halvings_, sums_.sums(), &weight_scratch_);
  const int grid_width = grid_.width();
  const int grid_height = grid_.height();
  WeightedSumsToPlanes(sums_.sums(), grid_width, grid_height, grid_.planes());
  WeightedGrid& grid = grid_;
  BoxBlurWeightedPlanes(grid.planes(), grid_width, grid_height, blur_radii_, &blur_scratch_);
  const size_t plane = static_cast<size_t>(grid_width) * grid_height;
  uint8_t* y = blurred_.data();
  NormalizeWeightedPlanes(grid.planes(), grid_width, grid_height, y, grid_width, y + plane,
                          grid_width, y + 2 * plane, grid_width);
  DownsampleMask2x2(mask_.data(), width_, width_, height_, chroma_mask_.data(), chroma_width_);
  BlendUpsampledPlane(y, grid_width, blur_columns_, blur_rows_, mask_.data(), width_, frame.y,
                      frame.stride_y, width_, height_, &blend_scratch_);
  BlendUpsampledPlane(y + plane, grid_width, blur_chroma_columns_, blur_chroma_rows_,
                      chroma_mask_.data(), chroma_width_, frame.u, frame.stride_uv, chroma_width_,
                      chroma_height_, &blend_scratch_);
  BlendUpsampledPlane(y + 2 * plane, grid_width, blur_chroma_columns_, blur_chroma_rows_,
                      chroma_mask_.data(), chroma_width_, frame.v, frame.stride_uv, chroma_width_,
                      chroma_height_, &blend_scratch_);
}

void Engine::ReplaceBackground(const I420Planes& frame) {
  const uint8_t* y = picture_.data();
  int stride = picture_width_;
  if (picture_width_ != width_ || picture_height_ != height_) {
    if (scaled_width_ != width_ || scaled_height_ != height_) {
      // Once per picture and frame size.
      const int picture_chroma_width = (picture_width_ + 1) / 2;
      const uint8_t* u = y + static_cast<size_t>(picture_width_) * picture_height_;
      const uint8_t* v =
          u + static_cast<size_t>(picture_chroma_width) * ((picture_height_ + 1) / 2);
      scaled_picture_.resize(I420Size(width_, height_));
      uint8_t* dst_y = scaled_picture_.data();
      uint8_t* dst_u = dst_y + static_cast<size_t>(width_) * height_;
      uint8_t* dst_v = dst_u + static_cast<size_t>(chroma_width_) * chroma_height_;
      libyuv::I420Scale(y, picture_width_, u, picture_chroma_width, v, picture_chroma_width,
                        picture_width_, picture_height_, dst_y, width_, dst_u, chroma_width_, dst_v,
                        chroma_width_, width_, height_, libyuv::kFilterBox);
      scaled_width_ = width_;
      scaled_height_ = height_;
    }
    y = scaled_picture_.data();
    stride = width_;
  }
  const uint8_t* u = y + static_cast<size_t>(width_) * height_;
  const uint8_t* v = u + static_cast<size_t>(chroma_width_) * chroma_height_;
  DownsampleMask2x2(mask_.data(), width_, width_, height_, chroma_mask_.data(), chroma_width_);
  BlendPlaneByMask(y, stride, mask_.data(), width_, frame.y, frame.stride_y, width_, height_);
  BlendPlaneByMask(u, chroma_width_, chroma_mask_.data(), chroma_width_, frame.u, frame.stride_uv,
                   chroma_width_, chroma_height_);
  BlendPlaneByMask(v, chroma_width_, chroma_mask_.data(), chroma_width_, frame.v, frame.stride_uv,
                   chroma_width_, chroma_height_);
}

}  // namespace effects
