// YUV4MPEG2 streams with 4:2:0 chroma: the stream header, then frames of one I420 block each
// (Y, then U, then V of ceil(W/2) x ceil(H/2)). Progressive video only: the effects work on
// whole frames, and fields processed as one picture would come out torn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

struct Y4mHeader {
  int32_t width = 0;
  int32_t height = 0;
  std::string chroma;  // the C tag's value, empty when there is none
  std::string line;    // the whole header line without its line end
};

enum : int {
  kY4mOk = 0,
  kY4mEnd = 1,          // ReadFrame: the stream ended cleanly before a frame
  kY4mError = -1,       // unreadable or damaged stream
  kY4mUnsupported = -2  // a valid stream that is not progressive 4:2:0, or too large
};

class Y4mReader {
 public:
  explicit Y4mReader(FILE* file) : file_(file) {}
  int ReadHeader(Y4mHeader* header, std::string* error);
  // Reads the next frame's pixels (I420FrameBytes of the header's size) into `pixels`, and
  // the frame header's parameters (what follows "FRAME ", empty when there are none) into
  // `parameters` when it is not null.
  int ReadFrame(uint8_t* pixels, std::string* error, std::string* parameters = nullptr);

 private:
  int ReadLine(std::string* line, size_t limit, bool* atEnd);
  FILE* file_;
  uint64_t frameBytes_ = 0;
  std::string parameters_;  // a frame's parameters when the caller does not want them
};

class Y4mWriter {
 public:
  explicit Y4mWriter(FILE* file) : file_(file) {}
  int WriteHeader(const std::string& line);
  // Writes a frame header, with `parameters` after "FRAME " when there are any, and the pixels.
  int WriteFrame(const uint8_t* pixels, uint64_t bytes, const std::string& parameters = {});

 private:
  FILE* file_;
};

}  // namespace host
