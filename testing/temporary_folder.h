// A fresh folder for one test or one test process.
#pragma once

#include <string>

namespace test_support {

// Made under the system's temporary folder ($TMPDIR, else /tmp; on Windows %TEMP%, the path
// written with forward slashes) and removed with everything in it, links not followed, at the
// end of its scope. Throws std::runtime_error when it cannot be made.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Removes the folder now; false when something in it could not be removed.
  bool Remove();

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace test_support
