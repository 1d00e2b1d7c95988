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
  // How many of the kViews views of a still picture are another model's, given by ApplyAnswer:
  // 0 none, 1 the last, 2 every other one. The first view after a restart stays this one's, so
  // that a pan sees one model throughout.
  void SetOtherViews(int count) { otherViews_ = count; }
  // Whether the next view, after `restart` or not, is the other model's.
  bool NextViewIsOther(bool restart) const {
    if (restart || otherViews_ <= 0) return false;
    return otherViews_ == 1 ? nextView_ == kViews - 1 : (nextView_ & 1) != 0;
  }
  // The other model's answer for `model` as it is (width x height, on its cells) as the next
  // view, fused as Apply fuses. 0, or -1 on bad arguments.
  int ApplyAnswer(const I420Planes& model, bool restart, const float* answer);
  // The last answer, width x height probabilities.
  const float* answer() const { return answer_; }

 private:
  // Starts the views afresh on `restart`.
  void Restart(bool restart);
  // Fuses view `view`, whose answer is in its plane, with the views that held still since.
  int FuseView(const I420Planes& model, int view, bool restart);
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
  int otherViews_ = 0;
  const float* answer_ = nullptr;
};

}  // namespace effects
