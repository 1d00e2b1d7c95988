// Test helpers: a fresh log directory that the process-wide log writes into.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_file.h"

namespace logtest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points the log at a new temporary directory, closed and counted from zero; removes it after.
class LogDirectory {
 public:
  explicit LogDirectory(uint32_t process_id) {
    char pattern[] = "/tmp/blur_log_test.XXXXXX";
    path_ = mkdtemp(pattern);
    Reset(path_, process_id);
  }
  ~LogDirectory() {
    Reset("", 0);
    std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  bool Exists(const std::string& name) const {
    struct stat info {};
    return stat((path_ + "/" + name).c_str(), &info) == 0;
  }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
  }

 private:
  static void Reset(const std::string& directory, uint32_t process_id) {
    LogFile& log = LogFile::Instance();
    if (log.file != nullptr) fclose(log.file);
    log.file = nullptr;
    log.fileSize = 0;
    log.processId = process_id;
    log.directory = directory;
  }
  std::string path_;
};

}  // namespace logtest
