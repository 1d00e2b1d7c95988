// Whole files read and written in one call, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
std::vector<uint8_t> ReadWholeFileBytes(const std::string& path);
// The file's lines without their line ends; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

// Creates or truncates the file; false when it cannot be written in full.
bool WriteWholeFile(const std::string& path, const std::string& contents);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Whether something of any kind is at `path`; a link is not followed.
bool FileExists(const std::string& path);

// The names in a folder, "." and ".." left out, sorted; empty when it cannot be listed.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace test_support
