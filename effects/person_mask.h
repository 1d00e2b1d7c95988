// The person-mask stage: the frame (or a held crop around the person) at the model's size, seen
// by the model moved by whole cells and mirrored in turn while the picture holds still and the
// views averaged, the probabilities smoothed over time where the picture is still (the history
// following a pan), small unsure regions apart from the person faded, a guided filter against
// the luma and its expansion to a full-resolution 8-bit mask.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/i420.h"
#include "effects/person_crop.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/person_regions.h"
#include "effects/planes/resample.h"

namespace effects {

namespace segmentation {
class Segmenter;
}  // namespace segmentation

class PersonMask {
 public:
  // Loads both selfie models from `model_directory`; null with a reason in *error. With
  // `person_crop` the model may look at a crop around the person instead of the whole frame.
  static std::unique_ptr<PersonMask> Create(const std::string& model_directory, int threads,
                                            bool person_crop, std::string* error);
  ~PersonMask();

  // Sized for a frame, with the model its aspect calls for; forgets the history. Throws
  // std::bad_alloc when there is no memory for the buffers: Release then gives back those taken.
  void Configure(int width, int height);
  // Frees the buffers for the frame size, keeping the models; Configure must come before the
  // next Compute.
  void Release();
  // The next mask is taken as the model gives it, without the previous one.
  void ForgetHistory() { have_history_ = false; }
  // The mask of a frame of the configured size. 0, or -1 when inference failed.
  int Compute(const I420Planes& frame);

  // The last mask (0 background, 255 person), width x height, stride width.
  const uint8_t* mask() const { return mask_.data(); }
  // The same at chroma resolution, worked out on the first call after Compute.
  const uint8_t* ChromaMask();

 private:
  PersonMask() = default;
  PersonMask& operator=(PersonMask&&);  // defined where Segmenter is complete

  std::unique_ptr<segmentation::Segmenter> square_;
  std::unique_ptr<segmentation::Segmenter> landscape_;
  segmentation::Segmenter* segmenter_ = nullptr;  // the one for the current aspect

  int width_ = 0;
  int height_ = 0;
  int chroma_width_ = 0;
  int chroma_height_ = 0;
  int model_width_ = 0;
  int model_height_ = 0;
  bool person_crop_ = true;
  std::vector<uint8_t> model_frame_;     // the frame at model size, Y, U and V all full size
  std::vector<uint8_t> mirrored_frame_;  // the same mirrored left to right, for a mirrored view
  AreaTable model_columns_;
  AreaTable model_rows_;
  AreaTable model_chroma_columns_;
  AreaTable model_chroma_rows_;
  std::vector<uint32_t> row_sums_;
  std::vector<float> smoothed_;         // temporally smoothed probabilities at model size
  std::vector<float> remapped_;         // fading state carried over to a new region
  std::vector<uint8_t> previous_luma_;  // the model-size luma of the last frame not a look
  // Views of a still picture: as it is, moved right by whole cells, mirrored and moved down,
  // mirrored and moved both ways; each answer taken back onto the cells. Four, so that the
  // picture has to hold for only a few frames to gain.
  static constexpr int kViews = 4;
  std::vector<float> views_;        // kViews planes of probabilities
  std::vector<uint8_t> view_luma_;  // the model-size luma each view was taken on
  std::vector<float> view_weight_;
  std::vector<float> fused_;
  bool view_valid_[kViews] = {};
  int next_view_ = 0;
  std::vector<uint8_t> shifted_luma_;  // the same moved by the picture's motion since
  std::vector<float> cleaned_;         // the smoothed probabilities with detached specks faded
  std::vector<float> fade_;            // each cell's fading factor of the last frame
  RegionScratch region_scratch_;
  PersonCrop crop_;
  CropRegion model_region_;         // the region the model tables are built for
  CropRegion history_region_;       // the region `smoothed_` covers
  std::vector<uint8_t> held_mask_;  // the held crop's mask, kept over a whole-frame look
  bool have_history_ = false;
  bool reported_failure_ = false;  // a failed inference is logged once
  GuidedFilterSettings guided_;
  GuidedFilterScratch guided_scratch_;
  std::vector<float> coefficient_a_;
  std::vector<float> coefficient_b_;
  ResampleTable mask_columns_;
  ResampleTable mask_rows_;
  ExpandScratch expand_scratch_;
  std::vector<uint8_t> mask_;
  std::vector<uint8_t> chroma_mask_;
  bool chroma_mask_current_ = false;
};

}  // namespace effects
