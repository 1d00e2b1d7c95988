#include "testing/temporary_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace test_support {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = std::filesystem::temp_directory_path() / "blur-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  if (!removed_) Remove();
}

bool TemporaryFolder::Remove() {
  removed_ = true;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  return !error;
}

}  // namespace test_support
