/*
 * Decides how an output path is written on POSIX and makes the system calls for it. Open tells
 * apart standard output, a regular or new file, and a device or FIFO. Only a regular or new file
 * goes through OpenTemporary, which gets its stream from MakeTemporary; Commit later has
 * PutInPlace rename the result over the target.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/output_file.h"

namespace host {
namespace {

std::string Reason() { return std::strerror(errno); }

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int OutputFile::Open(const std::string& path, FILE* input, std::string* error) {
  Discard();
  shownName_ = path == "-" ? "standard output" : path;
  struct stat inputStatus {};
  bool inputIsFile =
      input != nullptr && fstat(fileno(input), &inputStatus) == 0 && S_ISREG(inputStatus.st_mode);
  auto refuseInput = [&](const struct stat& status) {
    // Only regular files are compared: one terminal or /dev/null may serve as both input and
    // output.
    if (!inputIsFile || !S_ISREG(status.st_mode) || !SameFile(status, inputStatus)) return false;
    *error = shownName_ + " is the input file; write the output to another file";
    return true;
  };

  if (path == "-") {
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) == 0 && refuseInput(status)) return -1;
    stream_ = stdout;
    ownsStream_ = false;
    return 0;
  }
  if (path.empty() || path.back() == '/') {
    *error = "the output " + path + " names a directory, not a file";
    return -1;
  }
  std::string target = path;
  struct stat status;
  bool exists = true;
  // lstat does not follow a link, so the link itself can be seen here. ENOENT just means a new
  // file.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = "cannot write " + path + ": " + Reason();
      return -1;
    }
    exists = false;
  } else if (S_ISLNK(status.st_mode)) {
    char resolved[PATH_MAX];
    // stat follows the link and overwrites status, so the type checks below judge the target and
    // no longer the link.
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
  // The path may have come to name something else since it was examined. A regular file here would
  // be written in place, without a temporary file, so it is refused.
  if (fstat(descriptor, &opened) != 0 || S_ISREG(opened.st_mode)) {
    close(descriptor);
    *error = "cannot write " + path + ": it changed while it was opened";
    return -1;
  }
  stream_ = fdopen(descriptor, "wb");
  if (stream_ == nullptr) {
    *error = "cannot write " + path + ": " + Reason();
    // Closed only after the message is built, since close may change errno.
    close(descriptor);
    return -1;
  }
  ownsStream_ = true;
  return 0;
}

const char OutputFile::kSeparators[] = "/";

FILE* OutputFile::MakeTemporary(const std::string& path, bool* taken, std::string* reason) {
  // Created new, with the mode any new output gets under the user's umask.
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (descriptor < 0) {
    *taken = errno == EEXIST;
    *reason = Reason();
    return nullptr;
  }
  FILE* stream = fdopen(descriptor, "wb");
  if (stream == nullptr) {
    *reason = Reason();
    close(descriptor);
    // OpenTemporary records the name only on success, so Discard would not remove this file.
    unlink(path.c_str());
  }
  return stream;
}

bool OutputFile::PutInPlace(const std::string& temporary, const std::string& target,
                            std::string* reason) {
  // Both names lie in one folder, so the rename stays within a file system and replaces the target
  // in one step.
  if (std::rename(temporary.c_str(), target.c_str()) == 0) return true;
  *reason = Reason();
  return false;
}

void OutputFile::RemoveTemporary(const std::string& path) { unlink(path.c_str()); }

}  // namespace host
