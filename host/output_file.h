// Where blur-host writes its video, chosen so that no run loses a file. A regular file, or a
// name that does not exist yet, is written to a fresh temporary file beside it and renamed into
// place by Commit: a failed or interrupted run leaves what was there before. A symbolic link is
// written through to its target the same way, in the target's directory, so the link stays. A
// device or a FIFO is written directly and never removed. "-" is standard output. The file
// being read is refused as output, by device and inode, whatever name reaches it.
#pragma once

#include <cstdio>
#include <string>

namespace host {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` ("-": standard output) for writing, refusing the open file `input` as output.
  // 0, or -1 with `error` set.
  int Open(const std::string& path, FILE* input, std::string* error);
  FILE* stream() const { return stream_; }
  // Writes out what is buffered and puts the temporary file in place. 0, or -1 with `error`
  // set and the temporary file removed.
  int Commit(std::string* error);
  // Drops the temporary file if there is one; nothing the run did not make is ever removed.
  void Discard();

 private:
  int OpenTemporary(const std::string& target, std::string* error);
  // The system's part. A new file at `path`, open for writing, hidden on Windows and never
  // inherited by the worker; null with `taken` set when the name is in use, else with `reason`.
  static FILE* MakeTemporary(const std::string& path, bool* taken, std::string* reason);
  // Moves the finished `temporary` over `target`; false with `reason`.
  static bool PutInPlace(const std::string& temporary, const std::string& target,
                         std::string* reason);
  static void RemoveTemporary(const std::string& path);
  static const char kSeparators[];  // what ends a folder in a path

  FILE* stream_ = nullptr;
  bool ownsStream_ = false;  // not standard output
  std::string temporary_;    // made by this run, removed unless committed
  std::string target_;       // where the temporary file goes at the end
  std::string shownName_;    // the name as the user gave it
};

}  // namespace host
