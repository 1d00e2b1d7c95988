// Reads the first subgraph of a .tflite flatbuffer into plain records, after verifying every
// table and vector it touches. Operators outside the small set the selfie and body models use
// are rejected here, with a message naming them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/printf_format.h"

namespace effects::segmentation {

// Element types, numbered as in the file.
enum class TensorType : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2 };

struct Tensor {
  std::vector<int32_t> shape;
  TensorType type = TensorType::kFloat32;
  // Constant contents inside the file's bytes (unaligned), or null for a computed tensor.
  const uint8_t* data = nullptr;
  size_t size = 0;
};

enum class OperatorType {
  kAdd,
  kAveragePool2d,
  kConv2d,
  kDepthwiseConv2d,
  kDequantize,
  kHardSwish,
  kLogistic,
  kMaxPool2d,
  kMean,
  kMul,
  kPad,
  kRelu,
  kRelu6,
  kReluMinus1To1,
  kReshape,
  kResizeBilinear,
  kTransposeConvBias,  // the custom "Convolution2DTransposeBias"
};

enum class Padding { kSame, kValid };
enum class Activation { kNone, kRelu, kReluMinus1To1, kRelu6 };

struct Operator {
  OperatorType type = OperatorType::kAdd;
  std::vector<int32_t> inputs;   // tensor indices, -1 for an omitted optional input
  std::vector<int32_t> outputs;  // tensor indices
  Padding padding = Padding::kSame;
  int32_t strideHeight = 1;
  int32_t strideWidth = 1;
  int32_t dilationHeight = 1;
  int32_t dilationWidth = 1;
  int32_t filterHeight = 0;  // pooling only
  int32_t filterWidth = 0;
  Activation activation = Activation::kNone;
  bool keepDims = false;  // mean
  bool alignCorners = false;
  bool halfPixelCenters = false;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
};

// printf into a std::string, for load-time messages; cut at 239 bytes so that a message naming
// a file (see PathForMessage) stays short enough for a host's log line.
std::string FormatMessage(const char* format, ...) EFFECTS_PRINTF_FORMAT(1, 2);

// A path for messages: kept whole up to 120 bytes, else its start and its end (which names the
// file) around "...".
std::string PathForMessage(const std::string& path);

// "[1,256,256,3]", for messages.
std::string ShapeText(const std::vector<int32_t>& shape);

// Name of an operator type for messages.
const char* OperatorName(OperatorType type);

// Fills *graph from the file's bytes, which must outlive it. False with a message in *error
// when the bytes are not a usable model.
bool ReadTfliteGraph(const uint8_t* data, size_t size, Graph* graph, std::string* error);

// A body model answers several questions at once; only its mask is wanted. Keeps the one output
// shaped [1,height,width,1] like the input, drops the operators it does not need, and ends the
// graph with a sigmoid when the mask comes out as logits. False with a message in *error when
// no single output is such a mask.
bool KeepMaskOutput(Graph* graph, std::string* error);

}  // namespace effects::segmentation
