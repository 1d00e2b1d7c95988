// A stand-in for Segmenter::Load in tests of the library: "person" is whatever is strongly red
// in the model's input, so made-up frames have a known outline; the square model's stand-in
// takes strongly blue for the person too, so that the two models can be made to disagree.
// Model files are checked for existence and for not saying "unusable".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "effects/segmentation/segmenter.h"

namespace effects::segmentation {

namespace {

class RedSegmenter : public Segmenter {
 public:
  RedSegmenter(int width, int height, bool blueToo)
      : width_(width),
        height_(height),
        blueToo_(blueToo),
        input_(width * height * 3),
        output_(width * height) {}
  int input_width() const override { return width_; }
  int input_height() const override { return height_; }
  float* input() override { return input_.data(); }
  const float* output() const override { return output_.data(); }
  int Run() override {
    for (int i = 0; i < width_ * height_; ++i) {
      const float* rgb = &input_[3 * i];
      float redness = rgb[0] - std::max(rgb[1], rgb[2]);
      if (blueToo_) redness = std::max(redness, rgb[2] - std::max(rgb[0], rgb[1]));
      output_[i] = std::min(0.98f, std::max(0.02f, (redness - 0.15f) / 0.3f));
    }
    return 0;
  }

 private:
  int width_;
  int height_;
  bool blueToo_;
  std::vector<float> input_;
  std::vector<float> output_;
};

}  // namespace

std::unique_ptr<Segmenter> Segmenter::Load(const std::string& modelPath, int threads,
                                           std::string* error, ModelKind) {
  FILE* file = std::fopen(modelPath.c_str(), "rb");
  if (!file) {
    *error = modelPath + ": cannot open the file";
    return nullptr;
  }
  char text[16] = {};
  const size_t length = std::fread(text, 1, sizeof(text) - 1, file);
  std::fclose(file);
  if (threads < 1 || std::strncmp(text, "unusable", std::min<size_t>(length, 8)) == 0) {
    *error = modelPath + ": not a model";
    return nullptr;
  }
  const bool landscape = modelPath.find(kLandscapeModelFile) != std::string::npos;
  return std::make_unique<RedSegmenter>(256, landscape ? 144 : 256, !landscape);
}

}  // namespace effects::segmentation
