// Test pictures made by the real encoders, temporary folders and the log's new lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A PNG as libpng writes it. `samples` are rows in the PNG's own sample format (palette
// indices, grey, grey+alpha, RGB or RGBA; 16-bit samples big-endian; bit depths below 8
// packed as libpng expects), `width` pixels a row.
struct PngPicture {
  int width = 0;
  int height = 0;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<uint8_t> palette;       // R, G, B per entry
  std::vector<uint8_t> paletteAlpha;  // tRNS of a palette picture
  int transparentGrey = -1;           // tRNS of a grey picture
  int transparentRgb[3] = {-1, -1, -1};
  Bytes samples;
};
Bytes EncodePng(const PngPicture& picture);

// The plain high-level libpng decode (png_read_png, expand only) of `png`: rows of
// `*channels` samples; empty on failure.
Bytes DecodePngPlain(const Bytes& png, int* width, int* height, int* channels);

// A JPEG of 1 (grey), 3 (RGB) or 4 (CMYK) components from 8-bit interleaved samples; chroma at half
// resolution unless `fullChroma`.
Bytes EncodeJpeg(int width, int height, int components, const uint8_t* samples, int quality,
                 bool progressive, bool fullChroma = false);
// The plain libjpeg decode of `jpeg` to RGB (components 3) or grey (1); empty on failure.
Bytes DecodeJpegPlain(const Bytes& jpeg, int components, int* width, int* height);

// Seeded pseudo-random bytes.
Bytes RandomBytes(size_t count, uint32_t seed);

// A smooth photo-like RGB picture: gradients with some texture.
Bytes PhotoLikeRgb(int width, int height, uint32_t seed);

// A stream over `bytes` (a real file in the temporary folder, removed on close).
FILE* StreamOf(const Bytes& bytes);

Bytes ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const Bytes& bytes);

// A fresh folder, removed with everything in it at the end of the scope.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the process's log at a temporary folder once, and reads what is appended after a
// mark: the messages (text after each line's header) and how much the writer counted.
class LogCapture {
 public:
  LogCapture();
  // Messages of the lines written since construction or the last call.
  std::vector<std::string> NewMessages();
  // The writer's count of bytes since construction or the last NewMessages call, minus the
  // bytes of the lines actually in the file (each counted without its line end).
  int64_t CountedMinusWritten() const { return countedMinusWritten_; }

 private:
  size_t fileOffset_ = 0;
  uint32_t countedSize_ = 0;
  int64_t countedMinusWritten_ = 0;
};
