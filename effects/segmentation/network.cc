/*
 * Turns a parsed graph into an XNNPACK runtime with fixed input and output buffers.
 * Network::Create starts XNNPACK with a counting allocator, has GraphBuilder define the tensors
 * and operators in graph order, allocates the two external buffers and the thread pool, then
 * builds the runtime and binds the buffers; Run only invokes it. An operator's method resolves its
 * inputs to XNNPACK value ids, checks shapes, defines the output and adds the node last. The first
 * failure leaves a message in the caller's error string and ends the build. Weights stay in the
 * network's constants_, because XNNPACK keeps pointers to them.
 */
#include "effects/segmentation/network.h"

#include <pthreadpool.h>
#include <xnnpack.h>
#ifdef _WIN32
#include <malloc.h>
#else
#include <pthread.h>
#include <sys/mman.h>
#endif

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "effects/printf_format.h"

// add2, multiply2, clamp, hardswish, sigmoid and global average pooling are deprecated in the
// 2024 XNNPACK but still work, and they are the only ones the 2022 fallback has.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace effects::segmentation {

namespace {

// What a model of ours may ask XNNPACK to hold for its computed tensors.
constexpr uint64_t kMaxActivationBytes = uint64_t{512} << 20;

// Global average pooling became a mean over height and width that drops them unless asked to
// keep them; the 2022 XNNPACK of Debian 12 (the fallback) keeps them and has no such flag.
#ifdef XNN_FLAG_KEEP_DIMS
constexpr uint32_t kGlobalPoolingFlags = XNN_FLAG_KEEP_DIMS;
#else
constexpr uint32_t kGlobalPoolingFlags = 0;
#endif

using FloatBuffer = Network::FloatBuffer;

// Windows' runtime has no aligned_alloc, and what its _aligned_malloc returns must go back
// through _aligned_free.
void* AllocateAligned(size_t alignment, size_t bytes) {
#ifdef _WIN32
  // The size comes first here, the reverse of aligned_alloc.
  return _aligned_malloc(bytes, alignment);
#else
  // C11 asks for a size that is a multiple of the alignment, which AllocateFloats provides by
  // rounding up.
  return aligned_alloc(alignment, bytes);
#endif
}

// Zeroed, 64-byte aligned, with the slack XNNPACK may read past the end.
FloatBuffer AllocateFloats(size_t count) {
  // Rounds up to whole 64-byte blocks. If XNN_EXTRA_BYTES were 16, 10 floats would need 40 + 16 =
  // 56 bytes and get 64, and 13 floats would need 68 and get 128.
  const size_t bytes = (count * sizeof(float) + XNN_EXTRA_BYTES + 63) / 64 * 64;
  auto* data = static_cast<float*>(AllocateAligned(64, bytes));
  if (data != nullptr) memset(data, 0, bytes);
  return FloatBuffer(data);
}

#ifndef _WIN32
// Whether `bytes` more of address space can be had now. XNNPACK and pthreadpool do not always
// see their own failed allocations (below), so what they will take is made sure of just before.
bool AddressSpaceFree(size_t bytes) {
  // PROT_NONE with MAP_NORESERVE claims a range of addresses with no memory behind it, so the
  // probe costs little even for many stacks, yet it still runs into a cap on address space such as
  // RLIMIT_AS.
  void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}
#else
// Windows has no cap on a process's address space that the tests meet.
bool AddressSpaceFree(size_t) { return true; }
#endif

// pthreadpool_create ignores a thread that could not be started and then waits for it for
// ever, which a capped address space brings about (each thread's stack is mapped whole): the
// workers' stacks, with some over for what each thread takes as it starts.
size_t ThreadStackBytes(size_t workers) {
  // The stack and guard sizes below stand when glibc is not there to give the process's real
  // defaults. With them, 3 workers come to 3 * (8192 + 4 + 256) KiB = 25356 KiB.
  constexpr size_t kPerThreadSlack = size_t{256} << 10;
  size_t stack = size_t{8} << 20;
  size_t guard = size_t{4} << 10;
#if defined(__GLIBC__)
  pthread_attr_t defaults;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_getguardsize(&defaults, &guard);
    pthread_attr_destroy(&defaults);
  }
#endif
  return workers * (stack + guard + kPerThreadSlack);
}

// XNNPACK's allocations, as its own allocator makes them, with the failed ones counted:
// XNNPACK does not look at the result of planning the computed tensors' memory, so when that
// block cannot be had it goes on and writes through a null pointer. A failure counted while
// a runtime is built fails the build instead.
std::atomic<uint64_t> failed_allocations{0};

void* Counted(void* memory, size_t size) {
  // malloc may answer a request for 0 bytes with null, which is no failure, so only a null for a
  // real size counts. Relaxed order is enough because the counter publishes no other data.
  if (memory == nullptr && size != 0) failed_allocations.fetch_add(1, std::memory_order_relaxed);
  return memory;
}
void* XnnAllocate(void*, size_t size) { return Counted(malloc(size), size); }
void* XnnReallocate(void*, void* pointer, size_t size) {
  return Counted(realloc(pointer, size), size);
}
void XnnDeallocate(void*, void* pointer) { free(pointer); }
void* XnnAlignedAllocate(void*, size_t alignment, size_t size) {
#ifdef _WIN32
  return Counted(_aligned_malloc(size, alignment), size);
#else
  void* memory = nullptr;
  // posix_memalign reports failure by its return value and need not leave the pointer null, so it
  // is set to null here for Counted to see.
  if (posix_memalign(&memory, alignment, size) != 0) memory = nullptr;
  return Counted(memory, size);
#endif
}
void XnnAlignedDeallocate(void*, void* pointer) {
#ifdef _WIN32
  _aligned_free(pointer);
#else
  free(pointer);
#endif
}
// The order is fixed by xnn_allocator: context, allocate, reallocate, deallocate, aligned
// allocate, aligned deallocate. The null context is what arrives as the first argument of the
// functions above, which ignore it.
const xnn_allocator kCountingAllocator = {nullptr,       XnnAllocate,        XnnReallocate,
                                          XnnDeallocate, XnnAlignedAllocate, XnnAlignedDeallocate};

struct SubgraphDeleter {
  void operator()(xnn_subgraph* subgraph) const { xnn_delete_subgraph(subgraph); }
};

// Widens an IEEE half by moving its fields: the exponent's bias goes from 15 to 127, hence + 112,
// and the mantissa from 10 bits to 23, hence << 13. For 0x3c00 the exponent is 15 and the mantissa
// 0, which gives 127 << 23 = 0x3f800000, or 1.0.
float HalfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1fu;
  const uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0) {
    // Exponent 0 means zero or a subnormal, whose value is mantissa * 2^-24 with no hidden leading
    // 1, so the rebiasing below would be wrong for it. Half 0x0001 gives 2^-24, and 0x8000 gives
    // -0.
    const float value = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -value : value;
  }
  // Exponent 31 stays an infinity or a NaN, so that the finite check in Dequantize can refuse it.
  const uint32_t bits = exponent == 31 ? sign | 0x7f800000u | (mantissa << 13)
                                       : sign | ((exponent + 112) << 23) | (mantissa << 13);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// A scalar has an empty shape and counts as one element. The product is taken in size_t, so it
// does not overflow int32_t on large tensors.
size_t ElementCount(const Tensor& tensor) {
  size_t count = 1;
  for (int32_t dimension : tensor.shape) count *= static_cast<size_t>(dimension);
  return count;
}

// Output size of a convolution or pooling window along one axis; 0 when it does not fit.
int32_t WindowOutputSize(Padding padding, int32_t input, int32_t kernel, int32_t stride,
                         int32_t dilation) {
  // Cells the window spans once dilated: a kernel of 3 with dilation 2 covers 5. With an input of
  // 7, kernel 3, stride 2 and no dilation, SAME gives (7 + 1) / 2 = 4 and the other mode (7 - 3) /
  // 2 + 1 = 3. The stride must be at least 1, which the callers check first because both results
  // divide by it.
  const int64_t effective = int64_t{kernel - 1} * dilation + 1;
  if (padding == Padding::kSame)
    return static_cast<int32_t>((int64_t{input} + stride - 1) / stride);
  if (effective > input) return 0;
  return static_cast<int32_t>((input - effective) / stride + 1);
}

// XNNPACK nodes take a fused activation as a range to clamp to, so each activation becomes a pair
// of bounds; infinities leave the result unclamped.
void ActivationRange(Activation activation, float* low, float* high) {
  const float infinity = std::numeric_limits<float>::infinity();
  *low = -infinity;
  *high = infinity;
  switch (activation) {
    case Activation::kNone:
      break;
    case Activation::kRelu:
      *low = 0.0f;
      break;
    case Activation::kReluMinus1To1:
      *low = -1.0f;
      *high = 1.0f;
      break;
    case Activation::kRelu6:
      *low = 0.0f;
      *high = 6.0f;
      break;
  }
}

// Turns the graph's records into XNNPACK values and nodes, checking every shape against what
// the operator makes of its inputs, so that XNNPACK never sees a tensor it would overrun.
class GraphBuilder {
 public:
  // The four vectors run parallel to graph.tensors and are indexed by tensor number. Indexes in
  // the graph must name existing tensors; a negative one stands for an input left out. The graph,
  // the constants and the error string are borrowed and must outlive the builder.
  GraphBuilder(const Graph& graph, xnn_subgraph_t subgraph, std::vector<FloatBuffer>* constants,
               std::string* error)
      : graph_(graph),
        subgraph_(subgraph),
        constants_(constants),
        error_(error),
        ids_(graph.tensors.size(), XNN_INVALID_VALUE_ID),
        staticData_(graph.tensors.size(), nullptr),
        producer_(graph.tensors.size(), kNoProducer),
        read_(graph.tensors.size(), false) {}

  // Defines the whole graph; its input gets external id 0 and its output external id 1.
  bool Build();

 private:
  // Cannot be mistaken for an operator's index, since no vector grows that long.
  static constexpr size_t kNoProducer = ~size_t{0};

  // Returns false so that a check can report and leave in one statement.
  bool Fail(std::string message) {
    *error_ = std::move(message);
    return false;
  }
  // The format is argument 2 because a member function's hidden `this` counts as argument 1.
  bool FailOperator(const char* format, ...) EFFECTS_PRINTF_FORMAT(2, 3);
  bool CheckStatus(xnn_status status);
  bool DefineOperator(const Operator& op);
  bool Dequantize(const Operator& op);
  // A tensor computed by an earlier operator (or the graph input).
  bool Computed(int32_t tensor, uint32_t* id);
  // A constant float tensor, handed to XNNPACK as static data.
  bool Constant(int32_t tensor, uint32_t* id);
  // Sets `constant` to say which kind was found, which Binary needs to refuse two constants.
  bool ComputedOrConstant(int32_t tensor, uint32_t* id, bool* constant);
  // Zero bias for convolutions whose file omits it.
  bool ZeroBias(int32_t channels, uint32_t* id);
  // Defines the output value after checking its declared shape is `expected`.
  bool Output(int32_t tensor, const std::vector<int32_t>& expected, uint32_t* id);
  bool Rank4(int32_t tensor, const char* what);
  const Tensor& tensor(int32_t index) const { return graph_.tensors[static_cast<size_t>(index)]; }
  bool Convolution(const Operator& op, bool depthwise);
  bool TransposeConvolution(const Operator& op);
  bool GlobalAveragePool(const Operator& op);
  bool Binary(const Operator& op);
  bool Unary(const Operator& op);
  bool ResizeBilinear(const Operator& op);
  bool MaxPool(const Operator& op);
  bool Pad(const Operator& op);
  bool Reshape(const Operator& op);

  const Graph& graph_;
  xnn_subgraph_t subgraph_;
  // Owned by the network, not the builder. When this vector grows, the buffers' owners move but
  // the float arrays do not, so the pointers held in staticData_ and by XNNPACK stay good.
  std::vector<FloatBuffer>* constants_;
  std::string* error_;
  // XNNPACK's id of each tensor, invalid until it is defined. For a computed tensor a valid id
  // also means that it has already been computed, so Computed and Output use it to enforce the
  // order of operators.
  std::vector<uint32_t> ids_;
  // The float values of constants that have been copied or dequantized, null for the rest. A
  // target of Dequantize has no data in the file, so this pointer is what marks it as a constant.
  std::vector<const float*> staticData_;
  // Per tensor: the operator computing it, and whether a later operator reads it.
  std::vector<size_t> producer_;
  std::vector<bool> read_;
  // The operator being defined: FailOperator names it in messages and Output records it as the
  // producer.
  size_t opIndex_ = 0;
  // Sum over the operators' outputs, counted as if no two shared memory. The graph's input is not
  // in it.
  uint64_t activationBytes_ = 0;
  int32_t inputTensor_ = -1;
  int32_t outputTensor_ = -1;
};

bool GraphBuilder::FailOperator(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  // Cuts a longer text to 255 characters and still terminates it. opIndex_ must name a real
  // operator here, because the message looks up its type.
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  const Operator& op = graph_.operators[opIndex_];
  return Fail(FormatMessage("operator %zu (%s): %s", opIndex_, OperatorName(op.type), text));
}

bool GraphBuilder::CheckStatus(xnn_status status) {
  if (status == xnn_status_success) return true;
  return FailOperator("XNNPACK refuses it (status %d)", static_cast<int>(status));
}

// Defines the input, then the operators, then checks that the output was computed and that no
// result goes unread. The checks on operators rely on the input's id being set first, as Computed
// accepts only tensors that have one.
bool GraphBuilder::Build() {
  if (graph_.inputs.size() != 1 || graph_.outputs.size() != 1) {
    return Fail(FormatMessage("the model has %zu inputs and %zu outputs, not one of each",
                              graph_.inputs.size(), graph_.outputs.size()));
  }
  inputTensor_ = graph_.inputs[0];
  outputTensor_ = graph_.outputs[0];
  const Tensor& input = tensor(inputTensor_);
  const Tensor& output = tensor(outputTensor_);
  // One tensor cannot take both external ids, and a constant cannot be bound to a caller's buffer,
  // so neither is accepted at the ends of the graph.
  if (inputTensor_ == outputTensor_ || input.data != nullptr || output.data != nullptr ||
      input.type != TensorType::kFloat32 || output.type != TensorType::kFloat32) {
    return Fail("the model's input and output are not two computed float tensors");
  }
  const std::vector<size_t> dims(input.shape.begin(), input.shape.end());
  uint32_t id = 0;
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, dims.size(), dims.data(), nullptr, 0,
                              XNN_VALUE_FLAG_EXTERNAL_INPUT, &id) != xnn_status_success) {
    return Fail("XNNPACK refuses the model's input");
  }
  ids_[static_cast<size_t>(inputTensor_)] = id;

  // Graph order must be execution order: an operator that reads a tensor made by a later one fails
  // in Computed.
  for (opIndex_ = 0; opIndex_ < graph_.operators.size(); ++opIndex_) {
    if (!DefineOperator(graph_.operators[opIndex_])) return false;
  }
  if (ids_[static_cast<size_t>(outputTensor_)] == XNN_INVALID_VALUE_ID) {
    return Fail("no operator computes the model's output");
  }
  // XNNPACK drops a computed value that nothing reads, then fails an assertion when the node
  // that computes it is set up.
  for (size_t i = 0; i < producer_.size(); ++i) {
    if (producer_[i] != kNoProducer && !read_[i] && static_cast<int32_t>(i) != outputTensor_) {
      // The loop above left opIndex_ past the last operator, so it is set back for FailOperator to
      // name the one whose result is unread. The model's output is exempt because its reader is
      // the caller.
      opIndex_ = producer_[i];
      return FailOperator("nothing reads its output tensor %zu", i);
    }
  }
  return true;
}

// There is no default case, so a compiler that warns about unhandled enum values points here when
// an OperatorType is added. A type that matches no case falls through to the refusal at the end.
bool GraphBuilder::DefineOperator(const Operator& op) {
  switch (op.type) {
    case OperatorType::kDequantize:
      return Dequantize(op);
    case OperatorType::kConv2d:
      return Convolution(op, false);
    case OperatorType::kDepthwiseConv2d:
      return Convolution(op, true);
    case OperatorType::kTransposeConvBias:
      return TransposeConvolution(op);
    case OperatorType::kAveragePool2d:
    case OperatorType::kMean:
      return GlobalAveragePool(op);
    case OperatorType::kAdd:
    case OperatorType::kMul:
      return Binary(op);
    case OperatorType::kHardSwish:
    case OperatorType::kLogistic:
    case OperatorType::kRelu:
    case OperatorType::kRelu6:
    case OperatorType::kReluMinus1To1:
      return Unary(op);
    case OperatorType::kResizeBilinear:
      return ResizeBilinear(op);
    case OperatorType::kMaxPool2d:
      return MaxPool(op);
    case OperatorType::kPad:
      return Pad(op);
    case OperatorType::kReshape:
      return Reshape(op);
  }
  return FailOperator("not supported");
}

// Runs at build time and adds no node: the float16 weights are widened once and the target tensor
// becomes a constant. Its XNNPACK value is defined later by Constant, when an operator first asks
// for it.
bool GraphBuilder::Dequantize(const Operator& op) {
  const int32_t from = op.inputs[0];
  const int32_t to = op.outputs[0];
  const Tensor& source = tensor(from);
  const Tensor& target = tensor(to);
  if (source.data == nullptr || source.type != TensorType::kFloat16) {
    return FailOperator("only constant float16 tensors can be dequantized");
  }
  // A target that already had values or an id would end up with two meanings, and the model's
  // input and output have to stay computed tensors.
  if (target.type != TensorType::kFloat32 || target.shape != source.shape ||
      target.data != nullptr || to == inputTensor_ || to == outputTensor_ ||
      staticData_[static_cast<size_t>(to)] != nullptr ||
      ids_[static_cast<size_t>(to)] != XNN_INVALID_VALUE_ID) {
    return FailOperator("its output is not a fresh float tensor of the input's shape");
  }
  const size_t count = ElementCount(source);
  FloatBuffer values = AllocateFloats(count);
  if (!values) return FailOperator("out of memory");
  for (size_t i = 0; i < count; ++i) {
    uint16_t half;
    // Copied bytewise because the data may start at an address that is not aligned for uint16_t.
    memcpy(&half, source.data + 2 * i, sizeof half);
    values[i] = HalfToFloat(half);
    if (!std::isfinite(values[i])) return FailOperator("a weight is not a finite number");
  }
  // Taken before the move below empties `values`; the array itself stays where it is.
  staticData_[static_cast<size_t>(to)] = values.get();
  constants_->push_back(std::move(values));
  return true;
}

// Finds the id of a tensor that is known only at run time and marks it as read, which Build looks
// at in the end. Constants are refused first, since a used one has an id too and would otherwise
// pass.
bool GraphBuilder::Computed(int32_t index, uint32_t* id) {
  if (index < 0) return FailOperator("a required input is missing");
  const size_t i = static_cast<size_t>(index);
  if (tensor(index).data != nullptr || staticData_[i] != nullptr) {
    return FailOperator("tensor %d is a constant where a computed tensor belongs", index);
  }
  if (ids_[i] == XNN_INVALID_VALUE_ID) {
    return FailOperator("tensor %d is read before any operator computes it", index);
  }
  read_[i] = true;
  *id = ids_[i];
  return true;
}

// Takes one of three ways: a constant that already has an id is reused, so weights shared by two
// operators are defined once; one filled by Dequantize only needs defining; one straight from the
// file is copied, checked and then defined.
bool GraphBuilder::Constant(int32_t index, uint32_t* id) {
  if (index < 0) return FailOperator("a required input is missing");
  const size_t i = static_cast<size_t>(index);
  const Tensor& source = tensor(index);
  if (ids_[i] != XNN_INVALID_VALUE_ID) {
    // An id without static data belongs to the graph's input or to an operator's output.
    if (staticData_[i] == nullptr) {
      return FailOperator("tensor %d is computed where a constant belongs", index);
    }
    *id = ids_[i];
    return true;
  }
  if (staticData_[i] == nullptr) {
    if (source.data == nullptr) {
      return FailOperator("tensor %d is computed where a constant belongs", index);
    }
    if (source.type != TensorType::kFloat32) {
      return FailOperator("constant tensor %d is not float", index);
    }
    // Copied out of the file: its bytes need not be aligned, and XNNPACK keeps the pointer.
    const size_t count = ElementCount(source);
    FloatBuffer values = AllocateFloats(count);
    if (!values) return FailOperator("out of memory");
    memcpy(values.get(), source.data, count * sizeof(float));
    // A single NaN or infinity among the weights could spread through the outputs of each run, so
    // it ends the build.
    for (size_t k = 0; k < count; ++k) {
      if (!std::isfinite(values[k])) return FailOperator("a weight is not a finite number");
    }
    staticData_[i] = values.get();
    constants_->push_back(std::move(values));
  }
  std::vector<size_t> dims(source.shape.begin(), source.shape.end());
  // The non-null data pointer makes this a static value, and the invalid external id keeps it
  // internal to the subgraph.
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, dims.size(), dims.data(),
                              staticData_[i], XNN_INVALID_VALUE_ID, 0,
                              &ids_[i]) != xnn_status_success) {
    return FailOperator("XNNPACK refuses constant tensor %d", index);
  }
  *id = ids_[i];
  return true;
}

bool GraphBuilder::ComputedOrConstant(int32_t index, uint32_t* id, bool* constant) {
  if (index < 0) return FailOperator("a required input is missing");
  *constant = tensor(index).data != nullptr || staticData_[static_cast<size_t>(index)] != nullptr;
  return *constant ? Constant(index, id) : Computed(index, id);
}

// The bias has no tensor in the graph, so it gets no entry in ids_ or staticData_ and each
// convolution without one makes its own.
bool GraphBuilder::ZeroBias(int32_t channels, uint32_t* id) {
  FloatBuffer zeros = AllocateFloats(static_cast<size_t>(channels));
  if (!zeros) return FailOperator("out of memory");
  const size_t dims[1] = {static_cast<size_t>(channels)};
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, 1, dims, zeros.get(),
                              XNN_INVALID_VALUE_ID, 0, id) != xnn_status_success) {
    return FailOperator("XNNPACK refuses its bias");
  }
  constants_->push_back(std::move(zeros));
  return true;
}

// Callers resolve their inputs before calling this, so an operator that reads its own output is
// refused in Computed, where that tensor still has no id. Each tensor can be produced once.
bool GraphBuilder::Output(int32_t index, const std::vector<int32_t>& expected, uint32_t* id) {
  const size_t i = static_cast<size_t>(index);
  const Tensor& target = tensor(index);
  if (target.data != nullptr || staticData_[i] != nullptr || ids_[i] != XNN_INVALID_VALUE_ID) {
    return FailOperator("its output tensor %d is a constant or already computed", index);
  }
  if (target.type != TensorType::kFloat32) {
    return FailOperator("its output tensor %d is not float", index);
  }
  // Later operators take their input shapes from the graph's declarations, so a declaration that
  // differs from what this operator makes must not get through.
  if (target.shape != expected) {
    return FailOperator("output tensor %d is %s where the operator makes %s", index,
                        ShapeText(target.shape).c_str(), ShapeText(expected).c_str());
  }
  // A 1x256x256x16 tensor adds 4 MiB, so 128 of them just fit the limit of 512 MiB and one more is
  // refused.
  activationBytes_ += ElementCount(target) * sizeof(float);
  if (activationBytes_ > kMaxActivationBytes) {
    return FailOperator("the model's tensors need more than %llu MiB",
                        static_cast<unsigned long long>(kMaxActivationBytes >> 20));
  }
  const bool isOutput = index == outputTensor_;
  std::vector<size_t> dims(expected.begin(), expected.end());
  // External id 1 is the slot to which Create binds the output buffer; other results stay
  // internal, and XNNPACK finds memory for them.
  if (xnn_define_tensor_value(subgraph_, xnn_datatype_fp32, dims.size(), dims.data(), nullptr,
                              isOutput ? 1 : XNN_INVALID_VALUE_ID,
                              isOutput ? XNN_VALUE_FLAG_EXTERNAL_OUTPUT : 0,
                              &ids_[i]) != xnn_status_success) {
    return FailOperator("XNNPACK refuses its output tensor %d", index);
  }
  producer_[i] = opIndex_;
  *id = ids_[i];
  return true;
}

bool GraphBuilder::Rank4(int32_t index, const char* what) {
  // Callers index shapes as batch, height, width, channels, so this has to pass before they read
  // in[3] or filter[3].
  if (tensor(index).shape.size() == 4) return true;
  return FailOperator("its %s is %s, not of rank 4", what, ShapeText(tensor(index).shape).c_str());
}

// Handles both kinds of convolution, which share the bias, window and output checks and differ in
// how the filter is laid out and in the node that is added. The order matters: strides are checked
// before the output size divides by them, and the output is defined before the node that names its
// id.
bool GraphBuilder::Convolution(const Operator& op, bool depthwise) {
  uint32_t inputId = 0, filterId = 0, biasId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) || !Constant(op.inputs[1], &filterId) ||
      !Rank4(op.inputs[0], "input") || !Rank4(op.inputs[1], "filter")) {
    return false;
  }
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  const std::vector<int32_t>& filter = tensor(op.inputs[1]).shape;
  const int32_t channels = in[3];
  int32_t outputChannels;
  if (depthwise) {
    // A depthwise filter is 1 x height x width x outputs, with a whole number of outputs per input
    // channel: 16 input channels and a last dimension of 32 give a multiplier of 2.
    outputChannels = filter[3];
    if (filter[0] != 1 || outputChannels % channels != 0) {
      return FailOperator("filter %s does not fit input %s", ShapeText(filter).c_str(),
                          ShapeText(in).c_str());
    }
  } else {
    // An ordinary filter is outputs x height x width x inputs, so its last dimension has to match
    // the input's channels.
    outputChannels = filter[0];
    if (filter[3] != channels) {
      return FailOperator("filter %s does not fit input %s (grouped convolution is not supported)",
                          ShapeText(filter).c_str(), ShapeText(in).c_str());
    }
  }
  // A bias can be left out in two ways, by a shorter input list or by a negative index.
  const bool hasBias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  if (hasBias) {
    if (!Constant(op.inputs[2], &biasId)) return false;
    if (tensor(op.inputs[2]).shape != std::vector<int32_t>{outputChannels}) {
      return FailOperator("bias %s does not fit %d output channels",
                          ShapeText(tensor(op.inputs[2]).shape).c_str(), outputChannels);
    }
  } else if (!ZeroBias(outputChannels, &biasId)) {
    return false;
  }
  const int32_t kernelHeight = filter[1], kernelWidth = filter[2];
  // The lower bounds keep WindowOutputSize from dividing by zero. The upper ones grow with the
  // sizes: a kernel 3 high allows strides up to 192, and a dilation may not exceed the input along
  // its axis.
  if (op.strideHeight < 1 || op.strideWidth < 1 || op.dilationHeight < 1 || op.dilationWidth < 1 ||
      op.strideHeight > kernelHeight * 64 || op.strideWidth > kernelWidth * 64 ||
      op.dilationHeight > in[1] || op.dilationWidth > in[2]) {
    return FailOperator("strides %dx%d or dilations %dx%d are not supported", op.strideHeight,
                        op.strideWidth, op.dilationHeight, op.dilationWidth);
  }
  const int32_t outHeight =
      WindowOutputSize(op.padding, in[1], kernelHeight, op.strideHeight, op.dilationHeight);
  const int32_t outWidth =
      WindowOutputSize(op.padding, in[2], kernelWidth, op.strideWidth, op.dilationWidth);
  if (outHeight == 0 || outWidth == 0) return FailOperator("the filter is larger than the input");
  if (!Output(op.outputs[0], {in[0], outHeight, outWidth, outputChannels}, &outputId)) {
    return false;
  }
  float low, high;
  ActivationRange(op.activation, &low, &high);
  // With this flag XNNPACK works out the SAME padding itself and expects the four explicit
  // paddings to be 0. Without it those zeros simply mean no padding.
  const uint32_t flags = op.padding == Padding::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  const auto kh = static_cast<uint32_t>(kernelHeight), kw = static_cast<uint32_t>(kernelWidth);
  const auto sh = static_cast<uint32_t>(op.strideHeight),
             sw = static_cast<uint32_t>(op.strideWidth);
  const auto dh = static_cast<uint32_t>(op.dilationHeight),
             dw = static_cast<uint32_t>(op.dilationWidth);
  if (depthwise) {
    // This node takes the multiplier and then the input channels, where the ordinary one below
    // takes groups, channels in and channels out. Swapping the first two would describe another
    // filter layout.
    return CheckStatus(xnn_define_depthwise_convolution_2d(
        subgraph_, 0, 0, 0, 0, kh, kw, sh, sw, dh, dw,
        static_cast<uint32_t>(outputChannels / channels), static_cast<size_t>(channels), low, high,
        inputId, filterId, biasId, outputId, flags));
  }
  return CheckStatus(xnn_define_convolution_2d(
      subgraph_, 0, 0, 0, 0, kh, kw, sh, sw, dh, dw, 1, static_cast<size_t>(channels),
      static_cast<size_t>(outputChannels), low, high, inputId, filterId, biasId, outputId, flags));
}

// Unlike Convolution it requires a bias, as the third input, and applies no activation. It also
// has to work out the cropping itself, since no SAME flag is passed to XNNPACK here.
bool GraphBuilder::TransposeConvolution(const Operator& op) {
  uint32_t inputId = 0, filterId = 0, biasId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) || !Constant(op.inputs[1], &filterId) ||
      !Constant(op.inputs[2], &biasId) || !Rank4(op.inputs[0], "input") ||
      !Rank4(op.inputs[1], "filter") || !Rank4(op.outputs[0], "output")) {
    return false;
  }
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  const std::vector<int32_t>& filter = tensor(op.inputs[1]).shape;
  const int32_t outputChannels = filter[0];
  if (filter[3] != in[3]) {
    return FailOperator("filter %s does not fit input %s", ShapeText(filter).c_str(),
                        ShapeText(in).c_str());
  }
  if (tensor(op.inputs[2]).shape != std::vector<int32_t>{outputChannels}) {
    return FailOperator("bias %s does not fit %d output channels",
                        ShapeText(tensor(op.inputs[2]).shape).c_str(), outputChannels);
  }
  if (op.strideHeight < 1 || op.strideWidth < 1 || op.strideHeight > 64 || op.strideWidth > 64) {
    return FailOperator("strides %dx%d are not supported", op.strideHeight, op.strideWidth);
  }
  // Output sizes as TensorFlow's transposed convolution defines them; XNNPACK wants the
  // padding spelled out: the full-size result cropped by `padding`, grown by `adjustment`.
  auto outputSize = [&](int32_t input, int32_t kernel, int32_t stride) {
    // An input of 16 with stride 2 and a kernel of 4 gives 32 with SAME padding and 15 * 2 + 4 =
    // 34 without. The arithmetic is 64-bit, so that the limit below is tested before anything is
    // narrowed.
    return op.padding == Padding::kSame ? int64_t{input} * stride
                                        : int64_t{input - 1} * stride + kernel;
  };
  const int64_t outHeight = outputSize(in[1], filter[1], op.strideHeight);
  const int64_t outWidth = outputSize(in[2], filter[2], op.strideWidth);
  if (outHeight > (1 << 16) || outWidth > (1 << 16)) return FailOperator("the output is too large");
  if (!Output(
          op.outputs[0],
          {in[0], static_cast<int32_t>(outHeight), static_cast<int32_t>(outWidth), outputChannels},
          &outputId)) {
    return false;
  }
  auto padding = [](int64_t input, int64_t kernel, int64_t stride, int64_t output, uint32_t* before,
                    uint32_t* after, uint32_t* adjustment) {
    // For input 16, kernel 3, stride 2 and output 32, the full result is 33, so 1 is cropped, 0
    // before and 1 after, and the adjustment is 0. An odd crop puts the extra cell after. With a
    // kernel of 1 the full result is 31, nothing is cropped and the adjustment is 1.
    const int64_t full = (input - 1) * stride + kernel;
    const int64_t total = full > output ? full - output : 0;
    *before = static_cast<uint32_t>(total / 2);
    *after = static_cast<uint32_t>(total - total / 2);
    *adjustment = static_cast<uint32_t>(output - (full - total));
  };
  uint32_t top, bottom, left, right, adjustHeight, adjustWidth;
  padding(in[1], filter[1], op.strideHeight, outHeight, &top, &bottom, &adjustHeight);
  padding(in[2], filter[2], op.strideWidth, outWidth, &left, &right, &adjustWidth);
  // XNNPACK accepts an adjustment only below the stride. For SAME padding it equals the stride
  // minus the kernel when the kernel is the smaller, so stride 3 with kernel 1 gives 2 and passes.
  if (adjustHeight >= static_cast<uint32_t>(op.strideHeight) ||
      adjustWidth >= static_cast<uint32_t>(op.strideWidth)) {
    return FailOperator("a %dx%d filter with strides %dx%d does not fill the output", filter[1],
                        filter[2], op.strideHeight, op.strideWidth);
  }
  const float infinity = std::numeric_limits<float>::infinity();
  // The paddings go clockwise from the top: top, right, bottom, left. The three ones after the
  // strides are the two dilations and the group count.
  return CheckStatus(xnn_define_deconvolution_2d(
      subgraph_, top, right, bottom, left, adjustHeight, adjustWidth,
      static_cast<uint32_t>(filter[1]), static_cast<uint32_t>(filter[2]),
      static_cast<uint32_t>(op.strideHeight), static_cast<uint32_t>(op.strideWidth), 1, 1, 1,
      static_cast<size_t>(in[3]), static_cast<size_t>(outputChannels), -infinity, infinity, inputId,
      filterId, biasId, outputId, 0));
}

// Maps two operators to one node: a mean over height and width, and an average pool whose window
// is the whole input. Other forms are refused, because the node can only reduce each channel to a
// single value.
bool GraphBuilder::GlobalAveragePool(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) || !Rank4(op.inputs[0], "input")) return false;
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  if (op.type == OperatorType::kMean) {
    const Tensor& axes = tensor(op.inputs[1]);
    // The count is checked before the copy below, which reads exactly two integers.
    if (axes.data == nullptr || axes.type != TensorType::kInt32 || ElementCount(axes) != 2) {
      return FailOperator("only a mean over height and width is supported");
    }
    int32_t axis[2];
    memcpy(axis, axes.data, sizeof axis);
    // Negative axes count from the end of a rank 4 shape, so -3 and -2 become 1 and 2. Either
    // order of the two is accepted below.
    for (int32_t& a : axis) a = a < 0 ? a + 4 : a;
    if (!((axis[0] == 1 && axis[1] == 2) || (axis[0] == 2 && axis[1] == 1)) || !op.keepDims) {
      return FailOperator("only a mean over height and width that keeps them is supported");
    }
  } else {
    // A window covering the whole input with one output: global pooling, which needs no
    // padding whatever the padding mode says.
    if (op.filterHeight != in[1] || op.filterWidth != in[2] || op.strideHeight < 1 ||
        op.strideWidth < 1 ||
        WindowOutputSize(op.padding, in[1], op.filterHeight, op.strideHeight, 1) != 1 ||
        WindowOutputSize(op.padding, in[2], op.filterWidth, op.strideWidth, 1) != 1) {
      return FailOperator("only pooling over the whole input is supported");
    }
  }
  if (!Output(op.outputs[0], {in[0], 1, 1, in[3]}, &outputId)) return false;
  float low, high;
  ActivationRange(op.activation, &low, &high);
  return CheckStatus(xnn_define_global_average_pooling_2d(subgraph_, low, high, inputId, outputId,
                                                          kGlobalPoolingFlags));
}

// Adds or multiplies two tensors, at least one of them computed, and stretches dimensions of 1
// where needed. A constant operand goes through Constant, so it may come from a Dequantize.
bool GraphBuilder::Binary(const Operator& op) {
  uint32_t firstId = 0, secondId = 0, outputId = 0;
  bool firstConstant = false, secondConstant = false;
  if (!ComputedOrConstant(op.inputs[0], &firstId, &firstConstant) ||
      !ComputedOrConstant(op.inputs[1], &secondId, &secondConstant)) {
    return false;
  }
  if (firstConstant && secondConstant) return FailOperator("both inputs are constants");
  const std::vector<int32_t>& a = tensor(op.inputs[0]).shape;
  const std::vector<int32_t>& b = tensor(op.inputs[1]).shape;
  // Broadcasting as numpy does: shapes aligned at the right, a 1 stretches.
  std::vector<int32_t> shape(std::max(a.size(), b.size()), 1);
  // Walks from the last axis back, taking 1 for axes the shorter shape lacks. Shapes 1x64x64x16
  // and 16 compare as 16 with 16, then 64, 64 and 1 with 1, and give 1x64x64x16.
  for (size_t i = 0; i < shape.size(); ++i) {
    const int32_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const int32_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) {
      return FailOperator("inputs %s and %s do not broadcast", ShapeText(a).c_str(),
                          ShapeText(b).c_str());
    }
    // Once the check above has passed, the two are equal or one of them is 1, so the larger is the
    // broadcast size.
    shape[shape.size() - 1 - i] = std::max(x, y);
  }
  if (!Output(op.outputs[0], shape, &outputId)) return false;
  float low, high;
  ActivationRange(op.activation, &low, &high);
  if (op.type == OperatorType::kAdd) {
    return CheckStatus(xnn_define_add2(subgraph_, low, high, firstId, secondId, outputId, 0));
  }
  return CheckStatus(xnn_define_multiply2(subgraph_, low, high, firstId, secondId, outputId, 0));
}

// These operators work element by element, so the output must have exactly the input's shape,
// whatever its rank.
bool GraphBuilder::Unary(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) ||
      !Output(op.outputs[0], tensor(op.inputs[0]).shape, &outputId)) {
    return false;
  }
  switch (op.type) {
    case OperatorType::kHardSwish:
      return CheckStatus(xnn_define_hardswish(subgraph_, inputId, outputId, 0));
    case OperatorType::kLogistic:
      return CheckStatus(xnn_define_sigmoid(subgraph_, inputId, outputId, 0));
    // DefineOperator sends five types here and two are handled above, so the last arm of the
    // choice below can only be kReluMinus1To1. The three that remain are plain clamps.
    default: {
      float low, high;
      ActivationRange(op.type == OperatorType::kRelu    ? Activation::kRelu
                      : op.type == OperatorType::kRelu6 ? Activation::kRelu6
                                                        : Activation::kReluMinus1To1,
                      &low, &high);
      return CheckStatus(xnn_define_clamp(subgraph_, low, high, inputId, outputId, 0));
    }
  }
}

bool GraphBuilder::ResizeBilinear(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) || !Rank4(op.inputs[0], "input")) return false;
  // Read straight from the file's data at build time rather than through Constant, which accepts
  // only floats. The pair is height, then width.
  const Tensor& size = tensor(op.inputs[1]);
  if (size.data == nullptr || size.type != TensorType::kInt32 || ElementCount(size) != 2) {
    return FailOperator("its size is not a constant pair of integers");
  }
  int32_t newSize[2];
  memcpy(newSize, size.data, sizeof newSize);
  if (newSize[0] < 1 || newSize[1] < 1 || newSize[0] > (1 << 16) || newSize[1] > (1 << 16)) {
    return FailOperator("size %dx%d is not supported", newSize[0], newSize[1]);
  }
  // The two options place the sample points differently, so no single mode would honour both.
  if (op.alignCorners && op.halfPixelCenters) {
    return FailOperator("align_corners and half_pixel_centers together are not supported");
  }
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  if (!Output(op.outputs[0], {in[0], newSize[0], newSize[1], in[3]}, &outputId)) return false;
  // No flag means half-pixel centers to XNNPACK, so that case passes 0, and a graph that sets
  // neither option needs the legacy flag. The wrong mode would shift the sampled positions without
  // any error.
  const uint32_t flags = op.alignCorners       ? XNN_FLAG_ALIGN_CORNERS
                         : op.halfPixelCenters ? 0
                                               : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return CheckStatus(xnn_define_static_resize_bilinear_2d(
      subgraph_, static_cast<size_t>(newSize[0]), static_cast<size_t>(newSize[1]), inputId,
      outputId, flags));
}

bool GraphBuilder::MaxPool(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId) || !Rank4(op.inputs[0], "input")) return false;
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  // XNNPACK refuses a pooling window of a single cell, hence the product of at least 2. It is
  // tested last, when both sides are known to be at most 64, so it cannot overflow.
  if (op.filterHeight < 1 || op.filterWidth < 1 || op.filterHeight > 64 || op.filterWidth > 64 ||
      op.strideHeight < 1 || op.strideWidth < 1 || op.strideHeight > 64 || op.strideWidth > 64 ||
      op.filterHeight * op.filterWidth < 2) {
    return FailOperator("a %dx%d window with strides %dx%d is not supported", op.filterHeight,
                        op.filterWidth, op.strideHeight, op.strideWidth);
  }
  const int32_t outHeight =
      WindowOutputSize(op.padding, in[1], op.filterHeight, op.strideHeight, 1);
  const int32_t outWidth = WindowOutputSize(op.padding, in[2], op.filterWidth, op.strideWidth, 1);
  if (outHeight == 0 || outWidth == 0) return FailOperator("the window is larger than the input");
  if (!Output(op.outputs[0], {in[0], outHeight, outWidth, in[3]}, &outputId)) return false;
  float low, high;
  ActivationRange(op.activation, &low, &high);
  // TensorFlow's SAME padding leaves padded places out of the maximum, as XNNPACK does.
  const uint32_t flags = op.padding == Padding::kSame ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
  // The zeros are the explicit paddings, which must stay 0 when the SAME flag is set; the two ones
  // are dilations, matching the dilation of 1 used for the output size above.
  return CheckStatus(xnn_define_max_pooling_2d(
      subgraph_, 0, 0, 0, 0, static_cast<uint32_t>(op.filterHeight),
      static_cast<uint32_t>(op.filterWidth), static_cast<uint32_t>(op.strideHeight),
      static_cast<uint32_t>(op.strideWidth), 1, 1, low, high, inputId, outputId, flags));
}

// Pads a tensor of whatever rank with zeros. The paddings must be a constant table with one row
// per axis, which makes the copy below exactly as long as the data.
bool GraphBuilder::Pad(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId)) return false;
  const std::vector<int32_t>& in = tensor(op.inputs[0]).shape;
  const Tensor& paddings = tensor(op.inputs[1]);
  const std::vector<int32_t> pairs = {static_cast<int32_t>(in.size()), 2};
  if (paddings.data == nullptr || paddings.type != TensorType::kInt32 || paddings.shape != pairs) {
    return FailOperator("its paddings are not a constant %s of integers", ShapeText(pairs).c_str());
  }
  std::vector<int32_t> values(in.size() * 2);
  memcpy(values.data(), paddings.data, values.size() * sizeof(int32_t));
  std::vector<size_t> before(in.size()), after(in.size());
  std::vector<int32_t> shape(in.size());
  for (size_t axis = 0; axis < in.size(); ++axis) {
    // Each row holds the cells added before and after its axis. Rows 0,0 then 0,1 then 0,1 then
    // 0,0 turn 1x64x64x8 into 1x65x65x8, with the new row at the bottom and the new column at the
    // right. Negative values, which would crop, are refused.
    const int32_t head = values[2 * axis], tail = values[2 * axis + 1];
    if (head < 0 || tail < 0 || head > (1 << 16) || tail > (1 << 16)) {
      return FailOperator("padding %d,%d of axis %zu is not supported", head, tail, axis);
    }
    before[axis] = static_cast<size_t>(head);
    after[axis] = static_cast<size_t>(tail);
    shape[axis] = in[axis] + head + tail;
  }
  if (!Output(op.outputs[0], shape, &outputId)) return false;
  return CheckStatus(xnn_define_static_constant_pad(subgraph_, before.data(), after.data(), 0.0f,
                                                    inputId, outputId, 0));
}

bool GraphBuilder::Reshape(const Operator& op) {
  uint32_t inputId = 0, outputId = 0;
  if (!Computed(op.inputs[0], &inputId)) return false;
  const Tensor& in = tensor(op.inputs[0]);
  const Tensor& out = tensor(op.outputs[0]);
  // The target shape comes from the output tensor's declaration, so a separate shape input is not
  // consulted. Only the element count has to agree: 1x1x1x64 may become 1x64.
  if (out.shape.empty() || ElementCount(out) != ElementCount(in)) {
    return FailOperator("output %s does not hold the %zu elements of input %s",
                        ShapeText(out.shape).c_str(), ElementCount(in),
                        ShapeText(in.shape).c_str());
  }
  // Passing the declared shape as the expected one makes that comparison trivial, but the checks
  // for type, reuse and total memory still apply.
  if (!Output(op.outputs[0], out.shape, &outputId)) return false;
  const std::vector<size_t> dims(out.shape.begin(), out.shape.end());
  return CheckStatus(
      xnn_define_static_reshape(subgraph_, dims.size(), dims.data(), inputId, outputId, 0));
}

}  // namespace

// The counterpart of AllocateAligned; the two must change together, since memory from
// _aligned_malloc cannot go to free.
void Network::FreeDeleter::operator()(float* pointer) const {
#ifdef _WIN32
  _aligned_free(pointer);
#else
  free(pointer);
#endif
}
void Network::ThreadPoolDeleter::operator()(pthreadpool* pool) const { pthreadpool_destroy(pool); }
void Network::RuntimeDeleter::operator()(xnn_runtime* runtime) const {
  xnn_delete_runtime(runtime);
}

Network::~Network() = default;

// Reads the input buffer and fills the output buffer, both bound once in Create, so the caller
// writes its input before each call and reads the result after it. Returns 0, or -1 when XNNPACK
// reports an error.
int Network::Run() { return xnn_invoke_runtime(runtime_.get()) == xnn_status_success ? 0 : -1; }

// Builds in an order where each step needs the ones before it, and returns null with `error` set
// at the first failure. The network and the subgraph have owners from the moment they exist, so an
// early return releases what was made so far.
std::unique_ptr<Network> Network::Create(const Graph& graph, int threads, std::string* error) {
  // Has to come before other XNNPACK calls. It is repeated for each network, which XNNPACK
  // permits.
  const xnn_status initialized = xnn_initialize(&kCountingAllocator);
  if (initialized != xnn_status_success) {
    *error = FormatMessage("XNNPACK does not start (status %d)", initialized);
    return nullptr;
  }
  std::unique_ptr<Network> network(new Network());
  xnn_subgraph_t rawSubgraph = nullptr;
  // Reserves two external value ids, 0 for the input and 1 for the output, as the builder and the
  // binding below use them.
  if (xnn_create_subgraph(2, 0, &rawSubgraph) != xnn_status_success) {
    *error = "XNNPACK cannot create a subgraph";
    return nullptr;
  }
  std::unique_ptr<xnn_subgraph, SubgraphDeleter> subgraph(rawSubgraph);
  // The weights go straight into the network, so they live on after the builder and the subgraph
  // are gone at the end of this function.
  GraphBuilder builder(graph, subgraph.get(), &network->constants_, error);
  if (!builder.Build()) return nullptr;
  // Read only after Build has made sure that there is exactly one input and one output.
  network->inputShape_ = graph.tensors[static_cast<size_t>(graph.inputs[0])].shape;
  network->outputShape_ = graph.tensors[static_cast<size_t>(graph.outputs[0])].shape;
  auto elements = [](const std::vector<int32_t>& shape) {
    size_t count = 1;
    for (int32_t dimension : shape) count *= static_cast<size_t>(dimension);
    return count;
  };
  // Both buffers start zeroed, so an output read before the first run is zeros rather than stray
  // memory.
  network->input_ = AllocateFloats(elements(network->inputShape_));
  network->output_ = AllocateFloats(elements(network->outputShape_));
  if (!network->input_ || !network->output_) {
    *error = "out of memory";
    return nullptr;
  }
  // With one thread the pool stays null, and XNNPACK then runs the operators on the calling
  // thread.
  if (threads > 1) {
    // The caller's thread is one of them.
    if (!AddressSpaceFree(ThreadStackBytes(static_cast<size_t>(threads) - 1))) {
      *error = FormatMessage("no memory for the stacks of %d inference threads besides this one",
                             threads - 1);
      return nullptr;
    }
    network->threadPool_.reset(pthreadpool_create(static_cast<size_t>(threads)));
    if (!network->threadPool_) {
      *error = "out of memory";
      return nullptr;
    }
  }
  // The counter is shared by the process and only grows, so a failure shows as a difference from
  // this reading, not as a value above 0.
  const uint64_t failuresBefore = failed_allocations.load(std::memory_order_relaxed);
  xnn_runtime_t rawRuntime = nullptr;
  // The pool's threads spin for a while after each job before they sleep, so after the last
  // operator of a frame they would spin into the gap before the next frame: yielded there, they
  // sleep until the next inference.
  const xnn_status created = xnn_create_runtime_v2(subgraph.get(), network->threadPool_.get(),
                                                   XNN_FLAG_YIELD_WORKERS, &rawRuntime);
  if (created != xnn_status_success) {
    *error = FormatMessage("XNNPACK cannot build the runtime (status %d)", created);
    return nullptr;
  }
  // Given its owner before the failure check, so that a runtime refused there is still deleted.
  network->runtime_.reset(rawRuntime);
  // The 2022 XNNPACK plans the tensors' memory here and writes through the failed block in
  // setup; the 2024 one plans in setup and writes through it in the first run.
  if (failed_allocations.load(std::memory_order_relaxed) != failuresBefore) {
    *error = "XNNPACK ran out of memory building the runtime";
    return nullptr;
  }
  // The buffers never move, so they are bound once here rather than on every run.
  const xnn_external_value values[2] = {{0, network->input_.get()}, {1, network->output_.get()}};
  if (xnn_setup_runtime(network->runtime_.get(), 2, values) != xnn_status_success) {
    *error = "XNNPACK cannot bind the model's input and output";
    return nullptr;
  }
  if (failed_allocations.load(std::memory_order_relaxed) != failuresBefore) {
    *error = "XNNPACK ran out of memory building the runtime";
    return nullptr;
  }
  return network;
}

}  // namespace effects::segmentation
