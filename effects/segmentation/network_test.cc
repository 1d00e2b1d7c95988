// Small hand-built .tflite graphs, one operator each, run through the reader and XNNPACK and
// compared with plain reference loops written from TensorFlow Lite's definitions of the
// operators; and graphs that must be refused, each with the message it must give.
#include "effects/segmentation/network.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "effects/segmentation/tflite_graph.h"

namespace effects::segmentation {
namespace {

// Codes and options types of the TensorFlow Lite schema used below.
enum : int32_t {
  // These values go into the file as they stand, through AddOperator, so they must equal the
  // schema's BuiltinOperator numbers. kTanh is listed for a refused graph and kCustom for the
  // operator that is known by its name rather than by its code.
  kAdd = 0,
  kAveragePool = 1,
  kConv = 3,
  kDepthwise = 4,
  kDequantize = 6,
  kLogistic = 14,
  kMaxPool = 17,
  kMul = 18,
  kRelu = 19,
  kReshape = 22,
  kResize = 23,
  kCustom = 32,
  kPad = 34,
  kMean = 40,
  kHardSwish = 117,
  kTanh = 28,
};
// The type half of the schema's options union. An operator stores it beside the options table, and
// the number tells the reader how to interpret that table's fields.
enum : uint8_t {
  kConvOptions = 1,
  kDepthwiseOptions = 2,
  kPoolOptions = 5,
  kAddOptions = 11,
  kResizeOptions = 15,
  kReducerOptions = 27,
};
// Element types of tensors. kInt8 serves one refused graph; the tensors that run are float32,
// float16 constants and int32 shape or axis lists.
enum : int8_t { kFloat32 = 0, kFloat16 = 1, kInt32 = 2, kInt8 = 9 };
enum : int8_t { kSame = 0, kValid = 1 };
// Activate() below handles the first three. For kTanhActivation it would return its argument
// unchanged, so that value belongs in refused graphs and not in a case compared with a reference.
enum : int8_t { kNoActivation = 0, kReluActivation = 1, kRelu6Activation = 3, kTanhActivation = 4 };

// Turns a schema field id into the vtable offset FlatBuffers wants. A vtable starts with two
// 16-bit sizes, then has one 16-bit entry per field, so id 0 is at 4 and id 3 at 4 + 2 * 3 = 10.
constexpr flatbuffers::voffset_t Slot(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

using Options = std::function<flatbuffers::uoffset_t(flatbuffers::FlatBufferBuilder&)>;

// Scalar fields of an options table, all written even when they equal the schema's default.
struct Field {
  // The field's id in the schema's table, counted from 0. The ids differ from one options table to
  // another, so a list written for one operator does not fit the next.
  int id;
  int32_t value;
  // Must match the schema's width for the field: 1 for enums and booleans, 4 for ints. The reader
  // takes as many bytes as the schema says, whatever was written.
  int size;  // 1 or 4 bytes
};
// Returns a function instead of writing at once, because the builder does not exist until
// TinyModel::Finish runs. The field list is captured by value, so the temporary it came from may
// be gone by then.
Options Table(std::vector<Field> fields) {
  return [fields](flatbuffers::FlatBufferBuilder& builder) {
    const auto start = builder.StartTable();
    for (const Field& f : fields) {
      if (f.size == 1) {
        builder.AddElement<int8_t>(Slot(f.id), static_cast<int8_t>(f.value));
      } else {
        builder.AddElement<int32_t>(Slot(f.id), f.value);
      }
    }
    return builder.EndTable(start);
  };
}

// Writes a one-subgraph model the way the converter lays it out.
class TinyModel {
 public:
  // Returns the tensor's index, which operators use to name it. Without data the tensor counts as
  // computed, or as the model's input; with data it is a constant. The tests add the model's input
  // first, so buffer 0 stays empty, as the schema expects of it.
  int AddTensor(std::vector<int32_t> shape, int8_t type = kFloat32,
                std::vector<uint8_t> data = {}) {
    // The buffer index is taken before the push below, so tensor n is given buffer n. Pushing the
    // data first would point each tensor at the next one's buffer.
    tensors_.push_back({std::move(shape), type, static_cast<uint32_t>(buffers_.size())});
    buffers_.push_back(std::move(data));
    return static_cast<int>(tensors_.size() - 1);
  }
  // The number of values is not checked against the shape. One refused case relies on this to
  // write a constant that is too short.
  int AddFloats(std::vector<int32_t> shape, const std::vector<float>& values) {
    return AddTensor(std::move(shape), kFloat32, Bytes(values));
  }
  int AddInts(std::vector<int32_t> shape, const std::vector<int32_t>& values) {
    return AddTensor(std::move(shape), kInt32, Bytes(values));
  }
  // Operators run in the order they are added, so an operator must come after those that compute
  // its inputs. An options type of 0 with null options means the operator has no options table.
  void AddOperator(int32_t code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                   uint8_t optionsType = 0, Options options = nullptr,
                   std::vector<uint8_t> customOptions = {}, std::string custom = "") {
    operators_.push_back({code, std::move(inputs), std::move(outputs), optionsType,
                          std::move(options), std::move(customOptions), std::move(custom)});
  }
  // A transposed convolution as the custom operator MediaPipe writes.
  void AddTransposeConv(std::vector<int32_t> inputs, int output, int32_t padding, int32_t strideW,
                        int32_t strideH) {
    // The parameters are three raw int32 values, 12 bytes in the order padding, stride width,
    // stride height, and not a FlatBuffers table. They travel in the custom options field, which
    // is why the options type is 0.
    AddOperator(kCustom, std::move(inputs), {output}, 0, nullptr,
                Bytes(std::vector<int32_t>{padding, strideW, strideH}),
                "Convolution2DTransposeBias");
  }

  // The usual case of a single output. The explicit vector selects the overload below.
  std::vector<uint8_t> Finish(int input, int output) {
    return Finish(input, std::vector<int32_t>{output});
  }
  // Serialises the records without changing them. FlatBuffers is written from the leaves up: a
  // vector, string or table must be finished before the table that refers to it is started, since
  // two may not be open at once. That fixes the order here: buffers, tensors, codes, operators,
  // then the subgraph and the model.
  std::vector<uint8_t> Finish(int input, const std::vector<int32_t>& outputList) {
    flatbuffers::FlatBufferBuilder b;
    b.ForceDefaults(true);
    using Offset = flatbuffers::Offset<flatbuffers::Table>;
    // EndTable gives a bare offset; this wraps it in the typed form that AddOffset and
    // CreateVector take.
    auto table = [](flatbuffers::uoffset_t at) { return Offset(at); };

    std::vector<Offset> buffers;
    for (const auto& data : buffers_) {
      // Zero stands for "no data", since nothing already written can have offset 0. The data field
      // is then left out of the buffer's table, which is what marks a tensor as not constant.
      const auto vector = data.empty() ? 0 : b.CreateVector(data).o;
      const auto start = b.StartTable();
      if (vector != 0) b.AddOffset(Slot(0), flatbuffers::Offset<void>(vector));
      buffers.push_back(table(b.EndTable(start)));
    }
    std::vector<Offset> tensors;
    for (const auto& t : tensors_) {
      // The shape vector has to be complete before StartTable, as in the loops that follow.
      const auto shape = b.CreateVector(t.shape);
      const auto start = b.StartTable();
      b.AddOffset(Slot(0), shape);
      b.AddElement<int8_t>(Slot(1), t.type);
      b.AddElement<uint32_t>(Slot(2), t.buffer);
      tensors.push_back(table(b.EndTable(start)));
    }
    std::vector<Offset> codes, operators;
    // One code entry per operator, even if two operators share a code. That keeps the two lists
    // parallel, so an operator's code index is its own position.
    for (const auto& op : operators_) {
      const auto name = op.custom.empty() ? 0 : b.CreateString(op.custom).o;
      const auto start = b.StartTable();
      // The schema holds the code twice: an old one-byte field, capped at 127, and the full 32-bit
      // one in id 3. Writing both satisfies a reader that takes the larger of the two; HARD_SWISH,
      // 117, fits in either.
      b.AddElement<int8_t>(Slot(0), static_cast<int8_t>(std::min<int32_t>(op.code, 127)));
      if (name != 0) b.AddOffset(Slot(1), flatbuffers::Offset<void>(name));
      b.AddElement<int32_t>(Slot(3), op.code);
      codes.push_back(table(b.EndTable(start)));
    }
    for (size_t i = 0; i < operators_.size(); ++i) {
      const auto& op = operators_[i];
      const auto inputs = b.CreateVector(op.inputs);
      const auto outputs = b.CreateVector(op.outputs);
      // The options function writes its own table, so it has to run here, before the operator's
      // table is opened a few lines down.
      const auto options = op.options ? op.options(b) : 0;
      const auto custom = op.customOptions.empty() ? 0 : b.CreateVector(op.customOptions).o;
      const auto start = b.StartTable();
      // Index into the codes list built above, equal to i because that list has one entry per
      // operator.
      b.AddElement<uint32_t>(Slot(0), static_cast<uint32_t>(i));
      b.AddOffset(Slot(1), inputs);
      b.AddOffset(Slot(2), outputs);
      // Type and value of the options union are separate fields, ids 3 and 4. The type is written
      // even when there is no table, and nothing checks that the two agree, so a test can pair a
      // convolution's table with another operator's type.
      b.AddElement<uint8_t>(Slot(3), op.optionsType);
      if (options != 0) b.AddOffset(Slot(4), flatbuffers::Offset<void>(options));
      if (custom != 0) b.AddOffset(Slot(5), flatbuffers::Offset<void>(custom));
      operators.push_back(table(b.EndTable(start)));
    }
    const auto tensorVector = b.CreateVector(tensors);
    const auto inputs = b.CreateVector(std::vector<int32_t>{input});
    const auto outputs = b.CreateVector(outputList);
    const auto operatorVector = b.CreateVector(operators);
    // The subgraph's fields are tensors, inputs, outputs and operators, ids 0 to 3. The variable
    // is used again for the model's table, which is opened after this one is closed.
    auto start = b.StartTable();
    b.AddOffset(Slot(0), tensorVector);
    b.AddOffset(Slot(1), inputs);
    b.AddOffset(Slot(2), outputs);
    b.AddOffset(Slot(3), operatorVector);
    const auto subgraph = table(b.EndTable(start));
    const auto codeVector = b.CreateVector(codes);
    const auto subgraphVector = b.CreateVector(std::vector<Offset>{subgraph});
    const auto bufferVector = b.CreateVector(buffers);
    start = b.StartTable();
    // The schema version of the .tflite format. Id 3, the model's description, is skipped below,
    // so the buffers go in id 4.
    b.AddElement<uint32_t>(Slot(0), 3);
    b.AddOffset(Slot(1), codeVector);
    b.AddOffset(Slot(2), subgraphVector);
    b.AddOffset(Slot(4), bufferVector);
    // The four letters are the file identifier that FlatBuffers puts right after the root offset,
    // at bytes 4 to 7.
    b.Finish(table(b.EndTable(start)), "TFL3");
    // The builder owns its memory and goes out of scope here, so the finished bytes are copied
    // out.
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  }

 private:
  // Copies the values in the machine's own byte order. The .tflite format is little-endian, so
  // these tests expect a little-endian machine.
  template <typename T>
  static std::vector<uint8_t> Bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  }
  // What Finish needs to know of a tensor. The data stays in buffers_, and buffer is an index into
  // it.
  struct TensorRecord {
    std::vector<int32_t> shape;
    int8_t type;
    uint32_t buffer;
  };
  // One operator as it was added. An empty custom name or empty custom options means the matching
  // field is left out of the file.
  struct OperatorRecord {
    int32_t code;
    std::vector<int32_t> inputs, outputs;
    uint8_t optionsType;
    Options options;
    std::vector<uint8_t> customOptions;
    std::string custom;
  };
  std::vector<TensorRecord> tensors_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<OperatorRecord> operators_;
};

// Reader and network together; the graph's bytes stay alive inside.
struct Loaded {
  // Declared first so that it is destroyed last, after the network. Returning a Loaded by value
  // moves the vector, which keeps its heap block, so pointers into the bytes remain valid.
  std::vector<uint8_t> bytes;
  std::unique_ptr<Network> network;
  // Holds the message of whichever step refused the graph; tests print it when network is
  // unexpectedly null.
  std::string error;
};
// Reading and building share one error string, so a test that expects a refusal need not know
// which of the two steps makes it. The Graph ends with this function while the network lives on in
// the result.
Loaded Load(TinyModel& model, int input, int output) {
  Loaded loaded;
  loaded.bytes = model.Finish(input, output);
  Graph graph;
  if (ReadTfliteGraph(loaded.bytes.data(), loaded.bytes.size(), &graph, &loaded.error)) {
    // One thread, so the operators run on the test's own thread.
    loaded.network = Network::Create(graph, 1, &loaded.error);
  }
  return loaded;
}

// The same seed gives the same values on each run. Callers use different seeds for filter, bias
// and input, so the three do not repeat one another. The references use the very vectors that went
// into the model, so the exact numbers do not matter.
std::vector<float> Random(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(count);
  for (float& v : values) v = value(random);
  return values;
}

// The number of elements: [3,1,1,2] gives 6. An empty shape gives 1, which is right for a scalar.
size_t Count(const std::vector<int32_t>& shape) {
  size_t count = 1;
  for (int32_t d : shape) count *= static_cast<size_t>(d);
  return count;
}

// A [1,H,W,C] tensor for the reference loops.
struct Image {
  // Rows, then pixels, then channels with the channels of one pixel side by side, as in TensorFlow
  // Lite's NHWC. With w = 4 and c = 3, at(1, 2, 0) is element (1 * 4 + 2) * 3 = 18. No index is
  // checked, so callers stay within the bounds.
  int h, w, c;
  std::vector<float> v;
  float at(int y, int x, int k) const { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
  float& at(int y, int x, int k) { return v[(static_cast<size_t>(y) * w + x) * c + k]; }
};

// Applied once the whole sum, bias included, is known, as a fused activation is.
float Activate(float x, int8_t activation) {
  if (activation == kReluActivation) return std::max(x, 0.0f);
  if (activation == kRelu6Activation) return std::min(std::max(x, 0.0f), 6.0f);
  return x;
}

// TensorFlow's output size and leading padding for one axis of a window operator.
void Window(int8_t padding, int in, int kernel, int stride, int dilation, int* out, int* before) {
  // A dilated kernel spans more pixels than it has weights: 3 weights at dilation 2 span 5. With
  // SAME, 8 pixels, kernel 3 and stride 2 give 4 places that need (4 - 1) * 2 + 3 - 8 = 1 pixel of
  // padding; half of it, rounded down to 0, goes before, so the odd pixel goes after. With VALID,
  // 9 pixels give (9 - 3) / 2 + 1 = 4 places and no padding. The clamp to 0 covers strides that
  // skip past the kernel.
  const int effective = (kernel - 1) * dilation + 1;
  *out = padding == kSame ? (in + stride - 1) / stride : (in - effective) / stride + 1;
  *before = padding == kSame ? std::max((*out - 1) * stride + effective - in, 0) / 2 : 0;
}

// The cases below fill this by position, so a field added in the middle shifts the values after
// it. Height comes before width throughout, while the schema's stride and dilation fields have
// width first.
struct ConvCase {
  const char* name;
  bool depthwise;
  int h, w, c;          // input
  int kh, kw, outputs;  // for depthwise, outputs = c * multiplier
  int8_t padding;
  int strideH, strideW, dilationH, dilationW;
  int8_t activation;
};

// Gathers: for each output value it visits the filter's places and sums input times weight. The
// output size comes from Window, the same function that sizes the model's output tensor in the
// test.
Image ReferenceConv(const ConvCase& k, const Image& in, const std::vector<float>& filter,
                    const std::vector<float>& bias) {
  int oh, ow, top, left;
  Window(k.padding, k.h, k.kh, k.strideH, k.dilationH, &oh, &top);
  Window(k.padding, k.w, k.kw, k.strideW, k.dilationW, &ow, &left);
  Image out{oh, ow, k.outputs, std::vector<float>(static_cast<size_t>(oh * ow * k.outputs))};
  // Used for depthwise cases alone. With 2 input channels and 4 outputs it is 2, so outputs 0 and
  // 1 read channel 0, and outputs 2 and 3 read channel 1. In a plain convolution it may be 0, as
  // with 3 outputs from 4 channels, and is not read.
  const int multiplier = k.outputs / k.c;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      for (int o = 0; o < k.outputs; ++o) {
        // Accumulated in double, so the reference adds little rounding of its own to the
        // difference being measured.
        double sum = bias[static_cast<size_t>(o)];
        for (int ky = 0; ky < k.kh; ++ky) {
          for (int kx = 0; kx < k.kw; ++kx) {
            // The place in the input under filter row ky: the stride moves the window, the
            // dilation spreads its rows, and the leading padding shifts the whole grid up, so iy
            // can be negative at the top edge.
            const int iy = y * k.strideH + ky * k.dilationH - top;
            const int ix = x * k.strideW + kx * k.dilationW - left;
            // Padding counts as zero, so places outside the input add nothing to the sum.
            if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
            if (k.depthwise) {
              // A depthwise filter is [1, kh, kw, outputs], with the output channel as the fastest
              // index.
              sum += in.at(iy, ix, o / multiplier) *
                     filter[static_cast<size_t>((ky * k.kw + kx) * k.outputs + o)];
            } else {
              // A plain filter is [outputs, kh, kw, c]: the output is the slowest index and the
              // input channel the fastest. Each output sums over all the input's channels.
              for (int i = 0; i < k.c; ++i) {
                sum += in.at(iy, ix, i) *
                       filter[static_cast<size_t>(((o * k.kh + ky) * k.kw + kx) * k.c + i)];
              }
            }
          }
        }
        out.at(y, x, o) = Activate(static_cast<float>(sum), k.activation);
      }
    }
  }
  return out;
}

// Checks as many elements as expected holds, so actual must point to at least that many floats.
// The allowance is absolute plus relative: for an expected 2 it is 0.0003. A failed assertion
// leaves this function but not the calling test, which is why the tests call it last.
void ExpectNear(const float* actual, const std::vector<float>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], 1e-4f + 1e-4f * std::fabs(expected[i])) << "element " << i;
  }
}

class ConvolutionTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(ConvolutionTest, MatchesTheReference) {
  const ConvCase& k = GetParam();
  // The two operators order their weights differently, and ReferenceConv indexes the flat vector
  // accordingly, so shape and index formula have to be changed together.
  const std::vector<int32_t> filterShape = k.depthwise
                                               ? std::vector<int32_t>{1, k.kh, k.kw, k.outputs}
                                               : std::vector<int32_t>{k.outputs, k.kh, k.kw, k.c};
  const std::vector<float> filter = Random(Count(filterShape), 1);
  const std::vector<float> bias = Random(static_cast<size_t>(k.outputs), 2);
  int oh, ow, unused;
  // The test needs the output's size alone, for the tensor's declared shape; ReferenceConv works
  // out the padding for itself.
  Window(k.padding, k.h, k.kh, k.strideH, k.dilationH, &oh, &unused);
  Window(k.padding, k.w, k.kw, k.strideW, k.dilationW, &ow, &unused);

  TinyModel model;
  const int input = model.AddTensor({1, k.h, k.w, k.c});
  const int filterTensor = model.AddFloats(filterShape, filter);
  const int biasTensor = model.AddFloats({k.outputs}, bias);
  const int output = model.AddTensor({1, oh, ow, k.outputs});
  if (k.depthwise) {
    // Id 3 of this table is the depth multiplier, which pushes the activation and the dilations
    // one id higher than in the convolution's table below.
    model.AddOperator(kDepthwise, {input, filterTensor, biasTensor}, {output}, kDepthwiseOptions,
                      Table({{0, k.padding, 1},
                             {1, k.strideW, 4},
                             {2, k.strideH, 4},
                             {3, k.outputs / k.c, 4},
                             {4, k.activation, 1},
                             {5, k.dilationW, 4},
                             {6, k.dilationH, 4}}));
  } else {
    // Strides and dilations are stored width first, the reverse of ConvCase.
    model.AddOperator(kConv, {input, filterTensor, biasTensor}, {output}, kConvOptions,
                      Table({{0, k.padding, 1},
                             {1, k.strideW, 4},
                             {2, k.strideH, 4},
                             {3, k.activation, 1},
                             {4, k.dilationW, 4},
                             {5, k.dilationH, 4}}));
  }
  Loaded loaded = Load(model, input, output);
  // An assertion rather than an expectation, since the lines after it use the network.
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  Image in{k.h, k.w, k.c, Random(static_cast<size_t>(k.h * k.w * k.c), 3)};
  // Fills the buffer that the network owns and reads in Run. The image has exactly h * w * c
  // floats, the size of the input tensor.
  std::copy(in.v.begin(), in.v.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);
  ExpectNear(loaded.network->output(), ReferenceConv(k, in, filter, bias).v);
}

// Strides and dilations differ between height and width so that a swap shows.
INSTANTIATE_TEST_SUITE_P(Operators, ConvolutionTest,
                         ::testing::Values(ConvCase{"conv_valid_strided_dilated", false, 9, 11, 3,
                                                    3, 2, 4, kValid, 2, 1, 1, 2, kRelu6Activation},
                                           ConvCase{"conv_same_strided", false, 8, 9, 3, 3, 3, 5,
                                                    kSame, 2, 3, 1, 1, kReluActivation},
                                           ConvCase{"conv_pointwise", false, 5, 6, 4, 1, 1, 3,
                                                    kSame, 1, 1, 1, 1, kNoActivation},
                                           ConvCase{"depthwise_same_multiplier", true, 7, 6, 2, 3,
                                                    3, 4, kSame, 2, 1, 1, 1, kNoActivation},
                                           ConvCase{"depthwise_valid_dilated", true, 9, 8, 3, 3, 3,
                                                    3, kValid, 1, 1, 2, 1, kRelu6Activation}),
                         [](const ::testing::TestParamInfo<ConvCase>& info) {
                           // GoogleTest builds the test's name from this, so the case names must
                           // be unique and hold just letters, digits and underscores.
                           return std::string(info.param.name);
                         });

struct TransposeCase {
  const char* name;
  // Strides are height first here, but AddTransposeConv takes the width first.
  int h, w, c, kh, kw, outputs, strideH, strideW;
  int32_t padding;  // 1 same, 2 valid
};

class TransposeConvolutionTest : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(TransposeConvolutionTest, MatchesTheReference) {
  const TransposeCase& k = GetParam();
  // The custom operator numbers its paddings 1 and 2, unlike the 0 and 1 of kSame and kValid, so
  // the two must not be mixed.
  const bool same = k.padding == 1;
  // SAME multiplies the size by the stride: 4 rows at stride 2 become 8. VALID keeps the full
  // reach of the last pixel's filter: 3 rows at stride 2 with a kernel of 3 give (3 - 1) * 2 + 3 =
  // 7.
  const int oh = same ? k.h * k.strideH : (k.h - 1) * k.strideH + k.kh;
  const int ow = same ? k.w * k.strideW : (k.w - 1) * k.strideW + k.kw;
  // In the order [outputs, kh, kw, c], the same as for a plain convolution.
  const std::vector<float> filter = Random(static_cast<size_t>(k.outputs * k.kh * k.kw * k.c), 4);
  const std::vector<float> bias = Random(static_cast<size_t>(k.outputs), 5);
  TinyModel model;
  const int input = model.AddTensor({1, k.h, k.w, k.c});
  const int filterTensor = model.AddFloats({k.outputs, k.kh, k.kw, k.c}, filter);
  const int biasTensor = model.AddFloats({k.outputs}, bias);
  const int output = model.AddTensor({1, oh, ow, k.outputs});
  model.AddTransposeConv({input, filterTensor, biasTensor}, output, k.padding, k.strideW,
                         k.strideH);
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  Image in{k.h, k.w, k.c, Random(static_cast<size_t>(k.h * k.w * k.c), 6)};
  std::copy(in.v.begin(), in.v.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);

  // Scatter each input pixel through the filter, then crop the leading padding as the
  // gradient of a SAME convolution does.
  const int top = std::max((k.h - 1) * k.strideH + k.kh - oh, 0) / 2;
  // In same_3x3_padded the scattered width is (4 - 1) * 2 + 3 = 9 for an output of 8. The one
  // surplus column halves to 0, so nothing is cropped on the left and the column goes at the far
  // end. For VALID the difference is 0 by the formula for ow.
  const int left = std::max((k.w - 1) * k.strideW + k.kw - ow, 0) / 2;
  Image out{oh, ow, k.outputs, std::vector<float>(static_cast<size_t>(oh * ow * k.outputs))};
  // The bias is set once, before scattering. Output pixels receive different numbers of
  // contributions, so adding it in the loop below would count it several times.
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int o = 0; o < k.outputs; ++o) out.at(y, x, o) = bias[static_cast<size_t>(o)];
  for (int iy = 0; iy < k.h; ++iy)
    for (int ix = 0; ix < k.w; ++ix)
      for (int ky = 0; ky < k.kh; ++ky)
        for (int kx = 0; kx < k.kw; ++kx) {
          // Input pixel (iy, ix) stamps the filter with its corner at the stride's multiple.
          // Neighbouring stamps overlap where the kernel is larger than the stride, hence the +=
          // below.
          const int y = iy * k.strideH + ky - top, x = ix * k.strideW + kx - left;
          // Drops what falls in the cropped border. With 3 rows, stride 2 and a 3-row kernel, the
          // last stamp reaches row 2 * 2 + 2 = 6, one past an output of 6 rows.
          if (y < 0 || y >= oh || x < 0 || x >= ow) continue;
          for (int o = 0; o < k.outputs; ++o)
            for (int i = 0; i < k.c; ++i)
              out.at(y, x, o) +=
                  in.at(iy, ix, i) *
                  filter[static_cast<size_t>(((o * k.kh + ky) * k.kw + kx) * k.c + i)];
        }
  ExpectNear(loaded.network->output(), out.v);
}

INSTANTIATE_TEST_SUITE_P(
    Operators, TransposeConvolutionTest,
    ::testing::Values(TransposeCase{"same_2x2_stride_2", 4, 5, 3, 2, 2, 2, 2, 2, 1},
                      TransposeCase{"same_3x3_padded", 3, 4, 2, 3, 3, 3, 2, 2, 1},
                      TransposeCase{"valid_3x2_strides_2x1", 3, 4, 2, 3, 2, 3, 2, 1, 2}),
    [](const ::testing::TestParamInfo<TransposeCase>& info) {
      return std::string(info.param.name);
    });

struct ResizeCase {
  const char* name;
  // Both false is the older mapping, out * scale. Both true is not a case here, because the
  // builder refuses it, as a graph further down checks.
  bool alignCorners, halfPixelCenters;
};

class ResizeTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeTest, MatchesTheReference) {
  const ResizeCase& k = GetParam();
  // The sizes differ by axis and neither grows by a whole factor, so most output pixels fall
  // between input pixels and a swap of height and width would show.
  const int h = 3, w = 4, c = 2, oh = 5, ow = 7;
  TinyModel model;
  const int input = model.AddTensor({1, h, w, c});
  // The target size is a constant pair with the height first.
  const int size = model.AddInts({2}, {oh, ow});
  const int output = model.AddTensor({1, oh, ow, c});
  // Ids 0 and 1 of this table are the schema's deprecated height and width. The size comes from
  // the constant above instead.
  model.AddOperator(kResize, {input, size}, {output}, kResizeOptions,
                    Table({{2, k.alignCorners, 1}, {3, k.halfPixelCenters, 1}}));
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  Image in{h, w, c, Random(static_cast<size_t>(h * w * c), 7)};
  std::copy(in.v.begin(), in.v.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);

  // Finds the two input positions around an output position on one axis, and the weight t of the
  // upper one. At row 0 with half-pixel centres, 0.5 * 0.6 - 0.5 = -0.2: floor -1 is clamped to 0
  // and ceil is 0, so low equals high and t = 0.8 has no effect.
  auto source = [&](int out, int inSize, int outSize, int* low, int* high, float* t) {
    // Aligned corners map the last output onto the last input, 4 * (2 / 4) = 2 for rows 5 and 3.
    // The test for outSize > 1 avoids a division by zero.
    const float scale = k.alignCorners && outSize > 1
                            ? static_cast<float>(inSize - 1) / static_cast<float>(outSize - 1)
                            : static_cast<float>(inSize) / static_cast<float>(outSize);
    const float at = k.halfPixelCenters ? (static_cast<float>(out) + 0.5f) * scale - 0.5f
                                        : static_cast<float>(out) * scale;
    const float floorAt = std::floor(at);
    *low = std::max(static_cast<int>(floorAt), 0);
    *high = std::min(static_cast<int>(std::ceil(at)), inSize - 1);
    *t = at - floorAt;
  };
  Image out{oh, ow, c, std::vector<float>(static_cast<size_t>(oh * ow * c))};
  for (int y = 0; y < oh; ++y) {
    int y0, y1, x0, x1;
    float ty, tx;
    // Depends on the row alone, so it is done once per row, while the column's positions are
    // worked out for each pixel.
    source(y, h, oh, &y0, &y1, &ty);
    for (int x = 0; x < ow; ++x) {
      source(x, w, ow, &x0, &x1, &tx);
      for (int ch = 0; ch < c; ++ch) {
        // Blends along the width in the upper and the lower row, then along the height between
        // those two results.
        const float top = in.at(y0, x0, ch) + (in.at(y0, x1, ch) - in.at(y0, x0, ch)) * tx;
        const float bottom = in.at(y1, x0, ch) + (in.at(y1, x1, ch) - in.at(y1, x0, ch)) * tx;
        out.at(y, x, ch) = top + (bottom - top) * ty;
      }
    }
  }
  ExpectNear(loaded.network->output(), out.v);
}

INSTANTIATE_TEST_SUITE_P(Operators, ResizeTest,
                         ::testing::Values(ResizeCase{"half_pixel_centers", false, true},
                                           ResizeCase{"align_corners", true, false},
                                           ResizeCase{"legacy", false, false}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) {
                           return std::string(info.param.name);
                         });

// The squeeze-and-excite block of the selfie models: global average (MEAN or a whole-input
// AVERAGE_POOL_2D), a 1x1 convolution with float16 weights behind DEQUANTIZE, hard-swish,
// sigmoid, and a broadcast multiply with the block's input, then ADD of a rank-1 constant
// with a fused RELU.
TEST(NetworkTest, SqueezeAndExciteBlockMatchesTheReference) {
  // Both ways of averaging are built into otherwise equal graphs and held to the same expected
  // values.
  for (bool mean : {true, false}) {
    SCOPED_TRACE(mean ? "MEAN" : "AVERAGE_POOL_2D");
    const int h = 4, w = 5, c = 3;
    // Float16 weights, including a negative and a subnormal one, exactly representable.
    const std::vector<uint16_t> half = {0x3c00, 0xbc00, 0x3800, 0x0001, 0x4000,
                                        0xb800, 0x3e00, 0x0000, 0xc000};
    // Must list the same values as half, in the same order: the model gets the half-precision
    // form, the reference below this one.
    const std::vector<float> weights = {1.0f, -1.0f, 0.5f, std::ldexp(1.0f, -24), 2.0f, -0.5f,
                                        1.5f, 0.0f,  -2.0f};
    const std::vector<float> bias = {0.1f, -0.2f, 0.3f};
    const std::vector<float> offset = {0.25f, -0.5f, 0.75f};
    TinyModel model;
    const int input = model.AddTensor({1, h, w, c});
    const int pooled = model.AddTensor({1, 1, 1, c});
    if (mean) {
      // Axes 1 and 2 are height and width. Option 0 is keep_dims, set so that the result stays
      // [1,1,1,c] and can feed the convolution.
      const int axes = model.AddInts({2}, {1, 2});
      model.AddOperator(kMean, {input, axes}, {pooled}, kReducerOptions, Table({{0, 1, 1}}));
    } else {
      // Ids 3 and 4 are the window's width and height, set to the whole input. With VALID that
      // leaves a single place, hence a 1x1 output whatever the stride.
      model.AddOperator(kAveragePool, {input}, {pooled}, kPoolOptions,
                        Table({{0, kValid, 1}, {1, 1, 4}, {2, 1, 4}, {3, w, 4}, {4, h, 4}}));
    }
    std::vector<uint8_t> halfBytes(half.size() * 2);
    memcpy(halfBytes.data(), half.data(), halfBytes.size());
    // The constant holds 9 half-precision values, 18 bytes. The convolution names the tensor after
    // it, which has no data of its own, so the loader has to carry the constant through
    // DEQUANTIZE; a filter that is truly computed is refused.
    const int halfFilter = model.AddTensor({c, 1, 1, c}, kFloat16, halfBytes);
    const int filter = model.AddTensor({c, 1, 1, c});
    model.AddOperator(kDequantize, {halfFilter}, {filter});
    const int biasTensor = model.AddFloats({c}, bias);
    const int squeezed = model.AddTensor({1, 1, 1, c});
    // The activation and dilations are not written, so the reader gets the schema's defaults: no
    // activation, dilation 1.
    model.AddOperator(kConv, {pooled, filter, biasTensor}, {squeezed}, kConvOptions,
                      Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}}));
    const int swished = model.AddTensor({1, 1, 1, c});
    model.AddOperator(kHardSwish, {squeezed}, {swished});
    const int gate = model.AddTensor({1, 1, 1, c});
    model.AddOperator(kLogistic, {swished}, {gate});
    const int scaled = model.AddTensor({1, h, w, c});
    // The gate [1,1,1,c] is stretched over height and width. This operator has no options table at
    // all, which must read as no activation.
    model.AddOperator(kMul, {input, gate}, {scaled});
    const int offsetTensor = model.AddFloats({c}, offset);
    const int output = model.AddTensor({1, h, w, c});
    // The rank-1 constant [c] lines up with the last axis, so it adds one offset per channel.
    model.AddOperator(kAdd, {scaled, offsetTensor}, {output}, kAddOptions,
                      Table({{0, kReluActivation, 1}}));
    Loaded loaded = Load(model, input, output);
    ASSERT_NE(loaded.network, nullptr) << loaded.error;
    Image in{h, w, c, Random(static_cast<size_t>(h * w * c), 8, -2.0f, 2.0f)};
    std::copy(in.v.begin(), in.v.end(), loaded.network->input());
    ASSERT_EQ(loaded.network->Run(), 0);

    std::vector<float> average(c, 0.0f), gates(c);
    // Each value is divided by h * w = 20 as it is added, so average holds the mean of each
    // channel when the loop ends.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) average[k] += in.at(y, x, k) / (h * w);
    for (int o = 0; o < c; ++o) {
      float sum = bias[o];
      // The filter is [c,1,1,c], so row o of the flat weights produces output o.
      for (int i = 0; i < c; ++i) sum += average[i] * weights[o * c + i];
      // Hard-swish is x * min(max(x + 3, 0), 6) / 6: for 1 it gives 4 / 6 = 0.667, and for
      // anything up to -3 it gives 0.
      const float swish = sum * std::min(std::max(sum + 3.0f, 0.0f), 6.0f) / 6.0f;
      gates[o] = 1.0f / (1.0f + std::exp(-swish));
    }
    std::vector<float> expected(in.v.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Channels are the fastest index, so i % c is the channel of element i. Both the gate and
      // the offset are chosen by it.
      expected[i] = std::max(in.v[i] * gates[i % c] + offset[i % c], 0.0f);
    }
    ExpectNear(loaded.network->output(), expected);
  }
}

struct MaxPoolCase {
  const char* name;
  // Height comes before width in each pair; the options table written in the test wants the width
  // first.
  int h, w, kh, kw, strideH, strideW;
  int8_t padding;
};

class MaxPoolTest : public ::testing::TestWithParam<MaxPoolCase> {};

TEST_P(MaxPoolTest, MatchesTheReference) {
  const MaxPoolCase& k = GetParam();
  const int c = 3;
  int oh, ow, top, left;
  // Pooling has no dilation, so 1 is passed and the window spans just its own size.
  Window(k.padding, k.h, k.kh, k.strideH, 1, &oh, &top);
  Window(k.padding, k.w, k.kw, k.strideW, 1, &ow, &left);
  TinyModel model;
  const int input = model.AddTensor({1, k.h, k.w, c});
  const int output = model.AddTensor({1, oh, ow, c});
  model.AddOperator(
      kMaxPool, {input}, {output}, kPoolOptions,
      Table({{0, k.padding, 1}, {1, k.strideW, 4}, {2, k.strideH, 4}, {3, k.kw, 4}, {4, k.kh, 4}}));
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  // All below zero, so that a padded place counted as zero would show.
  Image in{k.h, k.w, c, Random(static_cast<size_t>(k.h * k.w * c), 13, -2.0f, -0.5f)};
  std::copy(in.v.begin(), in.v.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);
  Image out{oh, ow, c, std::vector<float>(static_cast<size_t>(oh * ow * c))};
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int ch = 0; ch < c; ++ch) {
        // Starting from 0 would win over the inputs, which are all negative.
        float highest = -INFINITY;
        for (int ky = 0; ky < k.kh; ++ky)
          for (int kx = 0; kx < k.kw; ++kx) {
            // In same_3x2_strides_2x1, 7 rows need (4 - 1) * 2 + 3 - 7 = 2 padded rows, so top is
            // 1 and the first window begins at row -1.
            const int iy = y * k.strideH + ky - top, ix = x * k.strideW + kx - left;
            // Padded places are left out of the maximum instead of counting as zero.
            if (iy >= 0 && iy < k.h && ix >= 0 && ix < k.w)
              highest = std::max(highest, in.at(iy, ix, ch));
          }
        out.at(y, x, ch) = highest;
      }
  ExpectNear(loaded.network->output(), out.v);
}

INSTANTIATE_TEST_SUITE_P(
    Operators, MaxPoolTest,
    ::testing::Values(MaxPoolCase{"valid_2x2_stride_2", 6, 8, 2, 2, 2, 2, kValid},
                      MaxPoolCase{"same_3x2_strides_2x1", 7, 5, 3, 2, 2, 1, kSame}),
    [](const ::testing::TestParamInfo<MaxPoolCase>& info) { return std::string(info.param.name); });

// The body model pads before its strided VALID convolutions, unevenly, on every axis it likes.
TEST(NetworkTest, PadMatchesTheReference) {
  const int h = 3, w = 4, c = 2;
  // Pairs of before and after for the batch, height, width and channels: height 1 and 2, width 0
  // and 3, channels 2 and 1. The input [1,3,4,2] becomes [1,6,7,5].
  const std::vector<int32_t> pads = {0, 0, 1, 2, 0, 3, 2, 1};
  const int oh = h + 1 + 2, ow = w + 0 + 3, oc = c + 2 + 1;
  TinyModel model;
  const int input = model.AddTensor({1, h, w, c});
  const int paddings = model.AddInts({4, 2}, pads);
  const int output = model.AddTensor({1, oh, ow, oc});
  model.AddOperator(kPad, {input, paddings}, {output});
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  Image in{h, w, c, Random(static_cast<size_t>(h * w * c), 14)};
  std::copy(in.v.begin(), in.v.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);
  // Filled with the zeros that padding must produce; the loop then places the input over them,
  // shifted by the leading amounts 1, 0 and 2.
  Image out{oh, ow, oc, std::vector<float>(static_cast<size_t>(oh * ow * oc), 0.0f)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) out.at(y + 1, x, k + 2) = in.at(y, x, k);
  ExpectNear(loaded.network->output(), out.v);
}

// A reshape keeps the elements in order; the convolution after it shows the new layout.
TEST(NetworkTest, ReshapeKeepsTheElementsInOrder) {
  // All different, so elements that arrive in another order change the sums.
  const std::vector<float> weights = {1.0f, 2.0f, -1.0f, 0.5f};
  TinyModel model;
  const int input = model.AddTensor({1, 2, 3, 2});
  // The target shape as a second input. BodyGraph's reshape does without one and relies on the
  // output tensor's shape.
  const int shape = model.AddInts({4}, {1, 3, 1, 4});
  const int reshaped = model.AddTensor({1, 3, 1, 4});
  model.AddOperator(kReshape, {input, shape}, {reshaped});
  const int filter = model.AddFloats({1, 1, 1, 4}, weights);
  const int bias = model.AddFloats({1}, {0.0f});
  const int output = model.AddTensor({1, 3, 1, 1});
  model.AddOperator(kConv, {reshaped, filter, bias}, {output}, kConvOptions,
                    Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}}));
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  const std::vector<float> in = Random(12, 15);
  std::copy(in.begin(), in.end(), loaded.network->input());
  ASSERT_EQ(loaded.network->Run(), 0);
  std::vector<float> expected(3, 0.0f);
  // Pixel row of the new layout is elements row * 4 to row * 4 + 3. Row 1 is elements 4 to 7,
  // which were the last pixel of the first input row and the first pixel of the second.
  for (int row = 0; row < 3; ++row)
    for (int k = 0; k < 4; ++k) expected[row] += in[row * 4 + k] * weights[k];
  ExpectNear(loaded.network->output(), expected);
}

// A body model's outputs: a mask in logits from a convolution, and beside it a score from a
// branch of its own that needs an operator the builder lacks.
struct BodyGraph {
  TinyModel model;
  // Tensor indices, set by the constructor; the tests use them to choose which tensors to declare
  // as outputs.
  int input = -1, mask = -1, score = -1;
  // Member initialisers run before the constructor's body, so the values are ready when it copies
  // them into the model. Tests read them again to compute the expected mask.
  std::vector<float> filter = Random(3, 16), bias = {0.25f};

  // Both branches read the model's input and share nothing else, so one can be dropped without
  // touching the other.
  BodyGraph() {
    input = model.AddTensor({1, 4, 5, 3});
    const int filterTensor = model.AddFloats({1, 1, 1, 3}, filter);
    const int biasTensor = model.AddFloats({1}, bias);
    mask = model.AddTensor({1, 4, 5, 1});
    model.AddOperator(kConv, {input, filterTensor, biasTensor}, {mask}, kConvOptions,
                      Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}}));
    // A 2x2 window at stride 2 over 4x5 gives 2x2 places, the fifth column being left over. With 3
    // channels that makes the 12 elements of the score.
    const int pooled = model.AddTensor({1, 2, 2, 3});
    model.AddOperator(kMaxPool, {input}, {pooled}, kPoolOptions,
                      Table({{0, kValid, 1}, {1, 2, 4}, {2, 2, 4}, {3, 2, 4}, {4, 2, 4}}));
    score = model.AddTensor({1, 12});
    model.AddOperator(kReshape, {pooled}, {score});
  }
};

TEST(NetworkTest, KeepsTheMaskOfABodyModelAsProbabilities) {
  BodyGraph body;
  // The score is listed first, so picking the first output would fail here; the mask has to be
  // recognised by its shape.
  const std::vector<uint8_t> bytes = body.model.Finish(body.input, {body.score, body.mask});
  Graph graph;
  std::string error;
  ASSERT_TRUE(ReadTfliteGraph(bytes.data(), bytes.size(), &graph, &error)) << error;
  // Changes the graph in place, so it must come after reading and before Create, which then sees
  // one output.
  ASSERT_TRUE(KeepMaskOutput(&graph, &error)) << error;
  // The convolution and the sigmoid after it; the score's branch is gone.
  ASSERT_EQ(graph.operators.size(), 2u);
  EXPECT_EQ(graph.operators[0].type, OperatorType::kConv2d);
  EXPECT_EQ(graph.operators[1].type, OperatorType::kLogistic);
  auto network = Network::Create(graph, 1, &error);
  ASSERT_NE(network, nullptr) << error;
  EXPECT_EQ(network->output_shape(), (std::vector<int32_t>{1, 4, 5, 1}));
  const std::vector<float> in = Random(60, 17);
  std::copy(in.begin(), in.end(), network->input());
  ASSERT_EQ(network->Run(), 0);
  std::vector<float> expected(20);
  for (size_t i = 0; i < expected.size(); ++i) {
    // A 1x1 filter: each pixel's three channels are weighted and the bias is added. The sigmoid
    // below is the one KeepMaskOutput appended, since the model itself ends in the logit.
    float logit = body.bias[0];
    for (size_t k = 0; k < 3; ++k) logit += in[3 * i + k] * body.filter[k];
    expected[i] = 1.0f / (1.0f + std::exp(-logit));
  }
  ExpectNear(network->output(), expected);
}

TEST(NetworkTest, RefusesABodyModelWithoutOneMask) {
  struct Case {
    const char* name;
    // A function rather than a list, because the tensor indices are known once a BodyGraph has
    // been built.
    std::function<std::vector<int32_t>(const BodyGraph&)> outputs;
    const char* message;
  };
  const Case cases[] = {
      {"no mask", [](const BodyGraph& b) { return std::vector<int32_t>{b.score}; },
       "no output of the model is a mask [1,4,5,1]"},
      {"the mask twice",
       [](const BodyGraph& b) {
         // The same tensor named twice counts as two candidates, so the choice is refused even
         // though both are equal.
         return std::vector<int32_t>{b.mask, b.score, b.mask};
       },
       "two outputs shaped [1,4,5,1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyGraph body;
    const std::vector<uint8_t> bytes = body.model.Finish(body.input, c.outputs(body));
    Graph graph;
    std::string error;
    // Reading must succeed, so that the refusal is known to come from KeepMaskOutput.
    ASSERT_TRUE(ReadTfliteGraph(bytes.data(), bytes.size(), &graph, &error)) << error;
    EXPECT_FALSE(KeepMaskOutput(&graph, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Graphs the loader must refuse, each built by changing one thing in a valid 1x1 convolution
// [1,4,4,2] -> [1,4,4,3] (or a graph of its own), with the message that names the fault.
struct RefusedCase {
  const char* name;
  // Adds the tensors and operators and stores the indices of the model's input and output, which
  // Load then declares.
  std::function<void(TinyModel&, int* input, int* output)> build;
  // Searched for inside the error, so it may be a part of the message. Messages that name a tensor
  // or operator number depend on the order in which build adds them.
  const char* message;
};

// A valid pointwise convolution unless the arguments say otherwise.
void Convolution(TinyModel& m, int* input, int* output, Options options = nullptr,
                 std::vector<int32_t> filterShape = {3, 1, 1, 2},
                 std::vector<int32_t> outputShape = {1, 4, 4, 3}, uint8_t optionsType = 1,
                 std::vector<float> filterValues = {}) {
  *input = m.AddTensor({1, 4, 4, 2});
  // Empty means random values that fit the shape, so a caller wanting a wrong amount of data must
  // pass at least one value.
  if (filterValues.empty()) filterValues = Random(Count(filterShape), 9);
  const int filter = m.AddFloats(filterShape, filterValues);
  // One bias value per output channel, the filter's first dimension.
  const int bias = m.AddFloats({filterShape[0]}, Random(static_cast<size_t>(filterShape[0]), 10));
  *output = m.AddTensor(outputShape);
  // Null means the usual options: SAME, strides of 1 and no activation. A caller that changes one
  // field has to pass the whole table.
  if (!options) options = Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}});
  m.AddOperator(kConv, {*input, filter, bias}, {*output}, optionsType, options);
}

const RefusedCase kRefused[] = {
    {"options of another operator",
     [](TinyModel& m, int* i, int* o) {
       // The table still has a convolution's fields; the type beside it is all that changes.
       Convolution(m, i, o, nullptr, {3, 1, 1, 2}, {1, 4, 4, 3}, kPoolOptions);
     },
     "carries options of type 5"},
    {"tanh activation",
     [](TinyModel& m, int* i, int* o) {
       Convolution(m, i, o, Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}, {3, kTanhActivation, 1}}));
     },
     "unsupported padding or activation"},
    {"zero stride",
     [](TinyModel& m, int* i, int* o) {
       // The strides are left out, and a missing int reads as the schema's default of 0.
       Convolution(m, i, o, Table({{0, kSame, 1}}));
     },
     "strides 0x0"},
    {"wrong output shape",
     [](TinyModel& m, int* i, int* o) {
       Convolution(m, i, o, nullptr, {3, 1, 1, 2}, {1, 2, 2, 3});
     },
     "is [1,2,2,3] where the operator makes [1,4,4,3]"},
    {"grouped convolution",
     [](TinyModel& m, int* i, int* o) {
       // The filter takes 1 channel while the input has 2, which TensorFlow Lite would read as two
       // groups.
       Convolution(m, i, o, nullptr, {3, 1, 1, 1});
     },
     "grouped convolution is not supported"},
    {"filter larger than the input",
     [](TinyModel& m, int* i, int* o) {
       // A 5x5 filter on a 4x4 input has no place to stand under VALID. SAME would pad it, so the
       // padding is changed as well.
       Convolution(m, i, o, Table({{0, kValid, 1}, {1, 1, 4}, {2, 1, 4}}), {3, 5, 5, 2});
     },
     "filter is larger than the input"},
    {"weight not finite",
     [](TinyModel& m, int* i, int* o) {
       Convolution(m, i, o, nullptr, {3, 1, 1, 2}, {1, 4, 4, 3}, kConvOptions,
                   {1, 2, 3, NAN, 5, 6});
     },
     "not a finite number"},
    {"filter computed, not constant",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // A tensor without data that is not the model's input. The -1 in the operator below marks
       // an optional input, the bias, as absent, so the filter is the one thing to object to.
       const int filter = m.AddTensor({3, 1, 1, 2});
       *o = m.AddTensor({1, 4, 4, 3});
       m.AddOperator(kConv, {*i, filter, -1}, {*o}, kConvOptions,
                     Table({{0, kSame, 1}, {1, 1, 4}, {2, 1, 4}}));
     },
     "computed where a constant belongs"},
    {"tensor read before it is computed",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       const int middle = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       // The two operators are in the wrong order: this one reads middle, which the next one
       // writes.
       m.AddOperator(kRelu, {middle}, {*o});
       m.AddOperator(kRelu, {*i}, {middle});
     },
     "read before any operator computes it"},
    {"tensor computed twice",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kRelu, {*i}, {*o});
       m.AddOperator(kLogistic, {*i}, {*o});
     },
     "already computed"},
    {"output never computed",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // The operator writes here, so the declared output has no source.
       const int other = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kRelu, {*i}, {other});
     },
     "no operator computes the model's output"},
    {"a side branch that nothing reads",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       // This is tensor 2, after the input 0 and the output 1, and its operator is number 1; the
       // message names both.
       const int unread = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kRelu, {*i}, {*o});
       m.AddOperator(kLogistic, {*i}, {unread});
     },
     "operator 1 (LOGISTIC): nothing reads its output tensor 2"},
    {"a convolution whose result nothing reads",
     [](TinyModel& m, int* i, int* o) {
       // Convolution adds the input, filter, bias and result as tensors 0 to 3, so its unread
       // result is tensor 3. The model's real output comes from the RELU added after it.
       int convolved = -1;
       Convolution(m, i, &convolved);
       *o = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kRelu, {*i}, {*o});
     },
     "operator 0 (CONV_2D): nothing reads its output tensor 3"},
    {"unsupported builtin",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kTanh, {*i}, {*o});
     },
     "builtin code 28, which is not supported"},
    {"partial average pooling",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 2, 2, 2});
       // The shapes are right for a 2x2 window at stride 2, so the refusal is about the window not
       // covering the input.
       m.AddOperator(kAveragePool, {*i}, {*o}, kPoolOptions,
                     Table({{0, kValid, 1}, {1, 2, 4}, {2, 2, 4}, {3, 2, 4}, {4, 2, 4}}));
     },
     "only pooling over the whole input"},
    {"mean without keep_dims",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       const int axes = m.AddInts({2}, {1, 2});
       *o = m.AddTensor({1, 2});
       // Option 0, keep_dims, is 0, and the output's shape [1,2] agrees with that.
       m.AddOperator(kMean, {*i, axes}, {*o}, kReducerOptions, Table({{0, 0, 1}}));
     },
     "keeps them"},
    {"mean over channels",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // Axes 2 and 3 are width and channels. The output [1,4,1,1] is what such a mean gives, so
       // the axes are the sole objection.
       const int axes = m.AddInts({2}, {2, 3});
       *o = m.AddTensor({1, 4, 1, 1});
       m.AddOperator(kMean, {*i, axes}, {*o}, kReducerOptions, Table({{0, 1, 1}}));
     },
     "only a mean over height and width"},
    {"shapes that do not broadcast",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // Three values against two channels: sizes broadcast when they are equal or one of them is
       // 1.
       const int other = m.AddFloats({3}, {1, 2, 3});
       *o = m.AddTensor({1, 4, 4, 3});
       m.AddOperator(kAdd, {*i, other}, {*o});
     },
     "do not broadcast"},
    {"resize with both corner modes",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       const int size = m.AddInts({2}, {8, 8});
       *o = m.AddTensor({1, 8, 8, 2});
       m.AddOperator(kResize, {*i, size}, {*o}, kResizeOptions, Table({{2, 1, 1}, {3, 1, 1}}));
     },
     "together are not supported"},
    {"resize to a computed size",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // An integer tensor with no data, so the target size is unknown while the network is being
       // built.
       const int size = m.AddTensor({2}, kInt32);
       *o = m.AddTensor({1, 8, 8, 2});
       m.AddOperator(kResize, {*i, size}, {*o});
     },
     "not a constant pair"},
    {"dequantize of a computed tensor",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       // The input is the model's own float32 tensor, neither constant nor half precision.
       m.AddOperator(kDequantize, {*i}, {*o});
     },
     "only constant float16 tensors"},
    {"transposed convolution without parameters",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 2, 2, 2});
       const int filter = m.AddFloats({2, 2, 2, 2}, Random(16, 11));
       const int bias = m.AddFloats({2}, {0, 0});
       *o = m.AddTensor({1, 4, 4, 2});
       // Four bytes of custom options, where AddTransposeConv writes twelve.
       m.AddOperator(kCustom, {*i, filter, bias}, {*o}, 0, nullptr, {1, 0, 0, 0},
                     "Convolution2DTransposeBias");
     },
     "lacks its parameters"},
    {"transposed convolution of the wrong size",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 2, 2, 2});
       const int filter = m.AddFloats({2, 2, 2, 2}, Random(16, 12));
       const int bias = m.AddFloats({2}, {0, 0});
       *o = m.AddTensor({1, 5, 5, 2});
       // Padding 1 is SAME, so 2 rows at stride 2 make 4; the tensor declares 5.
       m.AddTransposeConv({*i, filter, bias}, *o, 1, 2, 2);
     },
     "where the operator makes [1,4,4,2]"},
    {"int8 tensor",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2}, kInt8);
       m.AddOperator(kRelu, {*i}, {*o});
     },
     "element type 9"},
    {"constant of the wrong size",
     [](TinyModel& m, int* i, int* o) {
       // Three floats take 12 bytes, while the shape [3,1,1,2] asks for 6 elements.
       Convolution(m, i, o, nullptr, {3, 1, 1, 2}, {1, 4, 4, 3}, kConvOptions, {1, 2, 3});
     },
     "has 12 bytes of data for 6 elements"},
    {"pad with a computed padding",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       const int paddings = m.AddTensor({4, 2}, kInt32);
       *o = m.AddTensor({1, 4, 4, 2});
       m.AddOperator(kPad, {*i, paddings}, {*o});
     },
     "paddings are not a constant [4,2] of integers"},
    {"pad by a negative amount",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       // The output's height is 4 - 1 = 3, so the shapes agree and the negative amount itself is
       // refused.
       const int paddings = m.AddInts({4, 2}, {0, 0, -1, 0, 0, 0, 0, 0});
       *o = m.AddTensor({1, 3, 4, 2});
       m.AddOperator(kPad, {*i, paddings}, {*o});
     },
     "padding -1,0 of axis 1"},
    {"reshape that loses elements",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 16});
       // The input has 4 * 4 * 2 = 32 elements and the output 16.
       m.AddOperator(kReshape, {*i}, {*o});
     },
     "does not hold the 32 elements"},
    {"max pooling with a one-pixel window",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       // Such a window at stride 1 would just copy its input.
       m.AddOperator(kMaxPool, {*i}, {*o}, kPoolOptions,
                     Table({{0, kValid, 1}, {1, 1, 4}, {2, 1, 4}, {3, 1, 4}, {4, 1, 4}}));
     },
     "a 1x1 window with strides 1x1"},
    {"tensor index out of range",
     [](TinyModel& m, int* i, int* o) {
       *i = m.AddTensor({1, 4, 4, 2});
       *o = m.AddTensor({1, 4, 4, 2});
       // The model has tensors 0 and 1, so the index must be caught before it is used to look a
       // tensor up.
       m.AddOperator(kRelu, {7}, {*o});
     },
     "names tensor 7, which does not exist"},
};

TEST(NetworkTest, RefusesWhatItCannotRunWithAMessage) {
  // Each case gets a fresh model. The checks are expectations, so one failing case does not hide
  // the rest, and the trace names the case.
  for (const RefusedCase& c : kRefused) {
    SCOPED_TRACE(c.name);
    TinyModel model;
    int input = -1, output = -1;
    c.build(model, &input, &output);
    Loaded loaded = Load(model, input, output);
    EXPECT_EQ(loaded.network, nullptr);
    EXPECT_NE(loaded.error.find(c.message), std::string::npos) << loaded.error;
  }
}

// Shows that the unchanged convolution loads and runs. Without this, the cases derived from it
// could be refused for a reason they all share.
TEST(NetworkTest, RunsTheValidBaseOfTheRefusedCases) {
  TinyModel model;
  int input, output;
  Convolution(model, &input, &output);
  Loaded loaded = Load(model, input, output);
  ASSERT_NE(loaded.network, nullptr) << loaded.error;
  EXPECT_EQ(loaded.network->input_shape(), (std::vector<int32_t>{1, 4, 4, 2}));
  EXPECT_EQ(loaded.network->output_shape(), (std::vector<int32_t>{1, 4, 4, 3}));
  EXPECT_EQ(loaded.network->Run(), 0);
}

}  // namespace
}  // namespace effects::segmentation
