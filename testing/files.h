// Whole files read and written in one call, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Paths are UTF-8 text, on Windows too.
namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
std::vector<uint8_t> ReadWholeFileBytes(const std::string& path);
// The line end that a text-mode write puts on disk for "\n": CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr char kTextLineEnd[] = "\r\n";
#else
inline constexpr char kTextLineEnd[] = "\n";
#endif

// The lines of a text written in text mode, without their line ends (LF, or on Windows CR LF
// or LF); text after the last line end is left out when `keepPartial` is false.
std::vector<std::string> SplitLines(const std::string& text, bool keepPartial = true);
// A text-mode file's bytes as the program wrote them: each CR LF back to LF on Windows.
std::string FromTextMode(const std::string& fileBytes);
// The file's lines without their line ends; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

// Creates or truncates the file; false when it cannot be written in full.
bool WriteWholeFile(const std::string& path, const std::string& contents);
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Whether something of any kind is at `path`; a link is not followed.
bool FileExists(const std::string& path);

// Makes one folder (private to the user where the system has such modes); false on failure.
bool MakeFolder(const std::string& path);

// A variable of this process's environment, as UTF-8 (Windows keeps it wide); empty when it is
// not set. An empty value removes the variable.
std::string Environment(const std::string& name);
void SetEnvironment(const std::string& name, const std::string& value);

// A new file in the temporary folder, open for reading and writing in binary mode and removed
// when it is closed, as std::tmpfile makes it (which Wine's runtime refuses); null on failure.
FILE* TemporaryFile();

// The names in a folder, "." and ".." left out, sorted; empty when it cannot be listed.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace test_support
