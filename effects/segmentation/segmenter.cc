#include "effects/segmentation/segmenter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "effects/segmentation/network.h"
#include "effects/segmentation/tflite_graph.h"

namespace segmentation {

namespace {

constexpr int kMaxThreads = 64;
constexpr long kMaxModelFileSize = 64L << 20;

class NetworkSegmenter final : public Segmenter {
 public:
  explicit NetworkSegmenter(std::unique_ptr<Network> network) : network_(std::move(network)) {}
  int input_width() const override { return network_->input_shape()[2]; }
  int input_height() const override { return network_->input_shape()[1]; }
  float* input() override { return network_->input(); }
  const float* output() const override { return network_->output(); }
  int Run() override { return network_->Run(); }

 private:
  std::unique_ptr<Network> network_;
};

bool SetError(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// A selfie model: an RGB picture in, one probability per pixel out, at the same size.
bool CheckSelfieShapes(const Graph& graph, std::string* error) {
  if (graph.inputs.size() != 1 || graph.outputs.size() != 1) {
    return SetError(error,
                    FormatMessage("the model has %zu inputs and %zu outputs, not one of each",
                                  graph.inputs.size(), graph.outputs.size()));
  }
  const std::vector<int32_t>& input = graph.tensors[static_cast<size_t>(graph.inputs[0])].shape;
  const std::vector<int32_t>& output = graph.tensors[static_cast<size_t>(graph.outputs[0])].shape;
  if (input.size() != 4 || input[0] != 1 || input[3] != 3) {
    return SetError(error, "the model's input is " + ShapeText(input) + ", not [1,height,width,3]");
  }
  const std::vector<int32_t> mask = {1, input[1], input[2], 1};
  if (output != mask) {
    return SetError(error,
                    "the model's output is " + ShapeText(output) + ", not " + ShapeText(mask));
  }
  return true;
}

}  // namespace

std::unique_ptr<Segmenter> Segmenter::LoadFromMemory(const uint8_t* data, size_t size, int threads,
                                                     std::string* error) {
  if (threads < 1 || threads > kMaxThreads) {
    SetError(error, FormatMessage("%d threads: the count must be 1 to %d", threads, kMaxThreads));
    return nullptr;
  }
  // Flatbuffer fields are read in place and need their natural alignment.
  std::vector<uint8_t> aligned_copy;
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
    aligned_copy.assign(data, data + size);
    data = aligned_copy.data();
  }
  Graph graph;
  std::string message;
  if (!ReadTfliteGraph(data, size, &graph, &message) || !CheckSelfieShapes(graph, &message)) {
    SetError(error, message);
    return nullptr;
  }
  std::unique_ptr<Network> network = Network::Create(graph, threads, &message);
  if (!network) {
    SetError(error, message);
    return nullptr;
  }
  return std::make_unique<NetworkSegmenter>(std::move(network));
}

std::unique_ptr<Segmenter> Segmenter::Load(const std::string& model_path, int threads,
                                           std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(model_path.c_str(), "rb"), fclose);
  if (!file) {
    SetError(error, model_path + ": " + strerror(errno));
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    if (bytes.size() + got > static_cast<size_t>(kMaxModelFileSize)) {
      SetError(error, model_path + ": larger than a model of ours can be");
      return nullptr;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (ferror(file.get())) {
    SetError(error, model_path + ": read error");
    return nullptr;
  }
  std::string message;
  std::unique_ptr<Segmenter> segmenter =
      LoadFromMemory(bytes.data(), bytes.size(), threads, &message);
  if (!segmenter) SetError(error, model_path + ": " + message);
  return segmenter;
}

}  // namespace segmentation
