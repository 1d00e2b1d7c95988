// The model's answer for a still picture, from several views of it: as it is, moved right by
// whole cells, mirrored and moved down, mirrored and moved both ways, each answer taken back
// onto the cells and the views that held still since averaged. The model's strided layers do
// not move with the picture, so the views err differently and their mean errs less.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"

namespace effects {

namespace segmentation {
class Segmenter;
}  // namespace segmentation

class ViewFusion {
 public:
  // Four, so that the picture has to hold for only a few frames to gain.
  static constexpr int kViews = 4;

  // For a model of width x height cells, with no views yet. Throws std::bad_alloc without
  // memory for the buffers.
  void Configure(int width, int height);
  // Runs `segmenter` on `model` (the model-size picture) through the next view and fuses its
  // answer with the views that held still since, into answer(). `restart` (a first frame,
  // another region, a pan) drops the views taken before. 0, or -1 when the model failed.
  int Apply(const I420Planes& model, bool restart, segmentation::Segmenter& segmenter);
  // The model's answer for `model` as it is, into answer(), taking no part in the views: a look
  // at other cells than theirs. 0, or -1 when the model failed.
  int Look(const I420Planes& model, segmentation::Segmenter& segmenter);
  // Whether every view has been taken since the views last started afresh.
  bool settled() const { return viewsTaken_ >= kViews; }
  // The last answer, width x height probabilities.
  const float* answer() const { return answer_; }

 private:
  // The model's answer for `view` of `model`, in the segmenter's output, as the model sees it.
  int RunView(const I420Planes& model, int view, segmentation::Segmenter& segmenter);

  int width_ = 0;
  int height_ = 0;
  I420Block mirrored_;          // the model-size picture mirrored left to right
  std::vector<float> views_;    // kViews planes of probabilities
  std::vector<uint8_t> lumas_;  // the model-size luma each view was taken on
  std::vector<float> weight_;
  std::vector<float> fused_;
  bool valid_[kViews] = {};
  int nextView_ = 0;
  int viewsTaken_ = 0;  // since the views started afresh
  const float* answer_ = nullptr;
};

}  // namespace effects
