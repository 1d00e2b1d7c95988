// Both picture decoders on arbitrary bytes, read from a stream as the worker reads a file.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "background/picture_decoders.h"
#include "log/log_file.h"

namespace {

using background::DecodedPicture;

// Headers may claim any size up to the decoders' limits; a smaller pixel limit keeps each
// run quick while the limit checks themselves stay in the path.
constexpr int64_t kFuzzMaxPixels = int64_t{1} << 20;

void DecodeWith(int (*decoder)(DecodedPicture*, FILE*, int64_t), const uint8_t* data, size_t size) {
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return;
  DecodedPicture picture{};
  if (decoder(&picture, stream, kFuzzMaxPixels) == 0) {
    // Every byte of the picture must be inside its buffer.
    volatile uint8_t sink = 0;
    for (int32_t at = 0; at < picture.size; at += 4093) sink = sink ^ picture.pixels[at];
    if (picture.size > 0) sink = sink ^ picture.pixels[picture.size - 1];
    free(picture.pixels);
  }
  fclose(stream);
}

}  // namespace

// The decoders' lines go to a log of their own, removed when the run ends.
class FuzzLog {
 public:
  FuzzLog() {
    std::string pattern = (std::filesystem::temp_directory_path() / "blur-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
  }
  ~FuzzLog() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Made before the log, so it outlives the log's file.
  static FuzzLog log;
  logging::LogFile::Instance().directory = log.folder().empty() ? "/nonexistent" : log.folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  DecodeWith(background::DecodePng, data, size);
  DecodeWith(background::DecodeJpeg, data, size);
  return 0;
}
