#include "effects/segmentation/segmenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "effects/segmentation/network.h"
#include "effects/segmentation/tflite_graph.h"
#ifdef _WIN32
#include "text/windows_text.h"
#endif

namespace effects::segmentation {

namespace {

constexpr int kMaxThreads = 64;
constexpr long kMaxModelFileSize = 64L << 20;

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

#ifdef _WIN32
// Windows reads a UTF-8 path only as wide text. Opening a pipe or a device does not wait
// there; the checks after opening refuse them as they refuse a FIFO on POSIX.
int OpenModelFile(const std::string& path, bool* isFolder) {
  std::wstring wide;
  if (!text::WideFromUtf8(path, &wide)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = _wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  // A folder cannot be opened as a file at all: it is named as what it is.
  struct _stat64 status;
  const int error = errno;
  *isFolder = fd < 0 && _wstat64(wide.c_str(), &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
  errno = error;
  return fd;
}
#else
int OpenModelFile(const std::string& path, bool* isFolder) {
  *isFolder = false;
  // Without blocking, so that a FIFO or a device cannot hold the caller.
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}
#endif

// The constant false lets a check report and fail in one return statement.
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
  // The mask keeps height and width and has one channel: input [1,256,256,3] requires output
  // [1,256,256,1].
  const std::vector<int32_t> mask = {1, input[1], input[2], 1};
  if (output != mask) {
    return SetError(error,
                    "the model's output is " + ShapeText(output) + ", not " + ShapeText(mask));
  }
  return true;
}

}  // namespace

std::unique_ptr<Segmenter> Segmenter::LoadFromMemory(const uint8_t* data, size_t size, int threads,
                                                     std::string* error, ModelKind kind) {
  if (threads < 1 || threads > kMaxThreads) {
    SetError(error, FormatMessage("%d threads: the count must be 1 to %d", threads, kMaxThreads));
    return nullptr;
  }
  // Flatbuffer fields are read in place and need their natural alignment.
  std::vector<uint8_t> alignedCopy;
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
    alignedCopy.assign(data, data + size);
    data = alignedCopy.data();
  }
  Graph graph;
  std::string message;
  if (!ReadTfliteGraph(data, size, &graph, &message) ||
      (kind == ModelKind::kBody && !KeepMaskOutput(&graph, &message)) ||
      !CheckSelfieShapes(graph, &message)) {
    SetError(error, message);
    return nullptr;
  }
  std::unique_ptr<Network> network = Network::Create(graph, threads, &message);
  if (!network) {
    SetError(error, message);
    return nullptr;
  }
  return network;
}

std::unique_ptr<Segmenter> Segmenter::Load(const std::string& modelPath, int threads,
                                           std::string* error, ModelKind kind) {
  const std::string shown = PathForMessage(modelPath);
  auto fail = [&](const std::string& why) {
    SetError(error, shown + ": " + why);
    return nullptr;
  };
  // Read only once it is known to be a regular file of a model's size.
  bool isFolder = false;
  const FileDescriptor file{OpenModelFile(modelPath, &isFolder)};
  if (isFolder) return fail("not a regular file");
  if (file.fd < 0) return fail(strerror(errno));
#ifdef _WIN32
  struct _stat64 status;
  if (_fstat64(file.fd, &status) != 0) return fail(strerror(errno));
#else
  struct stat status;
  if (fstat(file.fd, &status) != 0) return fail(strerror(errno));
#endif
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (status.st_size > kMaxModelFileSize) {
    return fail(FormatMessage("%lld bytes, more than the %ld MiB a model may have",
                              static_cast<long long>(status.st_size), kMaxModelFileSize >> 20));
  }
  // Read to the end with room for one byte more than expected: the file may grow meanwhile.
  const size_t limit = static_cast<size_t>(kMaxModelFileSize);
  std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size) + 1);
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(file.fd, bytes.data() + length, bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("read error: ") + strerror(errno));
    if (got == 0) break;
    length += static_cast<size_t>(got);
    if (length == bytes.size()) {
      if (length > limit) {
        return fail(
            FormatMessage("more than the %ld MiB a model may have", kMaxModelFileSize >> 20));
      }
      bytes.resize(std::min(2 * length, limit + 1));
    }
  }
  bytes.resize(length);
  std::string message;
  std::unique_ptr<Segmenter> segmenter =
      LoadFromMemory(bytes.data(), bytes.size(), threads, &message, kind);
  if (!segmenter) return fail(message);
  return segmenter;
}

}  // namespace effects::segmentation
