// The log tests' fixture: a fresh log directory that the process-wide log writes into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "log/log_file.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace logtest {

// Points the log at a new temporary directory, closed and counted from zero; removes it after.
class LogDirectory {
 public:
  explicit LogDirectory(uint32_t process_id) { Reset(folder_.path(), process_id); }
  ~LogDirectory() { Reset("", 0); }
  const std::string& path() const { return folder_.path(); }
  bool Exists(const std::string& name) const {
    return test_support::FileExists(folder_.File(name));
  }
  void Put(const std::string& name, const std::string& content) const {
    test_support::WriteWholeFile(folder_.File(name), content);
  }

 private:
  static void Reset(const std::string& directory, uint32_t process_id) {
    logging::LogFile& log = logging::LogFile::Instance();
    if (log.file != nullptr) fclose(log.file);
    log.file = nullptr;
    log.fileSize = 0;
    log.processId = process_id;
    log.directory = directory;
  }
  test_support::TemporaryFolder folder_;
};

}  // namespace logtest
