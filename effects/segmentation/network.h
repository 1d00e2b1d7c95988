// A float graph read from a .tflite file, built into an XNNPACK runtime: one input, one
// output, both in buffers the network owns, with slack for XNNPACK's reads past the end. A
// selfie model's network is the segmenter itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/tflite_graph.h"

struct pthreadpool;
struct xnn_runtime;

namespace effects::segmentation {

class Network final : public Segmenter {
 public:
  // Checks every operator and shape and builds the runtime with `threads` threads (1: on the
  // caller's thread only). Null with a message in *error when the graph cannot be run.
  static std::unique_ptr<Network> Create(const Graph& graph, int threads, std::string* error);
  ~Network() override;

  const std::vector<int32_t>& input_shape() const { return inputShape_; }
  const std::vector<int32_t>& output_shape() const { return outputShape_; }
  // A selfie model's input is [1, height, width, 3].
  int input_width() const override { return inputShape_[2]; }
  int input_height() const override { return inputShape_[1]; }
  float* input() override { return input_.get(); }
  const float* output() const override { return output_.get(); }
  // 0 on success. Allocates nothing.
  int Run() override;

  struct FreeDeleter {
    void operator()(float* pointer) const;
  };
  using FloatBuffer = std::unique_ptr<float[], FreeDeleter>;

 private:
  struct ThreadPoolDeleter {
    void operator()(pthreadpool* pool) const;
  };
  struct RuntimeDeleter {
    void operator()(xnn_runtime* runtime) const;
  };
  Network() = default;

  std::vector<int32_t> inputShape_;
  std::vector<int32_t> outputShape_;
  // Declared in the order they are built: the runtime is destroyed first, before the pool, the
  // weights and the buffers it points to.
  std::unique_ptr<pthreadpool, ThreadPoolDeleter> threadPool_;
  std::vector<FloatBuffer> constants_;
  FloatBuffer input_;
  FloatBuffer output_;
  std::unique_ptr<xnn_runtime, RuntimeDeleter> runtime_;
};

}  // namespace effects::segmentation
