#include "host/input_file.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace host {

int InputFile::Open(const std::string& path, std::string* error) {
  Close();
  if (path == "-") {
    stream_ = stdin;
    shown_name_ = "standard input";
    return 0;
  }
  shown_name_ = path;
  stream_ = platform::OpenFile(path, "rb");
  if (stream_ == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return -1;
  }
  owns_stream_ = true;
  return 0;
}

void InputFile::Close() {
  if (stream_ != nullptr && owns_stream_) std::fclose(stream_);
  stream_ = nullptr;
  owns_stream_ = false;
}

}  // namespace host
