/*
 * Resizes a region of an I420 frame into a picture the object owns, plane by plane. The luma and
 * chroma steps each check the region against the one the tables were built for, so neither relies
 * on the other having run. They share one row accumulator, so calls on one object must not
 * overlap. Configure comes first, to size the picture and the accumulator.
 */
#include "effects/person_mask/model_input.h"

namespace effects {

void ModelInput::Configure(int width, int height, int modelWidth, int modelHeight) {
  picture_.Resize(modelWidth, modelHeight);
  modelWidth_ = modelWidth;
  modelHeight_ = modelHeight;
  // Sized from the full frame width, so narrower regions and the chroma planes can share it.
  rowSums_.assign(width + 1, 0);
  BuildTables(CropRegion{0, 0, width, height});
}

void ModelInput::BuildTables(const CropRegion& region) {
  columns_.Build(region.width, modelWidth_);
  rows_.Build(region.height, modelHeight_);
  chromaColumns_.Build(ChromaWidth(region.width), ChromaWidth(modelWidth_));
  chromaRows_.Build(ChromaHeight(region.height), ChromaHeight(modelHeight_));
  region_ = region;
}

int ModelInput::Apply(const I420Planes& frame, const CropRegion& region) {
  // A luma failure short-circuits, leaving the chroma planes as they were.
  return ApplyLuma(frame, region) == 0 && ApplyChroma(frame, region) == 0 ? 0 : -1;
}

int ModelInput::ApplyLuma(const I420Planes& frame, const CropRegion& region) {
  if (region != region_) BuildTables(region);
  const I420Planes source = PlanesInside(frame, region);
  const I420Planes model = picture_.planes();
  return ResizePlaneArea(source.y, source.strideY, source.width, source.height, model.y,
                         model.strideY, columns_, rows_, rowSums_.data());
}

int ModelInput::ApplyChroma(const I420Planes& frame, const CropRegion& region) {
  if (region != region_) BuildTables(region);
  const I420Planes source = PlanesInside(frame, region);
  const I420Planes model = picture_.planes();
  const int sourceChromaWidth = ChromaWidth(source.width);
  const int sourceChromaHeight = ChromaHeight(source.height);
  // U and V have the same dimensions and so share one pair of tables; if U fails, V is not
  // attempted.
  if (ResizePlaneArea(source.u, source.strideUv, sourceChromaWidth, sourceChromaHeight, model.u,
                      model.strideUv, chromaColumns_, chromaRows_, rowSums_.data()) != 0 ||
      ResizePlaneArea(source.v, source.strideUv, sourceChromaWidth, sourceChromaHeight, model.v,
                      model.strideUv, chromaColumns_, chromaRows_, rowSums_.data()) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace effects
