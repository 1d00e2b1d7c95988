#include "effects/person_mask/model_input.h"

namespace effects {

void ModelInput::Configure(int width, int height, int model_width, int model_height) {
  picture_.Resize(model_width, model_height);
  model_width_ = model_width;
  model_height_ = model_height;
  row_sums_.assign(width + 1, 0);
  BuildTables(CropRegion{0, 0, width, height});
}

void ModelInput::BuildTables(const CropRegion& region) {
  columns_.Build(region.width, model_width_);
  rows_.Build(region.height, model_height_);
  chroma_columns_.Build(ChromaWidth(region.width), ChromaWidth(model_width_));
  chroma_rows_.Build(ChromaHeight(region.height), ChromaHeight(model_height_));
  region_ = region;
}

int ModelInput::Apply(const I420Planes& frame, const CropRegion& region) {
  if (region != region_) BuildTables(region);
  const I420Planes source = PlanesInside(frame, region);
  const I420Planes model = picture_.planes();
  const int source_chroma_width = ChromaWidth(source.width);
  const int source_chroma_height = ChromaHeight(source.height);
  if (ResizePlaneArea(source.y, source.stride_y, source.width, source.height, model.y,
                      model.stride_y, columns_, rows_, row_sums_.data()) != 0 ||
      ResizePlaneArea(source.u, source.stride_uv, source_chroma_width, source_chroma_height,
                      model.u, model.stride_uv, chroma_columns_, chroma_rows_,
                      row_sums_.data()) != 0 ||
      ResizePlaneArea(source.v, source.stride_uv, source_chroma_width, source_chroma_height,
                      model.v, model.stride_uv, chroma_columns_, chroma_rows_,
                      row_sums_.data()) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace effects
