/*
 * Builds YUV4MPEG2 videos in memory and takes them apart again, so that a test can compare the
 * frames it sent with those that come back. MakeVideo fills a Video, Bytes joins it into one
 * string, and ParseVideo splits such a string. ParseVideo does not read the size from the header,
 * so the caller must pass the right width and height.
 */
#include "testing/y4m_video.h"

#include <cstddef>
#include <random>

namespace test_support {
namespace {

// A 4:2:0 frame of the file: the luma plane, then two chroma planes of half the size, odd
// sides rounded up.
size_t FrameBytes(int32_t width, int32_t height) {
  // For 5x3 the chroma planes are 3x2, so a frame has 15 + 2 * 6 = 27 bytes.
  const size_t chromaWidth = static_cast<size_t>(width / 2 + (width & 1));
  const size_t chromaHeight = static_cast<size_t>(height / 2 + (height & 1));
  return static_cast<size_t>(width) * static_cast<size_t>(height) + 2 * chromaWidth * chromaHeight;
}

}  // namespace

std::string Video::Bytes() const {
  std::string bytes = header + "\n";
  // Needs one frame header for each frame; those carry their own line ends.
  for (size_t i = 0; i < frames.size(); ++i) bytes += frameHeaders[i] + frames[i];
  return bytes;
}

Video MakeVideo(int32_t width, int32_t height, int count, const std::string& chroma,
                FrameParameters parameters) {
  Video video;
  video.header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                 " F25:1 Ip A1:1" + (chroma.empty() ? "" : " " + chroma);
  video.width = width;
  video.height = height;
  // The fixed seed makes each call repeat the same bytes.
  std::mt19937 random(1234);
  for (int i = 0; i < count; ++i) {
    const bool parameter = parameters == FrameParameters::kEveryThird && i % 3 == 1;
    video.frameHeaders.push_back(parameter ? "FRAME XI=" + std::to_string(i) + "\n" : "FRAME\n");
    std::string frame(FrameBytes(width, height), '\0');
    for (char& byte : frame) byte = static_cast<char>(random() & 0xff);
    video.frames.push_back(frame);
  }
  return video;
}

bool ParseVideo(const std::string& bytes, int32_t width, int32_t height, Video* video) {
  const size_t end = bytes.find('\n');
  if (end == std::string::npos) return false;
  video->header = bytes.substr(0, end);
  video->width = width;
  video->height = height;
  video->frameHeaders.clear();
  video->frames.clear();
  const size_t frameBytes = FrameBytes(width, height);
  size_t position = end + 1;
  while (position < bytes.size()) {
    // A frame header with parameters, such as "FRAME XI=1", is refused here.
    if (bytes.compare(position, 6, "FRAME\n") != 0) return false;
    position += 6;
    // On a cut-off frame, the frames before it stay in `video`.
    if (position + frameBytes > bytes.size()) return false;
    video->frameHeaders.push_back("FRAME\n");
    video->frames.push_back(bytes.substr(position, frameBytes));
    position += frameBytes;
  }
  return true;
}

}  // namespace test_support
