/*
 * Reads and writes YUV4MPEG2 video over stdio files, accepting progressive 4:2:0 only. ReadHeader
 * must succeed before ReadFrame, because it works out the frame size in bytes that ReadFrame reads
 * by. ReadFrame then takes one frame per call until it returns kY4mEnd, and hands out the frame's
 * header parameters in the form WriteFrame takes them. Header lines are kept as text without their
 * newline, which the writer puts back.
 */
#include "host/y4m.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "exchange/frame_layout.h"

namespace host {
namespace {

constexpr size_t kMaxHeaderLine = 4096;
constexpr char kMagic[] = "YUV4MPEG2";

// Takes plain digits, so a sign or an empty text is refused. Nine digits at most keep the value,
// up to 999999999, inside int32_t. Zero passes here and is refused by ReadHeader.
bool ParseDimension(const std::string& text, int32_t* value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

// Makes input bytes fit for an error message: the first 40 are shown, and those outside printable
// ASCII become escapes, such as \x0d for a carriage return.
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

// A frame's I tag, "Ixyz", tells how it was sampled: x t, T, b or B for fields shown one after
// the other, y or z i for fields sampled apart. Such a frame is refused as an interlaced stream
// is.
bool SaysInterlaced(const std::string& parameters) {
  size_t at = 0;
  while (at < parameters.size()) {
    size_t end = std::min(parameters.find(' ', at), parameters.size());
    std::string_view tag(parameters.data() + at, end - at);
    // The size check comes first because substr(2, 2) throws on a tag shorter than 2. For "Ip" it
    // is empty and the frame passes; for "Ipip" it is "ip", whose i marks fields sampled apart.
    if (tag.size() >= 2 && tag[0] == 'I' &&
        (std::string_view("tTbB").find(tag[1]) != std::string_view::npos ||
         tag.substr(2, 2).find('i') != std::string_view::npos)) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

// Reads up to a newline, which is consumed but not stored. The end of the file gives kY4mEnd if
// nothing was read, and kY4mError if it cuts a line short. A line of exactly limit bytes still
// passes; one more byte is an error.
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

// Returns kY4mUnsupported for input of a kind that is not accepted, and kY4mError for input that
// is empty, unreadable or has a bad tag. On failure the header may be partly filled.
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
  // The magic must end the line or be followed by a space, so "YUV4MPEG21" is refused.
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
    // The token holds at least its letter, since spaces were skipped above. A lone "W" gives an
    // empty value, which ParseDimension refuses. If a tag is repeated, the later one counts.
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
      case 'I':
        // Fields (It, Ib) or frames that say each for themselves (Im) would be blurred as one
        // picture; that is refused rather than passed off as progressive.
        if (value == "t" || value == "b" || value == "m") {
          *error = "the input is interlaced (I" + value + ": " +
                   (value == "t"   ? "top field first"
                    : value == "b" ? "bottom field first"
                                   : "mixed fields") +
                   "); only progressive video is accepted: deinterlace it first, for example "
                   "with ffmpeg -vf yadif";
          return kY4mUnsupported;
        }
        if (value != "p" && value != "?") {
          *error = "the YUV4MPEG2 header has an unknown interlacing tag " + Quoted(token);
          return kY4mError;
        }
        break;
      default:
        break;  // frame rate, aspect, extensions: carried over, not used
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
  // Set only after the size check has passed.
  frameBytes_ = exchange::I420FrameBytes(header->width, header->height);
  return kY4mOk;
}

// The pixels buffer must hold a whole frame of the size ReadHeader found. kY4mEnd means the input
// ended exactly between frames; an end anywhere later is an error.
int Y4mReader::ReadFrame(uint8_t* pixels, std::string* error, std::string* parameters) {
  static constexpr char kMarker[] = "FRAME";
  constexpr size_t kMarkerBytes = sizeof(kMarker) - 1;
  if (parameters == nullptr) parameters = &parameters_;
  parameters->clear();
  char marker[kMarkerBytes + 1];
  // Takes the marker and the byte after it in one read; that byte tells whether parameters follow.
  size_t got = std::fread(marker, 1, kMarkerBytes + 1, file_);
  if (std::ferror(file_)) {
    *error = std::string("cannot read the input: ") + std::strerror(errno);
    return kY4mError;
  }
  if (got == 0) return kY4mEnd;
  // Compares just the bytes that came, so an input ending in "FRA" is reported below as cut off,
  // not as lacking a marker.
  bool isMarker = std::memcmp(marker, kMarker, std::min(got, kMarkerBytes)) == 0;
  if (!isMarker) {
    std::string found(marker, got);
    bool atEnd = false;
    std::string rest;
    // The result does not matter here: whatever was read serves to show the text in the message.
    ReadLine(&rest, 40, &atEnd);
    *error = "the input has no FRAME marker where a frame should begin (it has " +
             Quoted(found + rest) + " there)";
    return kY4mError;
  }
  if (got <= kMarkerBytes) {
    *error = "the input ends inside a frame header";
    return kY4mError;
  }
  char after = marker[kMarkerBytes];
  if (after == ' ') {
    bool atEnd = false;
    // The three causes are told apart by the file's state: with neither an error nor the end of
    // the file, the length limit was hit.
    if (ReadLine(parameters, kMaxHeaderLine, &atEnd) != kY4mOk) {
      if (std::ferror(file_)) {
        *error = std::string("cannot read the input: ") + std::strerror(errno);
      } else if (std::feof(file_)) {
        *error = "the input ends inside a frame header";
      } else {
        *error = "a frame header is longer than " + std::to_string(kMaxHeaderLine) + " bytes";
      }
      return kY4mError;
    }
    if (SaysInterlaced(*parameters)) {
      *error = "the input has an interlaced frame (its header says " + Quoted(*parameters) +
               "); only progressive video is accepted";
      return kY4mError;
    }
  } else if (after != '\n') {
    // Neither a space nor a newline follows the marker, as in "FRAMES" or a line ending in a
    // carriage return.
    std::string line;
    bool atEnd = false;
    ReadLine(&line, 40, &atEnd);
    *error = "the input has a damaged frame header " + Quoted(std::string(marker, got) + line);
    return kY4mError;
  }
  size_t read = std::fread(pixels, 1, frameBytes_, file_);
  if (read != frameBytes_) {
    *error = std::ferror(file_) ? std::string("cannot read the input: ") + std::strerror(errno)
                                : "the input ends inside a frame";
    return kY4mError;
  }
  return kY4mOk;
}

// Success means that stdio took the bytes; with buffering, a full disk may not show until a flush
// or close.
int Y4mWriter::WriteHeader(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) return -1;
  return std::fputc('\n', file_) == EOF ? -1 : 0;
}

// The parameters must not contain a newline, or the reader would take the rest for pixels. Empty
// ones give a bare "FRAME" line without the space.
int Y4mWriter::WriteFrame(const uint8_t* pixels, uint64_t bytes, const std::string& parameters) {
  if (parameters.empty()) {
    if (std::fwrite("FRAME\n", 1, 6, file_) != 6) return -1;
  } else if (std::fwrite("FRAME ", 1, 6, file_) != 6 ||
             std::fwrite(parameters.data(), 1, parameters.size(), file_) != parameters.size() ||
             std::fputc('\n', file_) == EOF) {
    return -1;
  }
  return std::fwrite(pixels, 1, bytes, file_) == bytes ? 0 : -1;
}

}  // namespace host
