// Person segmentation: a selfie model run on XNNPACK, RGB in, person probability out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace effects::segmentation {

// File names of the two models inside the model folder.
inline constexpr char kSquareModelFile[] = "selfie_segmentation.tflite";  // 256x256 input
inline constexpr char kLandscapeModelFile[] =
    "selfie_segmentation_landscape.tflite";  // 144x256 input
// A body model: a person's region in, landmarks and a mask of the person among its outputs.
inline constexpr char kBodyModelFile[] = "pose_landmark_lite.tflite";  // 256x256 input

// A selfie model's one output is its mask; a body model's mask is one output of several, in
// logits, and the rest of its graph is not run.
enum class ModelKind { kSelfie, kBody };

// The model folder: $BLUR_MODEL_DIR when set, else the installed folder beside the library,
// else the build tree's (in a build configured with BLUR_BUILD_TREE_MODELS, the default).
std::string ModelDirectory();

class Segmenter {
 public:
  // Loads and verifies a .tflite selfie model and builds its runtime with `threads` threads
  // (1 to 64; 1: no worker threads). Only a regular file of at most 64 MiB is read; a FIFO,
  // device or folder is refused without waiting on it. Null with a message in *error, which
  // names the file, when the file cannot be used.
  static std::unique_ptr<Segmenter> Load(const std::string& modelPath, int threads,
                                         std::string* error, ModelKind kind = ModelKind::kSelfie);
  // The same from a model's bytes in memory, which need not outlive the call.
  static std::unique_ptr<Segmenter> LoadFromMemory(const uint8_t* data, size_t size, int threads,
                                                   std::string* error,
                                                   ModelKind kind = ModelKind::kSelfie);
  virtual ~Segmenter() = default;

  virtual int input_width() const = 0;
  virtual int input_height() const = 0;
  // input_height x input_width x 3 floats, RGB in [0, 1], rows top to bottom. Filled by the
  // caller before Run.
  virtual float* input() = 0;
  // input_height x input_width probabilities of "person" in [0, 1], valid after Run.
  virtual const float* output() const = 0;
  // 0 on success. Allocates nothing; one Segmenter runs on one thread at a time.
  virtual int Run() = 0;
};

}  // namespace effects::segmentation
