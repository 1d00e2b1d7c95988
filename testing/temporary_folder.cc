/*
 * Creates a folder under a name not yet taken when constructed, and deletes it with its contents
 * when destroyed unless Remove was called earlier.
 */
#include "testing/temporary_folder.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#endif

namespace test_support {

TemporaryFolder::TemporaryFolder() {
#ifdef _WIN32
  // No mkdtemp: a name of the process id and a clock reading, taken when it is still free.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("blur-test-" + std::to_string(_getpid()) + "-" + std::to_string(ticks) + "-" +
                std::to_string(attempt));
    std::error_code error;
    // An existing folder gives false without an exception, so a taken name only leads to the next
    // attempt's suffix.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate.generic_u8string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made in " + base.generic_u8string());
#else
  std::string pattern = std::filesystem::temp_directory_path() / "blur-test-XXXXXX";
  // mkdtemp writes the chosen name into the string's own buffer and creates the folder in the same
  // step, so no other process can take the name in between.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + pattern);
  path_ = pattern;
#endif
}

TemporaryFolder::~TemporaryFolder() {
  if (!removed_) Remove();
}

bool TemporaryFolder::Remove() {
  // Set before the attempt, so the destructor does not try again even when this one fails.
  removed_ = true;
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::u8path(path_), error);
  return !error;
}

}  // namespace test_support
