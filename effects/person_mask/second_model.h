// The other selfie model's answer for the region the first one looks at, brought onto the first
// one's cells and fused with its answer. The two models were trained apart and err in
// different places, so where they disagree their mean errs less than either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/person_crop.h"
#include "effects/person_mask/model_input.h"
#include "effects/planes/resample.h"

namespace effects {

namespace segmentation {
class Segmenter;
}  // namespace segmentation

// When the second model runs beside the one the frame's aspect calls for.
enum class SecondModel {
  kOff,               // never: the first model's answer alone
  kEveryRun,          // each time the first model runs, the two answers averaged
  kOnCrop,            // only while the first one looks at a crop around the person
  kAroundPerson,      // on a crop of its own aspect around the person, fused inside that crop
  kAroundPersonHeld,  // the same on a landscape frame one frame in kHeldFrames of a still
                      // picture, kept between where the cells hold still
  kAlternate,         // in place of the first on every other view of a still picture
  kOneViewInFour,     // in place of the first on the last of the four views of a still picture
  kWhereUnsure,       // only when the first one is unsure over enough of the person, fused there
};

// The mean of `first` and `second` (`cells` each) into `fused`; with `unsureOnly` only in the
// cells where `first` is unsure, `first` as it is elsewhere and wherever `second` is negative
// (a cell its model did not look at).
void FuseAnswers(const float* first, const float* second, size_t cells, bool unsureOnly,
                 float* fused);

class SecondOpinion {
 public:
  // A cell counts as unsure when the first model's probability lies within this distance of
  // one half.
  static constexpr float kUnsureDistance = 0.4f;
  // The second model runs where unsure cells make up this share of the person's bounds.
  static constexpr float kUnsureShare = 0.15f;
  // The kept answer around the person is taken again after this many frames.
  static constexpr int kHeldFrames = 24;

  // For width x height frames, a first model of cellsWidth x cellsHeight cells and a second of
  // modelWidth x modelHeight. Throws std::bad_alloc without memory for the buffers.
  void Configure(int width, int height, int cellsWidth, int cellsHeight, int modelWidth,
                 int modelHeight);
  // Runs `segmenter` (of the configured model size) on `region` of `frame`, its answer onto the
  // first model's cells over the same region, into answer(). 0, or -1 when the model failed or
  // on bad arguments.
  int Apply(const I420Planes& frame, const CropRegion& region, segmentation::Segmenter& segmenter);
  // The same on a crop at the second model's own aspect around the person `first` shows
  // (cells over `region`), so that it sees the person unstretched; cells of answer() outside
  // that crop are negative. 1 without a person (answer() untouched), 0, or -1 as Apply.
  int ApplyAroundPerson(const I420Planes& frame, const CropRegion& region, const float* first,
                        segmentation::Segmenter& segmenter);
  // The answer around the person, taken one frame in kHeldFrames and kept in between, fused
  // with `first` (the first model's answer for `model`, `region` of `frame`) into fused() in
  // the cells whose luma and chroma held still since it was taken. `fresh` (a first frame,
  // another region) takes it anew; `panned` drops it and takes none, since it would be stale at
  // once. 1 when nothing was fused, 0, or -1 when the model failed; *ran says whether it ran.
  int ApplyHeld(const I420Planes& frame, const CropRegion& region, const I420Planes& model,
                const float* first, bool fresh, bool panned, segmentation::Segmenter& segmenter,
                bool* ran);
  // The last answer, cellsWidth x cellsHeight probabilities.
  const float* answer() const { return answer_.data(); }
  // FuseAnswers of `first` (cells like answer()'s) and answer(), into fused().
  void Fuse(const float* first, bool unsureOnly) {
    FuseAnswers(first, answer_.data(), fused_.size(), unsureOnly, fused_.data());
  }
  const float* fused() const { return fused_.data(); }

  // The share of the person's bounds in `probability` (width x height cells) that is unsure;
  // 0 when there is no person.
  static float UnsureShare(const float* probability, int width, int height);

 private:
  int cellsWidth_ = 0;
  int cellsHeight_ = 0;
  ModelInput input_;
  ResampleTable columns_;  // the second model's cells onto the first one's
  ResampleTable rows_;
  // The second model's answer on the first one's cells, `from` the region it looked at.
  int RunOn(const I420Planes& frame, const CropRegion& from, segmentation::Segmenter& segmenter,
            float* cells);

  int frameWidth_ = 0;
  int frameHeight_ = 0;
  std::vector<float> answer_;
  std::vector<float> around_;  // the answer over the crop around the person
  std::vector<float> fused_;
  // The kept answer: the model-size picture when it was taken (luma; each chroma row's U then
  // V), its region, its age.
  std::vector<uint8_t> heldLuma_;
  std::vector<uint8_t> heldChroma_;
  CropRegion heldRegion_;
  bool held_ = false;
  int heldAge_ = 0;
};

}  // namespace effects
