// The part of the frame the person model looks at, brought to the model's size as I420 by area
// averages.
#pragma once

#include <cstdint>
#include <vector>

#include "effects/i420.h"
#include "effects/person_crop.h"
#include "effects/planes/resample.h"

namespace effects {

class ModelInput {
 public:
  // For width x height frames and a model of modelWidth x modelHeight cells, the tables
  // built for the whole frame. Throws std::bad_alloc without memory for the buffers.
  void Configure(int width, int height, int modelWidth, int modelHeight);
  // `region` of the frame at the model's size, into planes(); the tables follow the region.
  // 0, or -1 on bad arguments.
  int Apply(const I420Planes& frame, const CropRegion& region);
  // The same in two parts: the luma alone, which the motion and the mask's edges need on every
  // frame, then the chroma of the same frame and region, which only the model needs.
  int ApplyLuma(const I420Planes& frame, const CropRegion& region);
  int ApplyChroma(const I420Planes& frame, const CropRegion& region);
  // The last Apply's picture, modelWidth x modelHeight in one block.
  I420Planes planes() { return picture_.planes(); }

 private:
  void BuildTables(const CropRegion& region);

  I420Block picture_;
  int modelWidth_ = 0;
  int modelHeight_ = 0;
  CropRegion region_;  // the one the tables are built for
  AreaTable columns_;
  AreaTable rows_;
  AreaTable chromaColumns_;
  AreaTable chromaRows_;
  std::vector<uint32_t> rowSums_;
};

}  // namespace effects
