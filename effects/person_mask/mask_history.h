// The person probabilities smoothed over time where the picture is still, the history following
// the picture's own translation (a pan) so that a panning camera's mask does not trail.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/person_crop.h"

namespace effects {

class MaskHistory {
 public:
  // For a model of width x height cells, with no history. Throws std::bad_alloc without
  // memory for the buffers.
  void Configure(int width, int height);
  // The next frame is taken as the model gives it, without the history.
  void Forget() { started_ = false; }
  // Whether there is a history to smooth against.
  bool started() const { return started_; }
  // The region of the frame the history covers.
  const CropRegion& region() const { return region_; }

  // Starts a frame whose model-size picture `model` shows `region`: a pan moves the history
  // with the picture. 0, or -1 on bad arguments.
  int Follow(const I420Planes& model, const CropRegion& region);
  // Whether the frame begun by Follow starts the history afresh (no history, another region)
  // or moved it.
  bool restarted() const { return fresh_ || moved_; }
  // Whether Follow moved the history by a pan.
  bool moved() const { return moved_; }
  // Whether, after a pan Follow moved the history by, every cell of `model` (the same) but a few
  // shows what the moved luma shows: the picture moved by translation alone, with nothing
  // moving in it on its own (a person walking in, a waved hand) nor a zoom.
  bool PanOnly(const I420Planes& model);
  // Whether Follow found the picture still and every cell of `model` (the same) but a few shows
  // what the last frame's luma showed there: nothing in it started to move.
  bool StillOnly(const I420Planes& model) const;
  // Whether Follow measured the picture's translation since the last frame (not for a fresh
  // history), and the translation, in cells, followed or not.
  bool measured() const { return measured_; }
  float shift_x() const { return shiftX_; }
  float shift_y() const { return shiftY_; }
  // Smooths the model's answer for the frame begun by Follow (`model` the same) into the
  // history, in smoothed(). 0, or -1 on bad arguments.
  int Apply(const I420Planes& model, const float* probability);
  // Takes the frame begun by Follow (`model` the same) without a new answer: the history
  // moved by the pan stands for it.
  void Hold(const I420Planes& model);
  // width x height smoothed probabilities over region().
  const float* smoothed() const { return smoothed_.data(); }

 private:
  // Whether the translations of the halves of the picture agree with each other, as on a pan
  // and not on a zoom.
  bool HalvesAgree(const I420Planes& model) const;
  // The frame's luma kept to measure the next frame's motion against.
  void KeepLuma(const I420Planes& model);

  int width_ = 0;
  int height_ = 0;
  bool started_ = false;
  CropRegion region_;
  std::vector<float> smoothed_;
  std::vector<float> movedSmoothed_;   // smoothed_ moved by a pan, then swapped with it
  std::vector<uint8_t> previousLuma_;  // the model-size luma of the last frame smoothed
  std::vector<uint8_t> movedLuma_;     // the same moved by the pan since
  std::vector<uint8_t> marks_;         // the cells the pan does not explain
  // The frame begun by Follow.
  CropRegion nextRegion_;
  bool fresh_ = true;
  bool moved_ = false;
  bool measured_ = false;
  float shiftX_ = 0.0f;
  float shiftY_ = 0.0f;
};

}  // namespace effects
