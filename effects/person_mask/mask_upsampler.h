// The frame-size person mask from probabilities at the model's size: a guided filter against
// the model-size luma, its coefficients expanded against the frame's own luma, background
// outside the region the model looked at; and the same mask at chroma resolution.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/person_crop.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/resample.h"

namespace effects {

class MaskUpsampler {
 public:
  // For width x height frames and a model of modelWidth x modelHeight cells, the tables
  // built for the whole frame. Throws std::bad_alloc without memory for the buffers.
  void Configure(int width, int height, int modelWidth, int modelHeight);
  // The mask of `frame` inside `region` from `probability` (model cells over the region) and
  // `model`, the region at the model's size; background outside the region. With `keep`, that
  // part of the last mask stays as it was. 0, or -1 on bad arguments.
  int Apply(const I420Planes& frame, const CropRegion& region, const I420Planes& model,
            const float* probability, const CropRegion* keep);

  // The last mask (0 background, 255 person), width x height, stride width.
  const uint8_t* mask() const { return mask_.data(); }
  // The same at chroma resolution, worked out on the first call after Apply.
  const uint8_t* ChromaMask();
  // The kinds of the last mask's chunks (rows of MaskChunksOf(width)) where known, and of the
  // chroma mask's; null when the last Apply told none.
  const uint8_t* mask_chunks() const { return chunksCurrent_ ? maskChunks_.data() : nullptr; }
  const uint8_t* chroma_chunks() const { return chunksCurrent_ ? chromaChunks_.data() : nullptr; }

 private:
  void BuildTables(const CropRegion& region);

  int width_ = 0;
  int height_ = 0;
  int modelWidth_ = 0;
  int modelHeight_ = 0;
  GuidedFilterSettings guided_;
  GuidedFilterScratch guidedScratch_;
  std::vector<float> coefficientA_;
  std::vector<float> coefficientB_;
  CropRegion region_;  // the one the tables are built for
  ResampleTable columns_;
  ResampleTable rows_;
  ExpandScratch expandScratch_;
  std::vector<uint8_t> mask_;
  std::vector<uint8_t> keptMask_;  // the part of the mask Apply keeps, while it writes the rest
  std::vector<uint8_t> chromaMask_;
  bool chromaMaskCurrent_ = false;
  std::vector<uint8_t> maskChunks_;
  std::vector<uint8_t> chromaChunks_;
  bool chunksCurrent_ = false;
};

}  // namespace effects
