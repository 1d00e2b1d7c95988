#include "host/y4m.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exchange/frame_layout.h"

namespace host {
namespace {

constexpr size_t kMaxHeaderLine = 4096;
constexpr char kMagic[] = "YUV4MPEG2";

bool ParseDimension(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

std::string Quoted(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      shown += escaped;
    }
  }
  return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
}

}  // namespace

int Y4mReader::ReadLine(std::string* line, size_t limit, bool* atEnd) {
  line->clear();
  *atEnd = false;
  for (;;) {
    int c = std::getc(file_);
    if (c == EOF) {
      *atEnd = line->empty() && !std::ferror(file_);
      return std::ferror(file_) ? kY4mError : (line->empty() ? kY4mEnd : kY4mError);
    }
    if (c == '\n') return kY4mOk;
    if (line->size() >= limit) return kY4mError;
    line->push_back(static_cast<char>(c));
  }
}

int Y4mReader::ReadHeader(Y4mHeader* header, std::string* error) {
  bool atEnd = false;
  int result = ReadLine(&header->line, kMaxHeaderLine, &atEnd);
  if (result != kY4mOk) {
    if (std::ferror(file_)) {
      *error = std::string("cannot read the input: ") + std::strerror(errno);
      return kY4mError;
    }
    *error = atEnd ? "the input is empty" : "the input has no YUV4MPEG2 header line";
    return atEnd ? kY4mError : kY4mUnsupported;
  }
  const std::string& line = header->line;
  if (line.compare(0, sizeof(kMagic) - 1, kMagic) != 0 ||
      (line.size() > sizeof(kMagic) - 1 && line[sizeof(kMagic) - 1] != ' ')) {
    *error = "the input is not a YUV4MPEG2 stream (it begins with " + Quoted(line) + ")";
    return kY4mUnsupported;
  }
  header->width = 0;
  header->height = 0;
  header->chroma.clear();
  size_t position = sizeof(kMagic) - 1;
  bool haveWidth = false, haveHeight = false;
  while (position < line.size()) {
    if (line[position] == ' ') {
      ++position;
      continue;
    }
    size_t end = line.find(' ', position);
    if (end == std::string::npos) end = line.size();
    std::string token = line.substr(position, end - position);
    position = end;
    std::string value = token.substr(1);
    switch (token[0]) {
      case 'W':
        haveWidth = ParseDimension(value, &header->width);
        if (!haveWidth) {
          *error = "the YUV4MPEG2 header has a bad width " + Quoted(token);
          return kY4mError;
        }
        break;
      case 'H':
        haveHeight = ParseDimension(value, &header->height);
        if (!haveHeight) {
          *error = "the YUV4MPEG2 header has a bad height " + Quoted(token);
          return kY4mError;
        }
        break;
      case 'C':
        header->chroma = value;
        break;
      default:
        break;  // frame rate, interlacing, aspect, extensions: carried over, not used
    }
  }
  if (!haveWidth || !haveHeight || header->width == 0 || header->height == 0) {
    *error = "the YUV4MPEG2 header lacks a frame size";
    return kY4mError;
  }
  const std::string& c = header->chroma;
  if (!(c.empty() || c == "420" || c == "420jpeg" || c == "420paldv" || c == "420mpeg2")) {
    *error = "the input has chroma C" + c +
             "; only 4:2:0 is accepted (C420, C420jpeg, C420paldv, C420mpeg2 or no C tag)";
    return kY4mUnsupported;
  }
  if (!exchange::ValidFrameSize(header->width, header->height)) {
    *error = "the input's frames of " + std::to_string(header->width) + "x" +
             std::to_string(header->height) + " are larger than " +
             std::to_string(exchange::kMaxFrameDimension) + " each way";
    return kY4mUnsupported;
  }
  frameBytes_ = exchange::I420FrameBytes(header->width, header->height);
  return kY4mOk;
}

int Y4mReader::ReadFrame(uint8_t* pixels, std::string* error) {
  std::string line;
  bool atEnd = false;
  int result = ReadLine(&line, kMaxHeaderLine, &atEnd);
  if (result == kY4mEnd && atEnd) return kY4mEnd;
  if (result != kY4mOk) {
    *error = std::ferror(file_) ? std::string("cannot read the input: ") + std::strerror(errno)
                                : "the input ends inside a frame header";
    return kY4mError;
  }
  if (line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ')) {
    *error = "the input has a damaged frame header " + Quoted(line);
    return kY4mError;
  }
  size_t got = std::fread(pixels, 1, frameBytes_, file_);
  if (got != frameBytes_) {
    *error = std::ferror(file_) ? std::string("cannot read the input: ") + std::strerror(errno)
                                : "the input ends inside a frame";
    return kY4mError;
  }
  return kY4mOk;
}

int Y4mWriter::WriteHeader(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return -1;
  return std::fputc('\n', file_) == EOF ? -1 : 0;
}

int Y4mWriter::WriteFrame(const uint8_t* pixels, uint64_t bytes) {
  if (std::fwrite("FRAME\n", 1, 6, file_) != 6) return -1;
  return std::fwrite(pixels, 1, bytes, file_) == bytes ? 0 : -1;
}

}  // namespace host
