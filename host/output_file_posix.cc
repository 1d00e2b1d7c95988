#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "host/output_file.h"

namespace host {
namespace {

// Room left in a file name for the temporary file's dot and suffix (NAME_MAX is 255).
constexpr size_t kLongestNameKept = 200;
constexpr int kTemporaryNameTries = 100;

std::string Reason() { return std::strerror(errno); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int OutputFile::Open(const std::string& path, FILE* input, std::string* error) {
  Discard();
  shown_name_ = path == "-" ? "standard output" : path;
  struct stat inputStatus {};
  bool inputIsFile =
      input != nullptr && fstat(fileno(input), &inputStatus) == 0 && S_ISREG(inputStatus.st_mode);
  auto refuseInput = [&](const struct stat& status) {
    if (!inputIsFile || !S_ISREG(status.st_mode) || !SameFile(status, inputStatus)) return false;
    *error = shown_name_ + " is the input file; write the output to another file";
    return true;
  };

  if (path == "-") {
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) == 0 && refuseInput(status)) return -1;
    stream_ = stdout;
    owns_stream_ = false;
    return 0;
  }
  if (path.empty() || path.back() == '/') {
    *error = "the output " + path + " names a directory, not a file";
    return -1;
  }
  std::string target = path;
  struct stat status;
  bool exists = true;
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = "cannot write " + path + ": " + Reason();
      return -1;
    }
    exists = false;
  } else if (S_ISLNK(status.st_mode)) {
    char resolved[PATH_MAX];
    if (stat(path.c_str(), &status) != 0 || realpath(path.c_str(), resolved) == nullptr) {
      *error = errno == ENOENT ? path + " is a symbolic link to a file that does not exist"
                               : "cannot write " + path + ": " + Reason();
      return -1;
    }
    target = resolved;
  }
  if (!exists || S_ISREG(status.st_mode)) {
    if (exists && refuseInput(status)) return -1;
    // Replacing a file by rename needs only the directory's permission; the file's own
    // decides, as it would for writing it in place.
    if (exists && access(target.c_str(), W_OK) != 0) {
      *error = "cannot write " + path + ": " + Reason();
      return -1;
    }
    return OpenTemporary(target, error);
  }
  if (S_ISDIR(status.st_mode)) {
    *error = "the output " + path + " is a directory";
    return -1;
  }
  // A device or a FIFO: written as it is, never truncated, never removed.
  int descriptor = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    *error = "cannot write " + path + ": " + Reason();
    return -1;
  }
  struct stat opened;
  if (fstat(descriptor, &opened) != 0 || S_ISREG(opened.st_mode)) {
    close(descriptor);
    *error = "cannot write " + path + ": it changed while it was opened";
    return -1;
  }
  stream_ = fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    *error = "cannot write " + path + ": " + Reason();
    close(descriptor);
    return -1;
  }
  owns_stream_ = true;
  return 0;
}

int OutputFile::OpenTemporary(const std::string& target, std::string* error) {
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.size() > kLongestNameKept) name.resize(kLongestNameKept);
  std::random_device random;
  for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%06x", static_cast<unsigned>(random()) & 0xffffff);
    std::string candidate = directory + "." + name + suffix;
    // Created new, with the mode any new output gets under the user's umask.
    int descriptor =
        open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) {
      *error = "cannot write " + shown_name_ + ": " + Reason();
      return -1;
    }
    temporary_ = candidate;
    stream_ = fdopen(descriptor, "wb");
    if (stream_ == nullptr) {
      *error = "cannot write " + shown_name_ + ": " + Reason();
      close(descriptor);
      Discard();
      return -1;
    }
    owns_stream_ = true;
    target_ = target;
    return 0;
  }
  *error = "cannot make a temporary file beside " + shown_name_;
  return -1;
}

int OutputFile::Commit(std::string* error) {
  if (stream_ == nullptr) return 0;
  // No fsync before the rename: it added 40% to a run at 1920x1080, and the old file is at
  // risk only from a crash of the machine itself.
  bool written = std::fflush(stream_) == 0;
  if (written && owns_stream_) {
    FILE* closing = stream_;
    stream_ = nullptr;
    written = std::fclose(closing) == 0;
  }
  if (written && !temporary_.empty()) {
    written = std::rename(temporary_.c_str(), target_.c_str()) == 0;
    if (written) temporary_.clear();
  }
  if (!written) {
    *error = "cannot write " + shown_name_ + ": " + Reason();
    Discard();
    return -1;
  }
  stream_ = nullptr;
  return 0;
}

void OutputFile::Discard() {
  if (stream_ != nullptr && owns_stream_) std::fclose(stream_);
  stream_ = nullptr;
  owns_stream_ = false;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace host
