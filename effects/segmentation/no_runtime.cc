// Segmenter for builds without an inference runtime: no model ever loads.
#include "effects/segmentation/segmenter.h"

namespace effects::segmentation {

namespace {
constexpr char kNoRuntime[] = ": this build has no segmentation runtime (XNNPACK)";
}  // namespace

std::unique_ptr<Segmenter> Segmenter::Load(const std::string& model_path, int, std::string* error) {
  *error = model_path + kNoRuntime;
  return nullptr;
}

std::unique_ptr<Segmenter> Segmenter::LoadFromMemory(const uint8_t*, size_t, int,
                                                     std::string* error) {
  *error = std::string("model in memory") + kNoRuntime;
  return nullptr;
}

}  // namespace effects::segmentation
