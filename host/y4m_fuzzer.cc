// YUV4MPEG2 input as blur-host reads it: a header and frames, refused or read, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "host/y4m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  host::Y4mReader reader(file);
  host::Y4mHeader header;
  std::string error;
  // Frames are read only when small, so that the fuzzer explores the parser, not memory.
  if (reader.ReadHeader(&header, &error) == host::kY4mOk &&
      exchange::I420FrameBytes(header.width, header.height) <= (1u << 20)) {
    std::vector<uint8_t> pixels(exchange::I420FrameBytes(header.width, header.height));
    std::string parameters;
    for (int frame = 0;
         frame < 4 && reader.ReadFrame(pixels.data(), &error, &parameters) == host::kY4mOk;
         ++frame) {
    }
  }
  std::fclose(file);
  return 0;
}
