#include "host/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace host {
namespace {

// Room left in a file name for the temporary file's dot and suffix (names hold 255 bytes).
constexpr size_t kLongestNameKept = 200;
constexpr int kTemporaryNameTries = 100;

}  // namespace

int OutputFile::OpenTemporary(const std::string& target, std::string* error) {
  size_t separator = target.find_last_of(kSeparators);
  std::string folder = separator == std::string::npos ? "" : target.substr(0, separator + 1);
  std::string name = target.substr(separator == std::string::npos ? 0 : separator + 1);
  if (name.size() > kLongestNameKept) name.resize(kLongestNameKept);
  std::random_device random;
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%06x", static_cast<unsigned>(random()) & 0xffffff);
    std::string candidate = folder + "." + name + suffix;
    bool taken = false;
    std::string reason;
    stream_ = MakeTemporary(candidate, &taken, &reason);
    if (stream_ == nullptr && taken) continue;
    if (stream_ == nullptr) {
      *error = "cannot write " + shownName_ + ": " + reason;
      return -1;
    }
    temporary_ = candidate;
    ownsStream_ = true;
    target_ = target;
    return 0;
  }
  *error = "cannot make a temporary file beside " + shownName_;
  return -1;
}

int OutputFile::Commit(std::string* error) {
  if (stream_ == nullptr) return 0;
  // No fsync before the rename: it added 40% to a run at 1920x1080, and the old file is at
  // risk only from a crash of the machine itself.
  bool written = std::fflush(stream_) == 0;
  std::string reason = written ? "" : std::strerror(errno);
  if (written && ownsStream_) {
    FILE* closing = stream_;
    stream_ = nullptr;
    written = std::fclose(closing) == 0;
    if (!written) reason = std::strerror(errno);
  }
  if (written && !temporary_.empty()) {
    written = PutInPlace(temporary_, target_, &reason);
    if (written) temporary_.clear();
  }
  if (!written) {
    *error = "cannot write " + shownName_ + ": " + reason;
    Discard();
    return -1;
  }
  stream_ = nullptr;
  return 0;
}

void OutputFile::Discard() {
  if (stream_ != nullptr && ownsStream_) std::fclose(stream_);
  stream_ = nullptr;
  ownsStream_ = false;
  if (!temporary_.empty()) RemoveTemporary(temporary_);
  temporary_.clear();
}

}  // namespace host
