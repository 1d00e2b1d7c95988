#include "testing/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace test_support {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

template <typename Buffer>
Buffer ReadInto(const std::string& path) {
  Buffer contents;
  const File file(fopen(path.c_str(), "rb"), fclose);
  if (!file) return contents;
  char chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    contents.insert(contents.end(), chunk, chunk + got);
  }
  return contents;
}

bool Write(const std::string& path, const void* data, size_t size) {
  File file(fopen(path.c_str(), "wb"), fclose);
  if (!file) return false;
  const bool written = size == 0 || fwrite(data, 1, size, file.get()) == size;
  return fclose(file.release()) == 0 && written;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) { return ReadInto<std::string>(path); }

std::vector<uint8_t> ReadWholeFileBytes(const std::string& path) {
  return ReadInto<std::vector<uint8_t>>(path);
}

std::vector<std::string> ReadLines(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool WriteWholeFile(const std::string& path, const std::string& contents) {
  return Write(path, contents.data(), contents.size());
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return Write(path, bytes.data(), bytes.size());
}

bool FileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return names;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace test_support
