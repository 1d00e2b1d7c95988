// Where blur-host reads its video: a file, or standard input for "-". A file is closed when
// the object goes; standard input stays open.
#pragma once

#include <cstdio>
#include <string>

namespace host {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path` ("-": standard input). 0, or -1 with `error` set.
  int Open(const std::string& path, std::string* error);
  FILE* stream() const { return stream_; }
  // The input as messages name it: the path, or "standard input".
  const std::string& shown_name() const { return shownName_; }
  void Close();

 private:
  FILE* stream_ = nullptr;
  bool ownsStream_ = false;  // not standard input
  std::string shownName_;
};

}  // namespace host
