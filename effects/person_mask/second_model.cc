/*
 * Runs a second segmentation model and blends its probabilities with the first model's on the
 * first model's cells. RunOn is the shared path: it scales a region, runs the network and
 * resamples the output. Apply gives it the region as it stands, while ApplyAroundPerson chooses a
 * crop and maps the result back, marking uncovered cells with -1. ApplyHeld reuses such an answer
 * over several frames, fading it where the picture has changed. Negative cells must never be
 * averaged in, and both fusing paths check for them.
 */
#include "effects/person_mask/second_model.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "effects/person_mask/still_cells.h"
#include "effects/planes/mask_planes.h"
#include "effects/segmentation/segmenter.h"

namespace effects {

// With 0.6 and 0.9 the result is 0.75. With unsureOnly, a first value of 0.95 lies 0.45 from one
// half, beyond kUnsureDistance, and stays 0.95.
void FuseAnswers(const float* first, const float* second, size_t cells, bool unsureOnly,
                 float* fused) {
  for (size_t i = 0; i < cells; ++i) {
    const bool fuse = second[i] >= 0.0f &&
                      (!unsureOnly || std::fabs(first[i] - 0.5f) < SecondOpinion::kUnsureDistance);
    fused[i] = fuse ? 0.5f * (first[i] + second[i]) : first[i];
  }
}

void SecondOpinion::Configure(int width, int height, int cellsWidth, int cellsHeight,
                              int modelWidth, int modelHeight) {
  frameWidth_ = width;
  frameHeight_ = height;
  cellsWidth_ = cellsWidth;
  cellsHeight_ = cellsHeight;
  input_.Configure(width, height, modelWidth, modelHeight);
  columns_.Build(modelWidth, cellsWidth);
  rows_.Build(modelHeight, cellsHeight);
  const size_t cells = static_cast<size_t>(cellsWidth) * cellsHeight;
  answer_.assign(cells, 0.0f);
  around_.assign(cells, 0.0f);
  fused_.assign(cells, 0.0f);
  heldLuma_.assign(cells, 0);
  // The factor 2 makes room for a U row and a V row side by side.
  heldChroma_.assign(2 * static_cast<size_t>(ChromaWidth(cellsWidth)) * ChromaHeight(cellsHeight),
                     0);
  held_ = false;
}

// Works in three steps: decide whether the kept answer still applies, take a new one if not, then
// blend by how little each cell has changed.
int SecondOpinion::ApplyHeld(const I420Planes& frame, const CropRegion& region,
                             const I420Planes& model, const float* first, bool fresh, bool panned,
                             segmentation::Segmenter& segmenter, bool* ran) {
  *ran = false;
  // The picture is compared with the kept one cell by cell, so it must have exactly the first
  // model's grid.
  if (model.width != cellsWidth_ || model.height != cellsHeight_) return -1;
  if (fresh || panned || region != heldRegion_) held_ = false;
  if (panned) return 1;
  // The age advances only while an answer is held. Taken at frame 0, it serves frames 1 to 23, and
  // the 24th increment triggers a new run.
  if (!held_ || ++heldAge_ >= kHeldFrames) {
    const int result = ApplyAroundPerson(frame, region, first, segmenter);
    // No person (1) and a failure (-1) both drop the kept answer, so the next call that is not
    // panned tries again.
    if (result != 0) {
      held_ = false;
      return result;
    }
    *ran = true;
    // Rows are copied one at a time to drop the source stride; the kept luma is packed at
    // cellsWidth_.
    for (int y = 0; y < cellsHeight_; ++y) {
      std::copy(model.y + static_cast<ptrdiff_t>(y) * model.strideY,
                model.y + static_cast<ptrdiff_t>(y) * model.strideY + cellsWidth_,
                heldLuma_.data() + static_cast<ptrdiff_t>(y) * cellsWidth_);
    }
    const int chromaWidth = ChromaWidth(cellsWidth_);
    const int chromaHeight = ChromaHeight(cellsHeight_);
    for (int y = 0; y < chromaHeight; ++y) {
      uint8_t* kept = heldChroma_.data() + static_cast<ptrdiff_t>(y) * 2 * chromaWidth;
      std::copy(model.u + static_cast<ptrdiff_t>(y) * model.strideUv,
                model.u + static_cast<ptrdiff_t>(y) * model.strideUv + chromaWidth, kept);
      std::copy(model.v + static_cast<ptrdiff_t>(y) * model.strideUv,
                model.v + static_cast<ptrdiff_t>(y) * model.strideUv + chromaWidth,
                kept + chromaWidth);
    }
    heldRegion_ = region;
    held_ = true;
    heldAge_ = 0;
  }
  // Full weight up to kStillLevels of change of luma or chroma since, none from
  // kMovingLevels: the answer is kept for many frames, and a person leaving cells of about
  // their own luma would leave their shape in it.
  const int chromaWidth = ChromaWidth(cellsWidth_);
  for (int y = 0; y < cellsHeight_; ++y) {
    const uint8_t* now = model.y + static_cast<ptrdiff_t>(y) * model.strideY;
    // One chroma sample covers two by two cells, hence the halved row and column.
    const uint8_t* u = model.u + static_cast<ptrdiff_t>(y / 2) * model.strideUv;
    const uint8_t* v = model.v + static_cast<ptrdiff_t>(y / 2) * model.strideUv;
    const uint8_t* keptU = heldChroma_.data() + static_cast<ptrdiff_t>(y / 2) * 2 * chromaWidth;
    const uint8_t* keptV = keptU + chromaWidth;
    const size_t row = static_cast<size_t>(y) * cellsWidth_;
    for (int x = 0; x < cellsWidth_; ++x) {
      const size_t i = row + x;
      const int c = x / 2;
      // The largest of the three differences counts, so a change of colour at equal brightness
      // still lowers the weight.
      const float change = static_cast<float>(std::max(
          {std::abs(now[x] - heldLuma_[i]), std::abs(u[c] - keptU[c]), std::abs(v[c] - keptV[c])}));
      float weight =
          std::clamp((kMovingLevels - change) / (kMovingLevels - kStillLevels), 0.0f, 1.0f);
      // A negative answer marks a cell outside the crop and would otherwise drag the probability
      // down.
      if (answer_[i] < 0.0f) weight = 0.0f;
      // Full weight gives the plain mean. With first 0.4 and answer 0.8, weight 1 gives 0.6,
      // weight 0.5 gives 0.5 and weight 0 leaves 0.4.
      fused_[i] = first[i] + 0.5f * weight * (answer_[i] - first[i]);
    }
  }
  return 0;
}

int SecondOpinion::Apply(const I420Planes& frame, const CropRegion& region,
                         segmentation::Segmenter& segmenter) {
  return RunOn(frame, region, segmenter, answer_.data());
}

int SecondOpinion::ApplyAroundPerson(const I420Planes& frame, const CropRegion& region,
                                     const float* first, segmentation::Segmenter& segmenter) {
  CellBounds cells;
  constexpr int kMinCells = 2;
  if (PersonCellBounds(first, cellsWidth_, cellsWidth_, cellsHeight_, 0.5f, kMinCells, &cells) !=
          0 ||
      cells.count == 0) {
    return 1;
  }
  // Converts cell bounds to frame pixels. For a region 320 wide at left 100 over 256 cells, the
  // scale is 1.25 and cell 64 lands at pixel 180.
  const float scaleX = static_cast<float>(region.width) / cellsWidth_;
  const float scaleY = static_cast<float>(region.height) / cellsHeight_;
  const float left = region.left + cells.left * scaleX;
  const float top = region.top + cells.top * scaleY;
  const float right = region.left + cells.right * scaleX;
  const float bottom = region.top + cells.bottom * scaleY;
  // A tenth of the person's size around it, at the model's aspect, inside the frame.
  constexpr float kMargin = 0.1f;
  const float aspect = static_cast<float>(segmenter.input_width()) / segmenter.input_height();
  float width = (right - left) * (1.0f + 2.0f * kMargin);
  float height = (bottom - top) * (1.0f + 2.0f * kMargin);
  // Only the side that is too short grows, so the margin is kept. A person of 100 x 200 becomes
  // 120 x 240, and at aspect 1 the width then rises to 240.
  if (width < height * aspect) {
    width = height * aspect;
  } else {
    height = width / aspect;
  }
  // One factor shrinks both sides, which keeps the aspect. A 480 x 480 box in a 640 x 360 frame
  // gets 0.75 and becomes 360 x 360.
  const float fit = std::min({1.0f, frameWidth_ / width, frameHeight_ / height});
  CropRegion crop;
  // Even sizes and offsets keep the crop aligned with the subsampled chroma. Rounding down cannot
  // push it out of the frame.
  crop.width = std::max(2, static_cast<int>(width * fit) & ~1);
  crop.height = std::max(2, static_cast<int>(height * fit) & ~1);
  const float centreX = 0.5f * (left + right);
  const float centreY = 0.5f * (top + bottom);
  crop.left =
      std::clamp(static_cast<int>(centreX - crop.width / 2.0f), 0, frameWidth_ - crop.width) & ~1;
  crop.top =
      std::clamp(static_cast<int>(centreY - crop.height / 2.0f), 0, frameHeight_ - crop.height) &
      ~1;
  // The output covers the crop, not the region, so it goes to around_ first and is then remapped.
  // If the model fails, answer_ keeps its earlier contents.
  if (RunOn(frame, crop, segmenter, around_.data()) != 0) return -1;
  return RemapProbabilities(around_.data(), cellsWidth_, crop, answer_.data(), cellsWidth_, region,
                            cellsWidth_, cellsHeight_, -1.0f) != 0
             ? -1
             : 0;
}

int SecondOpinion::RunOn(const I420Planes& frame, const CropRegion& from,
                         segmentation::Segmenter& segmenter, float* cells) {
  // A zero cellsWidth_ means Configure has not run.
  if (cellsWidth_ <= 0 || input_.Apply(frame, from) != 0) return -1;
  const I420Planes model = input_.planes();
  // The conversion below writes a picture of this size into the segmenter's input, so the
  // dimensions must match before anything is written.
  if (segmenter.input_width() != model.width || segmenter.input_height() != model.height) {
    return -1;
  }
  if (I420ToModelInput(model.y, model.strideY, model.u, model.strideUv, model.v, model.strideUv,
                       segmenter.input(), model.width, model.height) != 0 ||
      segmenter.Run() != 0) {
    return -1;
  }
  // Bilinear with the cell centres aligned: both grids cover the same region.
  const float* out = segmenter.output();
  // Each cell mixes four model outputs: two columns within each of two rows, then the two rows.
  // Indices and weights were precomputed in Configure.
  for (int j = 0; j < cellsHeight_; ++j) {
    const float* r0 = out + static_cast<ptrdiff_t>(rows_.index0[j]) * model.width;
    const float* r1 = out + static_cast<ptrdiff_t>(rows_.index1[j]) * model.width;
    const float w0 = rows_.weight0[j];
    const float w1 = rows_.weight1[j];
    float* row = cells + static_cast<ptrdiff_t>(j) * cellsWidth_;
    for (int i = 0; i < cellsWidth_; ++i) {
      const int i0 = columns_.index0[i];
      const int i1 = columns_.index1[i];
      const float top = r0[i0] * columns_.weight0[i] + r0[i1] * columns_.weight1[i];
      const float bottom = r1[i0] * columns_.weight0[i] + r1[i1] * columns_.weight1[i];
      row[i] = top * w0 + bottom * w1;
    }
  }
  return 0;
}

float SecondOpinion::UnsureShare(const float* probability, int width, int height) {
  // The bounds of everything above the unsure band's floor, so that they hold the band.
  CellBounds bounds;
  constexpr int kMinCells = 2;
  // The floor is 0.5 - 0.4 = 0.1, well below the 0.5 used to find the person for a crop.
  if (PersonCellBounds(probability, width, width, height, 0.5f - kUnsureDistance, kMinCells,
                       &bounds) != 0 ||
      bounds.count == 0) {
    return 0.0f;
  }
  int unsure = 0;
  for (int y = bounds.top; y < bounds.bottom; ++y) {
    const float* row = probability + static_cast<ptrdiff_t>(y) * width;
    for (int x = bounds.left; x < bounds.right; ++x) {
      unsure += std::fabs(row[x] - 0.5f) < kUnsureDistance;
    }
  }
  // Right and bottom are exclusive. Sure cells inside the bounds count in the area too: 30 unsure
  // cells in a 20 x 10 box give 0.15.
  const int area = (bounds.right - bounds.left) * (bounds.bottom - bounds.top);
  return area > 0 ? static_cast<float>(unsure) / area : 0.0f;
}

}  // namespace effects
