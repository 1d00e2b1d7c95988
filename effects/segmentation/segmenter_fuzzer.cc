// Fuzzes the model loader two ways, chosen by the first byte: the input as a whole model file,
// or the input as byte edits (32-bit offset, value) and a final length applied to a real model,
// which reaches far past the flatbuffer checks into the graph's shapes and operators.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"

namespace {

const std::vector<uint8_t>& RealModel() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> data;
    const std::string path =
        effects::segmentation::ModelDirectory() + "/" + effects::segmentation::kLandscapeModelFile;
    if (FILE* file = fopen(path.c_str(), "rb")) {
      uint8_t chunk[1 << 16];
      size_t got;
      while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        data.insert(data.end(), chunk, chunk + got);
      fclose(file);
    }
    return data;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> model;
  if ((data[0] & 1) == 0 || RealModel().empty()) {
    model.assign(data + 1, data + size);
  } else {
    model = RealModel();
    size_t at = 1;
    for (; at + 5 <= size; at += 5) {
      uint32_t offset;
      memcpy(&offset, data + at, 4);
      model[offset % model.size()] ^= data[at + 4];
    }
    if (at + 2 <= size) {
      uint16_t cut;
      memcpy(&cut, data + at, 2);
      model.resize(model.size() - cut % model.size());
    }
  }
  std::string error;
  auto segmenter =
      effects::segmentation::Segmenter::LoadFromMemory(model.data(), model.size(), 1, &error);
  if (segmenter == nullptr && error.empty()) __builtin_trap();
  return 0;
}
