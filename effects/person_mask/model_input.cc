#include "effects/person_mask/model_input.h"

namespace effects {

void ModelInput::Configure(int width, int height, int model_width, int model_height) {
  pixels_.assign(I420Size(model_width, model_height), 0);
  planes_ = PlanesOfBlock(pixels_.data(), model_width, model_height);
  row_sums_.assign(width + 1, 0);
  BuildTables(CropRegion{0, 0, width, height});
}

void ModelInput::BuildTables(const CropRegion& region) {
  columns_.Build(region.width, planes_.width);
  rows_.Build(region.height, planes_.height);
  chroma_columns_.Build(ChromaWidth(region.width), ChromaWidth(planes_.width));
  chroma_rows_.Build(ChromaHeight(region.height), ChromaHeight(planes_.height));
  region_ = region;
}

int ModelInput::Apply(const I420Planes& frame, const CropRegion& region) {
  if (region != region_) BuildTables(region);
  const I420Planes source = PlanesInside(frame, region);
  const int source_chroma_width = ChromaWidth(source.width);
  const int source_chroma_height = ChromaHeight(source.height);
  if (ResizePlaneArea(source.y, source.stride_y, source.width, source.height, planes_.y,
                      planes_.stride_y, columns_, rows_, row_sums_.data()) != 0 ||
      ResizePlaneArea(source.u, source.stride_uv, source_chroma_width, source_chroma_height,
                      planes_.u, planes_.stride_uv, chroma_columns_, chroma_rows_,
                      row_sums_.data()) != 0 ||
      ResizePlaneArea(source.v, source.stride_uv, source_chroma_width, source_chroma_height,
                      planes_.v, planes_.stride_uv, chroma_columns_, chroma_rows_,
                      row_sums_.data()) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace effects
