/*
 * Decodes a TensorFlow Lite flatbuffer into a plain Graph of tensors and operators, without
 * generated schema code. Reader first verifies the tables, then reads the tensors, the graph's
 * inputs and outputs, and the operators, in that order, because the later steps check their
 * indices against the tensor count. A failure ends the reading with one message in the caller's
 * error string. Constant tensors keep pointers into the file's bytes, so those bytes must outlive
 * the graph. KeepMaskOutput then takes a graph that was read successfully and cuts it down to the
 * operators behind one mask output.
 */
#include "effects/segmentation/tflite_graph.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace effects::segmentation {
namespace {

using flatbuffers::Offset;
using flatbuffers::String;
using flatbuffers::Table;
using flatbuffers::Vector;
using flatbuffers::Verifier;
using TableVector = Vector<Offset<Table>>;

// Table field ids of the TensorFlow Lite schema. A field's vtable slot is 4 + 2 * id.
namespace model_field {
// The ids are fixed by the file format; gaps in the numbering are fields this code does not read.
constexpr int kOperatorCodes = 1, kSubgraphs = 2, kBuffers = 4;
}
namespace code_field {
constexpr int kDeprecatedBuiltinCode = 0, kCustomCode = 1, kBuiltinCode = 3;
}
namespace subgraph_field {
constexpr int kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3;
}
namespace tensor_field {
// kSparsity is only tested for presence, never followed, which is why VerifyTensor does not check
// it.
constexpr int kShape = 0, kType = 1, kBuffer = 2, kSparsity = 6;
}
namespace buffer_field {
constexpr int kData = 0, kOffset = 1;
}
namespace operator_field {
constexpr int kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kOptionsType = 3, kOptions = 4,
              kCustomOptions = 5;
}

// Builtin operator codes.
enum BuiltinCode : int32_t {
  // These numbers are stored in model files, so they cannot be renumbered. A code without a row in
  // kBuiltinOperators is refused, except kCodeCustom, which is matched by name.
  kCodeAdd = 0,
  kCodeAveragePool2d = 1,
  kCodeConv2d = 3,
  kCodeDepthwiseConv2d = 4,
  kCodeDequantize = 6,
  kCodeLogistic = 14,
  kCodeMaxPool2d = 17,
  kCodeMul = 18,
  kCodeRelu = 19,
  kCodeReluMinus1To1 = 20,
  kCodeRelu6 = 21,
  kCodeReshape = 22,
  kCodeResizeBilinear = 23,
  kCodeCustom = 32,
  kCodePad = 34,
  kCodeMean = 40,
  kCodeHardSwish = 117,
};

// Values of the builtin_options union's type field.
enum OptionsType : uint8_t {
  // In the table below this value also tells ReadOperator to leave an operator's options unread.
  kOptionsNone = 0,
  kOptionsConv2d = 1,
  kOptionsDepthwiseConv2d = 2,
  kOptionsPool2d = 5,
  kOptionsAdd = 11,
  kOptionsResizeBilinear = 15,
  kOptionsMul = 21,
  kOptionsReducer = 27,
};

// The builtin operators the graph takes: how many inputs each has (the last
// `optionalInputs` of them may be left out) and the type of its options.
struct BuiltinOperator {
  BuiltinCode code;
  OperatorType type;
  // Counts the optional ones too: CONV_2D, with 3 and 1, takes two or three inputs.
  size_t inputs;
  size_t optionalInputs;
  OptionsType options;
};
// Searched by code, so the order of the rows is free. A new row whose options matter also needs a
// case in ReadOperator's switch.
constexpr BuiltinOperator kBuiltinOperators[] = {
    {kCodeAdd, OperatorType::kAdd, 2, 0, kOptionsAdd},
    {kCodeAveragePool2d, OperatorType::kAveragePool2d, 1, 0, kOptionsPool2d},
    {kCodeConv2d, OperatorType::kConv2d, 3, 1, kOptionsConv2d},
    {kCodeDepthwiseConv2d, OperatorType::kDepthwiseConv2d, 3, 1, kOptionsDepthwiseConv2d},
    {kCodeDequantize, OperatorType::kDequantize, 1, 0, kOptionsNone},
    {kCodeLogistic, OperatorType::kLogistic, 1, 0, kOptionsNone},
    {kCodeMaxPool2d, OperatorType::kMaxPool2d, 1, 0, kOptionsPool2d},
    {kCodeMul, OperatorType::kMul, 2, 0, kOptionsMul},
    // The paddings are a constant input; PAD's options table is empty.
    {kCodePad, OperatorType::kPad, 2, 0, kOptionsNone},
    {kCodeRelu, OperatorType::kRelu, 1, 0, kOptionsNone},
    {kCodeReluMinus1To1, OperatorType::kReluMinus1To1, 1, 0, kOptionsNone},
    {kCodeRelu6, OperatorType::kRelu6, 1, 0, kOptionsNone},
    // The new shape is the output tensor's own; the optional shape input and the options
    // repeat it.
    {kCodeReshape, OperatorType::kReshape, 2, 1, kOptionsNone},
    {kCodeResizeBilinear, OperatorType::kResizeBilinear, 2, 0, kOptionsResizeBilinear},
    {kCodeMean, OperatorType::kMean, 2, 0, kOptionsReducer},
    {kCodeHardSwish, OperatorType::kHardSwish, 1, 0, kOptionsNone},
};

// Compared byte for byte with the custom code in the file, and shown as the operator's name in
// messages.
constexpr char kTransposeConvBiasName[] = "Convolution2DTransposeBias";

// Sizes past which a file is not one of ours, well above the selfie models.
constexpr size_t kMaxTensors = 1 << 16;
constexpr size_t kMaxOperators = 1 << 16;
constexpr int32_t kMaxDimension = 1 << 16;
// Caps a tensor at 2^26 elements, 256 MiB at four bytes each; the cap also keeps the running
// product in ReadTensors far from overflow.
constexpr int64_t kMaxElements = int64_t{1} << 26;
constexpr size_t kMaxRank = 6;
// The verifier asserts on buffers of 2 GiB and more.
constexpr size_t kMaxFileSize = size_t{1} << 30;
// Operator index for indices that belong to the graph itself.
constexpr size_t kNoOperator = ~size_t{0};

// Id 3 gives slot 10: the first two 16-bit entries of a vtable hold sizes, and each field takes
// one entry after them.
constexpr flatbuffers::voffset_t Slot(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// An absent field gives defaultValue, so a caller has to pass the schema's default. T must have
// the width that was verified for the field.
template <typename T>
T Scalar(const Table* table, int id, T defaultValue) {
  return table->GetField<T>(Slot(id), defaultValue);
}

// Null when the field is absent, which readers must handle even in a verified file.
template <typename T>
const T* Pointer(const Table* table, int id) {
  return table->GetPointer<const T*>(Slot(id));
}

// An absent field passes, since reading it yields a default; a present one must lie inside the
// buffer and be aligned.
template <typename T>
bool VerifyScalar(const Table* table, const Verifier& verifier, int id) {
  return table->VerifyField<T>(verifier, Slot(id), sizeof(T));
}

// An optional vector of scalars.
template <typename T>
bool VerifyScalarVector(const Table* table, Verifier& verifier, int id) {
  // The offset is checked before Pointer follows it, and the vector's extent after; an absent
  // vector is null and passes both.
  return table->VerifyOffset(verifier, Slot(id)) &&
         verifier.VerifyVector(Pointer<Vector<T>>(table, id));
}

// An optional vector of tables, each checked by verifyElement.
template <typename VerifyElement>
bool VerifyTableVector(const Table* table, Verifier& verifier, int id,
                       VerifyElement verifyElement) {
  // The order matters: the field's offset, then the vector's extent, then the elements, as each
  // step reads memory that the one before it has checked.
  if (!table->VerifyOffset(verifier, Slot(id))) return false;
  const TableVector* vector = Pointer<TableVector>(table, id);
  if (!verifier.VerifyVector(vector)) return false;
  if (vector == nullptr) return true;
  for (flatbuffers::uoffset_t i = 0; i < vector->size(); ++i) {
    // VerifyVector covers the stored offsets, not the tables they lead to, so verifyElement has to
    // begin with VerifyTableStart.
    const Table* element = vector->Get(i);
    if (element == nullptr || !verifyElement(element, verifier)) return false;
  }
  return true;
}

// VerifyTableStart and EndTable go in pairs, because the verifier counts nesting depth between
// them. An early false skips EndTable, but then the whole read is given up.
bool VerifyOperatorCode(const Table* code, Verifier& verifier) {
  return code->VerifyTableStart(verifier) &&
         VerifyScalar<int8_t>(code, verifier, code_field::kDeprecatedBuiltinCode) &&
         code->VerifyOffset(verifier, Slot(code_field::kCustomCode)) &&
         verifier.VerifyString(Pointer<String>(code, code_field::kCustomCode)) &&
         VerifyScalar<int32_t>(code, verifier, code_field::kBuiltinCode) && verifier.EndTable();
}

// The types named here must match those ReadTensors uses: a field read there without being
// verified here could lie past the end of the buffer.
bool VerifyTensor(const Table* tensor, Verifier& verifier) {
  return tensor->VerifyTableStart(verifier) &&
         VerifyScalarVector<int32_t>(tensor, verifier, tensor_field::kShape) &&
         VerifyScalar<int8_t>(tensor, verifier, tensor_field::kType) &&
         VerifyScalar<uint32_t>(tensor, verifier, tensor_field::kBuffer) && verifier.EndTable();
}

// Options tables are verified where they are read, once the operator's kind is known.
bool VerifyOperator(const Table* op, Verifier& verifier) {
  return op->VerifyTableStart(verifier) &&
         VerifyScalar<uint32_t>(op, verifier, operator_field::kOpcodeIndex) &&
         VerifyScalarVector<int32_t>(op, verifier, operator_field::kInputs) &&
         VerifyScalarVector<int32_t>(op, verifier, operator_field::kOutputs) &&
         VerifyScalar<uint8_t>(op, verifier, operator_field::kOptionsType) &&
         op->VerifyOffset(verifier, Slot(operator_field::kOptions)) &&
         VerifyScalarVector<uint8_t>(op, verifier, operator_field::kCustomOptions) &&
         verifier.EndTable();
}

// Verification descends into the tensors and operators of every subgraph, although only the first
// subgraph is read later.
bool VerifySubgraph(const Table* subgraph, Verifier& verifier) {
  return subgraph->VerifyTableStart(verifier) &&
         VerifyTableVector(subgraph, verifier, subgraph_field::kTensors, VerifyTensor) &&
         VerifyScalarVector<int32_t>(subgraph, verifier, subgraph_field::kInputs) &&
         VerifyScalarVector<int32_t>(subgraph, verifier, subgraph_field::kOutputs) &&
         VerifyTableVector(subgraph, verifier, subgraph_field::kOperators, VerifyOperator) &&
         verifier.EndTable();
}

// The data vector is checked for its extent only; whether its size suits a tensor is found out in
// ReadTensors.
bool VerifyBuffer(const Table* buffer, Verifier& verifier) {
  return buffer->VerifyTableStart(verifier) &&
         VerifyScalarVector<uint8_t>(buffer, verifier, buffer_field::kData) &&
         VerifyScalar<uint64_t>(buffer, verifier, buffer_field::kOffset) && verifier.EndTable();
}

// Passing proves the layout, not the meaning: indices, types and dimensions still hold whatever
// the file says and are checked as they are read.
bool VerifyModel(const Table* model, Verifier& verifier) {
  return model->VerifyTableStart(verifier) &&
         VerifyTableVector(model, verifier, model_field::kOperatorCodes, VerifyOperatorCode) &&
         VerifyTableVector(model, verifier, model_field::kSubgraphs, VerifySubgraph) &&
         VerifyTableVector(model, verifier, model_field::kBuffers, VerifyBuffer) &&
         verifier.EndTable();
}

// Reads one file. Methods return false once Fail has set the message, and their callers pass that
// false straight up, so the first problem found is the one reported.
class Reader {
 public:
  // The verifier gets a size of 0 for a file over the limit so that its assertion does not fire;
  // Read refuses such a file before the verifier is used.
  Reader(const uint8_t* data, size_t size, std::string* error)
      : data_(data), size_(size), verifier_(data, size < kMaxFileSize ? size : 0), error_(error) {}

  bool Read(Graph* graph);

 private:
  // Returns false so that a caller can report and leave in one statement.
  bool Fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }
  bool ReadTensors(const Table* subgraph, const TableVector* buffers, Graph* graph);
  bool ReadIndices(const Vector<int32_t>* indices, size_t tensorCount, bool optional,
                   std::vector<int32_t>* out, const char* what, size_t opIndex);
  bool ReadOperator(size_t index, const Table* op, const TableVector* codes, size_t tensorCount,
                    Operator* out);
  // Verifies the options table of `op` against the scalar fields read from it, each given as
  // {field id, size}. Null options are fine: every field takes its default.
  bool VerifyOptions(const Table* options, std::initializer_list<std::pair<int, size_t>> fields);

  // Borrowed: the caller keeps the bytes, and tensors still point into them after the Reader is
  // gone.
  const uint8_t* data_;
  size_t size_;
  Verifier verifier_;
  std::string* error_;
};

bool Reader::VerifyOptions(const Table* options,
                           std::initializer_list<std::pair<int, size_t>> fields) {
  if (options == nullptr) return true;
  if (!options->VerifyTableStart(verifier_)) return false;
  for (const auto& [id, field_size] : fields) {
    // Only the widths that the known options use are handled; another size counts as damage, so a
    // wider field needs a new branch.
    bool ok = field_size == 1   ? VerifyScalar<uint8_t>(options, verifier_, id)
              : field_size == 4 ? VerifyScalar<int32_t>(options, verifier_, id)
                                : false;
    if (!ok) return false;
  }
  return verifier_.EndTable();
}

// Starts from an empty graph; after a failure the graph may be half filled.
bool Reader::Read(Graph* graph) {
  *graph = Graph();
  // The first 8 bytes are the root offset and the identifier, both read below before the verifier
  // has checked any table.
  if (size_ < 8 || size_ >= kMaxFileSize) {
    return Fail(FormatMessage("a %zu-byte file is not a model", size_));
  }
  if (!flatbuffers::BufferHasIdentifier(data_, "TFL3")) {
    return Fail("not a TensorFlow Lite flatbuffer (no \"TFL3\" identifier)");
  }
  const flatbuffers::uoffset_t rootOffset = flatbuffers::ReadScalar<flatbuffers::uoffset_t>(data_);
  // The root table must start after those 8 bytes and leave room for its own 4-byte vtable offset.
  // The subtraction cannot wrap, because size_ is at least 8 here.
  if (!verifier_.VerifyAlignment(0, sizeof(flatbuffers::uoffset_t)) || rootOffset < 8 ||
      rootOffset > size_ - 4) {
    return Fail("damaged flatbuffer: bad root offset");
  }
  const Table* model = reinterpret_cast<const Table*>(data_ + rootOffset);
  // From here on Get and Pointer follow offsets without bounds checks, so this has to come before
  // any table is read.
  if (!VerifyModel(model, verifier_)) return Fail("damaged flatbuffer: verification failed");

  const TableVector* subgraphs = Pointer<TableVector>(model, model_field::kSubgraphs);
  if (subgraphs == nullptr || subgraphs->size() == 0) return Fail("the model has no subgraph");
  const Table* subgraph = subgraphs->Get(0);
  const TableVector* buffers = Pointer<TableVector>(model, model_field::kBuffers);
  const TableVector* codes = Pointer<TableVector>(model, model_field::kOperatorCodes);

  if (!ReadTensors(subgraph, buffers, graph)) return false;
  const size_t tensorCount = graph->tensors.size();
  if (!ReadIndices(Pointer<Vector<int32_t>>(subgraph, subgraph_field::kInputs), tensorCount, false,
                   &graph->inputs, "the graph's input", kNoOperator) ||
      !ReadIndices(Pointer<Vector<int32_t>>(subgraph, subgraph_field::kOutputs), tensorCount, false,
                   &graph->outputs, "the graph's output", kNoOperator)) {
    return false;
  }
  const TableVector* operators = Pointer<TableVector>(subgraph, subgraph_field::kOperators);
  if (operators == nullptr || operators->size() == 0) return Fail("the model has no operator");
  if (operators->size() > kMaxOperators) {
    return Fail(FormatMessage("%u operators are more than a model of ours has", operators->size()));
  }
  graph->operators.resize(operators->size());
  for (size_t i = 0; i < operators->size(); ++i) {
    if (!ReadOperator(i, operators->Get(static_cast<flatbuffers::uoffset_t>(i)), codes, tensorCount,
                      &graph->operators[i])) {
      return false;
    }
  }
  return true;
}

bool Reader::ReadTensors(const Table* subgraph, const TableVector* buffers, Graph* graph) {
  const TableVector* tensors = Pointer<TableVector>(subgraph, subgraph_field::kTensors);
  if (tensors == nullptr || tensors->size() == 0) return Fail("the model has no tensor");
  if (tensors->size() > kMaxTensors) {
    return Fail(FormatMessage("%u tensors are more than a model of ours has", tensors->size()));
  }
  graph->tensors.resize(tensors->size());
  for (flatbuffers::uoffset_t i = 0; i < tensors->size(); ++i) {
    const Table* source = tensors->Get(i);
    Tensor& tensor = graph->tensors[i];
    const auto* shape = Pointer<Vector<int32_t>>(source, tensor_field::kShape);
    // No shape means rank 0, which leaves `elements` at 1: a scalar.
    const size_t rank = shape == nullptr ? 0 : shape->size();
    if (rank > kMaxRank) return Fail(FormatMessage("tensor %u has rank %zu", i, rank));
    int64_t elements = 1;
    for (size_t d = 0; d < rank; ++d) {
      const int32_t dimension = shape->Get(static_cast<flatbuffers::uoffset_t>(d));
      if (dimension < 1 || dimension > kMaxDimension) {
        return Fail(FormatMessage("tensor %u has dimension %d", i, dimension));
      }
      elements *= dimension;
      // Tested after each factor: the product was at most 2^26 and a dimension is at most 2^16, so
      // it reaches 2^42 at most and fits 64 bits.
      if (elements > kMaxElements) return Fail(FormatMessage("tensor %u is too large", i));
      tensor.shape.push_back(dimension);
    }
    const int8_t type = Scalar<int8_t>(source, tensor_field::kType, 0);
    size_t elementSize = 0;
    switch (type) {
      case static_cast<int8_t>(TensorType::kFloat32):
        elementSize = 4;
        break;
      case static_cast<int8_t>(TensorType::kFloat16):
        elementSize = 2;
        break;
      case static_cast<int8_t>(TensorType::kInt32):
        elementSize = 4;
        break;
      default:
        return Fail(
            FormatMessage("tensor %u has element type %d, which is not supported", i, type));
    }
    tensor.type = static_cast<TensorType>(type);
    if (source->CheckField(Slot(tensor_field::kSparsity))) {
      return Fail(FormatMessage("tensor %u is sparse, which is not supported", i));
    }
    // An absent field reads as 0, so even a tensor without data needs a buffer 0 to exist.
    const uint32_t bufferIndex = Scalar<uint32_t>(source, tensor_field::kBuffer, 0);
    if (buffers == nullptr || bufferIndex >= buffers->size()) {
      return Fail(FormatMessage("tensor %u names buffer %u, which does not exist", i, bufferIndex));
    }
    const Table* buffer = buffers->Get(bufferIndex);
    // Offsets 0 and 1 both pass as data held inside the flatbuffer.
    if (Scalar<uint64_t>(buffer, buffer_field::kOffset, 0) > 1) {
      return Fail(FormatMessage("tensor %u keeps its data outside the flatbuffer", i));
    }
    const auto* contents = Pointer<Vector<uint8_t>>(buffer, buffer_field::kData);
    // An empty buffer marks a tensor without constant contents, such as one an operator computes;
    // its data and size keep their initial values.
    if (contents != nullptr && contents->size() > 0) {
      // A float32 tensor of [1,2,2,3] has 12 elements and must bring exactly 48 bytes, so that its
      // data can be indexed by its shape.
      if (contents->size() != static_cast<size_t>(elements) * elementSize) {
        return Fail(FormatMessage("tensor %u has %u bytes of data for %lld elements", i,
                                  contents->size(), static_cast<long long>(elements)));
      }
      tensor.data = contents->data();
      tensor.size = contents->size();
    }
  }
  return true;
}

// A missing vector gives an empty list and succeeds; callers that need entries check the count
// themselves. With `optional` set, -1 is kept in the list as the mark of an input left out, so
// positions still line up.
bool Reader::ReadIndices(const Vector<int32_t>* indices, size_t tensorCount, bool optional,
                         std::vector<int32_t>* out, const char* what, size_t opIndex) {
  out->clear();
  if (indices == nullptr) return true;
  for (flatbuffers::uoffset_t i = 0; i < indices->size(); ++i) {
    const int32_t index = indices->Get(i);
    if ((index < 0 && !(optional && index == -1)) ||
        (index >= 0 && static_cast<size_t>(index) >= tensorCount)) {
      const std::string where =
          opIndex == kNoOperator ? std::string() : FormatMessage("operator %zu: ", opIndex);
      return Fail(
          FormatMessage("%s%s names tensor %d, which does not exist", where.c_str(), what, index));
    }
    out->push_back(index);
  }
  return true;
}

// Clears *ok on an unknown code but never sets it, so one flag can gather the results of several
// checks.
Activation ReadActivation(int8_t code, bool* ok) {
  switch (code) {
    case 0:
      return Activation::kNone;
    case 1:
      return Activation::kRelu;
    case 2:
      return Activation::kReluMinus1To1;
    case 3:
      return Activation::kRelu6;
    default:
      *ok = false;
      return Activation::kNone;
  }
}

bool Reader::ReadOperator(size_t index, const Table* op, const TableVector* codes,
                          size_t tensorCount, Operator* out) {
  const uint32_t codeIndex = Scalar<uint32_t>(op, operator_field::kOpcodeIndex, 0);
  if (codes == nullptr || codeIndex >= codes->size()) {
    return Fail(FormatMessage("operator %zu names operator code %u, which does not exist", index,
                              codeIndex));
  }
  // With an absent field read as 0, the larger value wins: 3 and 0 give 3, while 127 and 130 give
  // 130.
  const Table* code = codes->Get(codeIndex);
  // Codes past 127 live only in the newer field; files written before it have the old one.
  const int32_t builtin =
      std::max<int32_t>(Scalar<int8_t>(code, code_field::kDeprecatedBuiltinCode, 0),
                        Scalar<int32_t>(code, code_field::kBuiltinCode, 0));

  size_t inputCount = 1;
  size_t optionalInputs = 0;
  uint8_t expectedOptions = kOptionsNone;
  const auto* const operatorsEnd = std::end(kBuiltinOperators);
  const auto* const known =
      std::find_if(std::begin(kBuiltinOperators), operatorsEnd,
                   [builtin](const BuiltinOperator& entry) { return entry.code == builtin; });
  if (known != operatorsEnd) {
    out->type = known->type;
    inputCount = known->inputs;
    optionalInputs = known->optionalInputs;
    expectedOptions = known->options;
  } else if (builtin == kCodeCustom) {
    const String* name = Pointer<String>(code, code_field::kCustomCode);
    if (name == nullptr || name->str() != kTransposeConvBiasName) {
      // The name comes from the file, so it is cut to 64 bytes and reduced to printable ASCII
      // before it goes into a message.
      std::string shown = name == nullptr ? std::string() : name->str().substr(0, 64);
      for (char& c : shown) c = (c < 0x20 || c > 0x7e) ? '?' : c;
      return Fail(
          FormatMessage("operator %zu is the custom operator \"%s\", which is not supported", index,
                        shown.c_str()));
    }
    out->type = OperatorType::kTransposeConvBias;
    // optionalInputs stays 0 here, so all three inputs are required.
    inputCount = 3;
  } else {
    return Fail(
        FormatMessage("operator %zu has builtin code %d, which is not supported", index, builtin));
  }

  const char* name = OperatorName(out->type);
  if (!ReadIndices(Pointer<Vector<int32_t>>(op, operator_field::kInputs), tensorCount, true,
                   &out->inputs, "an input", index) ||
      !ReadIndices(Pointer<Vector<int32_t>>(op, operator_field::kOutputs), tensorCount, false,
                   &out->outputs, "an output", index)) {
    return false;
  }
  // For CONV_2D, with 3 inputs of which 1 is optional, 1 + 1 < 3 refuses a single input, while two
  // or three pass.
  if (out->inputs.size() + optionalInputs < inputCount || out->inputs.size() > inputCount) {
    return Fail(FormatMessage("operator %zu (%s) has %zu inputs", index, name, out->inputs.size()));
  }
  // A -1 is allowed only in an optional place: for CONV_2D, position 2 passes because 2 + 1 < 3 is
  // false, while position 1 fails.
  for (size_t i = 0; i < out->inputs.size(); ++i) {
    if (out->inputs[i] < 0 && i + optionalInputs < inputCount) {
      return Fail(FormatMessage("operator %zu (%s) omits input %zu", index, name, i));
    }
  }
  if (out->outputs.size() != 1) {
    return Fail(
        FormatMessage("operator %zu (%s) has %zu outputs", index, name, out->outputs.size()));
  }

  const uint8_t optionsType = Scalar<uint8_t>(op, operator_field::kOptionsType, kOptionsNone);
  const Table* options = nullptr;
  // The type is checked before the table is read, since the same field id means different things
  // in different options tables. A missing table is left to the cases below.
  if (expectedOptions != kOptionsNone) {
    options = Pointer<Table>(op, operator_field::kOptions);
    if (options != nullptr && optionsType != expectedOptions) {
      return Fail(
          FormatMessage("operator %zu (%s) carries options of type %u", index, name, optionsType));
    }
  }
  const std::string damaged = FormatMessage("operator %zu (%s): damaged options", index, name);
  // Shared by the padding and activation checks and tested once after the switch, when `out` is
  // already filled in.
  bool ok = true;
  // Builtin operators store 0 for same and 1 for valid, one less than the custom operator below.
  auto padding = [&](int8_t value) {
    if (value != 0 && value != 1) ok = false;
    return value == 1 ? Padding::kValid : Padding::kSame;
  };
  // Absent options fields take the schema's defaults: 0 for strides, 1 for dilations.
  switch (out->type) {
    case OperatorType::kConv2d:
    case OperatorType::kDepthwiseConv2d:
    case OperatorType::kAveragePool2d:
    case OperatorType::kMaxPool2d: {
      // Padding and the strides lead; then, by operator, the activation and a pair: the
      // dilations of a convolution (after the depth multiplier of a depthwise one), the
      // filter's size of a pooling.
      const bool pool =
          out->type == OperatorType::kAveragePool2d || out->type == OperatorType::kMaxPool2d;
      // CONV_2D gets its activation at 3 and dilations at 4 and 5, DEPTHWISE_CONV_2D at 4, 5 and
      // 6, and a pooling its activation at 5 and filter at 3 and 4. The depth multiplier, id 3, is
      // neither verified nor read.
      const int activation = pool ? 5 : out->type == OperatorType::kConv2d ? 3 : 4;
      const int pair = pool ? 3 : activation + 1;
      if (!VerifyOptions(options,
                         {{0, 1}, {1, 4}, {2, 4}, {activation, 1}, {pair, 4}, {pair + 1, 4}})) {
        return Fail(damaged);
      }
      // VerifyOptions accepts null, so this has to be tested before the fields are read. Other
      // operators can go without options, but here the strides would be missing.
      if (options == nullptr)
        return Fail(FormatMessage("operator %zu (%s) has no options", index, name));
      out->padding = padding(Scalar<int8_t>(options, 0, 0));
      out->strideWidth = Scalar<int32_t>(options, 1, 0);
      out->strideHeight = Scalar<int32_t>(options, 2, 0);
      out->activation = ReadActivation(Scalar<int8_t>(options, activation, 0), &ok);
      if (pool) {
        out->filterWidth = Scalar<int32_t>(options, pair, 0);
        out->filterHeight = Scalar<int32_t>(options, pair + 1, 0);
      } else {
        out->dilationWidth = Scalar<int32_t>(options, pair, 1);
        out->dilationHeight = Scalar<int32_t>(options, pair + 1, 1);
      }
      break;
    }
    case OperatorType::kAdd:
    case OperatorType::kMul:
      if (!VerifyOptions(options, {{0, 1}})) return Fail(damaged);
      // Without options the activation keeps the value that Operator starts with.
      if (options != nullptr) out->activation = ReadActivation(Scalar<int8_t>(options, 0, 0), &ok);
      break;
    case OperatorType::kMean:
      if (!VerifyOptions(options, {{0, 1}})) return Fail(damaged);
      if (options != nullptr) out->keepDims = Scalar<uint8_t>(options, 0, 0) != 0;
      break;
    case OperatorType::kResizeBilinear:
      // Ids 0 and 1 are not read, so they are not verified either.
      if (!VerifyOptions(options, {{2, 1}, {3, 1}})) return Fail(damaged);
      if (options != nullptr) {
        out->alignCorners = Scalar<uint8_t>(options, 2, 0) != 0;
        out->halfPixelCenters = Scalar<uint8_t>(options, 3, 0) != 0;
      }
      break;
    case OperatorType::kTransposeConvBias: {
      // Custom options: padding (1 same, 2 valid), stride width, stride height, 32-bit each.
      const auto* custom = Pointer<Vector<uint8_t>>(op, operator_field::kCustomOptions);
      // Bytes after the first 12 are ignored.
      if (custom == nullptr || custom->size() < 12) {
        return Fail(FormatMessage("operator %zu (%s) lacks its parameters", index, name));
      }
      int32_t parameters[3];
      // Copied because a byte vector need not be aligned for 32-bit reads; the values are taken in
      // the machine's byte order.
      memcpy(parameters, custom->data(), sizeof parameters);
      if (parameters[0] != 1 && parameters[0] != 2) ok = false;
      out->padding = parameters[0] == 2 ? Padding::kValid : Padding::kSame;
      out->strideWidth = parameters[1];
      out->strideHeight = parameters[2];
      break;
    }
    default:
      break;
  }
  if (!ok)
    return Fail(
        FormatMessage("operator %zu (%s) has an unsupported padding or activation", index, name));
  return true;
}

}  // namespace

// Text beyond 239 bytes is cut off, as vsnprintf keeps within the buffer and ends it with a zero.
// Arguments must match the format as for printf, so strings go in through c_str().
std::string FormatMessage(const char* format, ...) {
  char text[240];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// Shortens a long path to at most 120 bytes by dropping its middle: 200 ASCII bytes become the
// first 40, three dots and the last 77.
std::string PathForMessage(const std::string& path) {
  constexpr size_t kLongest = 120, kHead = 40;
  constexpr char kGap[] = "...";
  if (path.size() <= kLongest) return path;
  // Both cuts fall between UTF-8 sequences, never inside one.
  auto continuation = [&](size_t at) { return (static_cast<uint8_t>(path[at]) & 0xc0) == 0x80; };
  // The head can only move back and the tail only forward, so the result may shrink below 120
  // bytes but never grows past it.
  size_t head = kHead;
  while (head > 0 && continuation(head)) --head;
  // Even the shortest path to get here, 121 bytes, puts the tail at 44, past the head, so the two
  // parts cannot overlap.
  size_t tail = path.size() - (kLongest - kHead - (sizeof kGap - 1));
  while (tail < path.size() && continuation(tail)) ++tail;
  return path.substr(0, head) + kGap + path.substr(tail);
}

// A shape of 1, 144, 256 and 3 becomes "[1,144,256,3]", and an empty one "[]".
std::string ShapeText(const std::vector<int32_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

// The switch has no default, so a compiler can warn when a new OperatorType has no name here; the
// final return serves values outside the enum.
const char* OperatorName(OperatorType type) {
  switch (type) {
    case OperatorType::kAdd:
      return "ADD";
    case OperatorType::kAveragePool2d:
      return "AVERAGE_POOL_2D";
    case OperatorType::kConv2d:
      return "CONV_2D";
    case OperatorType::kDepthwiseConv2d:
      return "DEPTHWISE_CONV_2D";
    case OperatorType::kDequantize:
      return "DEQUANTIZE";
    case OperatorType::kHardSwish:
      return "HARD_SWISH";
    case OperatorType::kLogistic:
      return "LOGISTIC";
    case OperatorType::kMaxPool2d:
      return "MAX_POOL_2D";
    case OperatorType::kMean:
      return "MEAN";
    case OperatorType::kMul:
      return "MUL";
    case OperatorType::kPad:
      return "PAD";
    case OperatorType::kRelu:
      return "RELU";
    case OperatorType::kRelu6:
      return "RELU6";
    case OperatorType::kReluMinus1To1:
      return "RELU_N1_TO_1";
    case OperatorType::kReshape:
      return "RESHAPE";
    case OperatorType::kResizeBilinear:
      return "RESIZE_BILINEAR";
    case OperatorType::kTransposeConvBias:
      return kTransposeConvBiasName;
  }
  return "?";
}

// `error` is written only on failure, but it must point to a string in any case.
bool ReadTfliteGraph(const uint8_t* data, size_t size, Graph* graph, std::string* error) {
  Reader reader(data, size, error);
  return reader.Read(graph);
}

// Edits the graph in place and uses its indices without tests, relying on the checks made while it
// was read. When it returns false the graph is unchanged.
bool KeepMaskOutput(Graph* graph, std::string* error) {
  if (graph->inputs.size() != 1) {
    *error = FormatMessage("the model has %zu inputs, not one", graph->inputs.size());
    return false;
  }
  const std::vector<int32_t>& input = graph->tensors[static_cast<size_t>(graph->inputs[0])].shape;
  if (input.size() != 4) {
    *error = "the model's input is " + ShapeText(input) + ", not [1,height,width,3]";
    return false;
  }
  // An input of [1,144,256,3] asks for a mask of [1,144,256,1]. The shape is a copy, so it stays
  // valid when a tensor is added below, unlike `input`.
  const std::vector<int32_t> maskShape = {1, input[1], input[2], 1};
  int32_t mask = -1;
  for (int32_t output : graph->outputs) {
    if (graph->tensors[static_cast<size_t>(output)].shape != maskShape) continue;
    // Nothing but the shape identifies the mask, so a second match is refused rather than guessed
    // at.
    if (mask >= 0) {
      *error = "the model has two outputs shaped " + ShapeText(maskShape);
      return false;
    }
    mask = output;
  }
  if (mask < 0) {
    *error = "no output of the model is a mask " + ShapeText(maskShape);
    return false;
  }
  // Walked from the mask back: an operator is kept when a kept one reads what it computes.
  // Tensors computed twice or never are left for the network builder to name.
  std::vector<size_t> producer(graph->tensors.size(), kNoOperator);
  // If two operators write the same tensor, the later one is recorded.
  for (size_t i = 0; i < graph->operators.size(); ++i) {
    for (int32_t output : graph->operators[i].outputs) producer[static_cast<size_t>(output)] = i;
  }
  std::vector<bool> keep(graph->operators.size(), false);
  std::vector<int32_t> pending = {mask};
  std::vector<bool> seen(graph->tensors.size(), false);
  // Each tensor is expanded once, so the walk ends even if the operators form a cycle.
  while (!pending.empty()) {
    const auto tensor = static_cast<size_t>(pending.back());
    pending.pop_back();
    if (seen[tensor]) continue;
    seen[tensor] = true;
    const size_t op = producer[tensor];
    // Graph inputs and constants have no producer, and the walk stops there.
    if (op == kNoOperator || keep[op]) continue;
    keep[op] = true;
    for (int32_t read : graph->operators[op].inputs) {
      // Inputs left out are -1 and must not be used as an index.
      if (read >= 0) pending.push_back(read);
    }
  }
  std::vector<Operator> kept;
  // Goes by index, so the kept operators stay in the file's order, not in the order of the walk.
  for (size_t i = 0; i < graph->operators.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(graph->operators[i]));
  }
  graph->operators = std::move(kept);
  graph->outputs = {mask};
  // `producer` still holds indices into the old list, so `last` may only be compared with
  // kNoOperator, not used to index the operators.
  const size_t last = producer[static_cast<size_t>(mask)];
  if (last == kNoOperator) return true;  // the builder says no operator computes it
  // The mask of a body model comes from a convolution as logits.
  bool probability = false;
  for (const Operator& op : graph->operators) {
    if (op.outputs.size() == 1 && op.outputs[0] == mask) {
      probability = op.type == OperatorType::kLogistic;
    }
  }
  if (!probability) {
    Tensor probabilities;
    probabilities.shape = maskShape;
    graph->tensors.push_back(probabilities);
    Operator sigmoid;
    sigmoid.type = OperatorType::kLogistic;
    sigmoid.inputs = {mask};
    // The index of the tensor just added: with 200 tensors before it, 200.
    sigmoid.outputs = {static_cast<int32_t>(graph->tensors.size() - 1)};
    // Goes last, after the operator that computes the logits it reads.
    graph->operators.push_back(sigmoid);
    graph->outputs = {sigmoid.outputs[0]};
  }
  return true;
}

}  // namespace effects::segmentation
