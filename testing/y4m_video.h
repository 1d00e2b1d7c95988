// Small YUV4MPEG2 videos of seeded random I420 frames, for the tests that stream them through
// blur-host and a worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct Video {
  std::string header;  // without its line end
  int32_t width = 0;
  int32_t height = 0;
  std::vector<std::string> frameHeaders;  // "FRAME ...\n", one a frame
  std::vector<std::string> frames;

  // The whole file: header, then each frame header with its frame.
  std::string Bytes() const;
};

enum class FrameParameters {
  kNone,        // every frame header is "FRAME\n"
  kEveryThird,  // frames 1, 4, 7, ... carry "XI=<index>", which must come out with them
};

// `count` frames of width x height, the same bytes for the same size and count. An empty
// `chroma` leaves the colour-space parameter out (4:2:0 by default).
Video MakeVideo(int32_t width, int32_t height, int count, const std::string& chroma = "C420jpeg",
                FrameParameters parameters = FrameParameters::kNone);

// Splits a YUV4MPEG2 file of width x height 4:2:0 frames with bare "FRAME" headers into its
// header and frames; false when a frame header or a frame's size is not as expected.
bool ParseVideo(const std::string& bytes, int32_t width, int32_t height, Video* video);

}  // namespace test_support
