/*
 * Opens the run's input and remembers whether the stream is its own to close, so that standard
 * input outlives Close.
 */
#include "host/input_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace host {

int InputFile::Open(const std::string& path, std::string* error) {
  // Also resets ownsStream_, which the standard input branch relies on being false.
  Close();
  if (path == "-") {
    stream_ = stdin;
    shownName_ = "standard input";
    return 0;
  }
  shownName_ = path;
  stream_ = platform::OpenFile(path, "rb");
  if (stream_ == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return -1;
  }
  ownsStream_ = true;
  return 0;
}

void InputFile::Close() {
  if (stream_ != nullptr && ownsStream_) std::fclose(stream_);
  stream_ = nullptr;
  ownsStream_ = false;
}

}  // namespace host
