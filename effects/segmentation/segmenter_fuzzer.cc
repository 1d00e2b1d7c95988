// Fuzzes the model loader two ways, chosen by the first byte: the input as a whole model file,
// or the input as byte edits (32-bit offset, value) and a final length applied to a real model,
// which reaches far past the flatbuffer checks into the graph's shapes and operators. The
// first byte's second bit picks the real model and the kind it is loaded as: the landscape
// selfie model or the body model, whose mask is kept and the rest of its graph dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"

namespace {

std::vector<uint8_t> ReadModel(const char* name) {
  std::vector<uint8_t> data;
  const std::string path = effects::segmentation::ModelDirectory() + "/" + name;
  if (FILE* file = fopen(path.c_str(), "rb")) {
    uint8_t chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
      data.insert(data.end(), chunk, chunk + got);
    fclose(file);
  }
  return data;
}

const std::vector<uint8_t>& RealModel(bool body) {
  static const std::vector<uint8_t> selfie = ReadModel(effects::segmentation::kLandscapeModelFile);
  static const std::vector<uint8_t> bodyModel = ReadModel(effects::segmentation::kBodyModelFile);
  return body ? bodyModel : selfie;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool body = (data[0] & 2) != 0;
  const auto kind =
      body ? effects::segmentation::ModelKind::kBody : effects::segmentation::ModelKind::kSelfie;
  std::vector<uint8_t> model;
  if ((data[0] & 1) == 0 || RealModel(body).empty()) {
    model.assign(data + 1, data + size);
  } else {
    model = RealModel(body);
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
      effects::segmentation::Segmenter::LoadFromMemory(model.data(), model.size(), 1, &error, kind);
  if (segmenter == nullptr && error.empty()) __builtin_trap();
  return 0;
}
