// The operating-system services the worker needs, behind one header with no system types.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Separator placed between the log directory and a log file name.
extern const char kPathSeparator[];

// The program's arguments as UTF-8 text: argv as the runtime delivers it on POSIX; on Windows
// the wide command line's arguments, split as the runtime splits them, since the narrow argv
// is in the ANSI code page, which cannot hold every name.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// True when `word`, the first word of the command line, names this program's own file, as a
// shell puts it there: a path to it, or on POSIX a bare name found on the search path (a
// folder of that name in the working directory is a folder, not the program).
bool NamesThisProgram(const std::string& word);

uint32_t CurrentProcessId();
// "KILL" for signal 9, empty where the system has no name for it (always on Windows, which
// has no signals).
std::string SignalName(int signal);
// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

enum class ProcessState {
  kRunning,  // running or waiting, as far as can be told
  kStopped,  // stopped by a signal or a debugger (POSIX)
  kGone,     // ended, reaped or not, or never there
};

// What has become of a child process of this one.
ProcessState StateOfProcess(int32_t process);

// Ends a child process of this one at once (SIGKILL); it is reaped by whoever waits for it.
void KillProcess(int32_t process);

struct LocalTime {
  int year;
  int month;  // 1 to 12
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};
LocalTime CurrentLocalTime();

// Wall-clock milliseconds since the process started (what clock() means on Windows).
int32_t ProcessClockMilliseconds();
// Real time in 100-nanosecond units.
uint64_t SystemTime100ns();
// The process's kernel and user CPU time in 100-nanosecond units; false when unreadable.
bool ProcessTimes100ns(uint64_t* kernel, uint64_t* user);
int32_t ProcessorCount();

// Opens an existing regular file for reading, as fopen's "rb" does, without ever waiting: a
// FIFO, a device or a directory is refused as a file that cannot be opened (null), before it
// is read. `size` receives the file's size in bytes.
FILE* OpenRegularFileForReading(const std::wstring& path, uint64_t* size);

// What tells one version of a file from another: its identity (device and inode, or volume
// serial number and file index), size, and the times of its last write and its last change
// (of contents or of attributes such as permissions).
struct FileStamp {
  bool regular = false;  // a regular file is there; the other fields count only then
  uint64_t device = 0;
  uint64_t fileId = 0;
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own units
  int64_t changed = 0;
};
inline bool SameFileStamp(const FileStamp& a, const FileStamp& b) {
  if (!a.regular || !b.regular) return a.regular == b.regular;
  return a.device == b.device && a.fileId == b.fileId && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}
// The stamp of the regular file at `path`, links followed; no regular file there (nothing, a
// directory, a FIFO, a device) has the stamp of none. Never waits and reads nothing.
FileStamp RegularFileStamp(const std::wstring& path);

// fopen, never inherited by a child process. Wide paths hold one code point per wide
// character and are encoded for the system here; narrow ones are UTF-8 text (on POSIX, the
// bytes as they are, whatever they hold).
FILE* OpenFile(const std::wstring& path, const char* mode);
FILE* OpenFile(const std::string& path, const char* mode);

// What names one file whatever its path: device and inode, or volume serial number and file
// index.
struct FileIdentity {
  bool regular = false;  // a regular file is there; the other fields count only then
  uint64_t device = 0;
  uint64_t fileId = 0;
};
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.regular && b.regular && a.device == b.device && a.fileId == b.fileId;
}

// Opens the log file at `path` as fopen's "a+" does (appending, text mode on Windows, made
// when missing), never inherited by a child, without following a symbolic link (or another
// reparse point) in its place and without waiting on a FIFO or a device. Only a regular file
// is kept: anything else there gives null with `refused` set; a failure of another kind (a
// missing folder, no right to write) gives null with `refused` clear. `identity` receives the
// open file's.
FILE* OpenLogFile(const std::wstring& path, bool* refused, FileIdentity* identity);
// The identity of the regular file at `path`; a link there is not followed, and it, anything
// else or nothing has the identity of none. Never waits and opens nothing that could.
FileIdentity LogPathIdentity(const std::wstring& path);
// Removes a file; never a directory, empty or not.
int RemoveFile(const std::wstring& path);
int RemoveFile(const std::string& path);
// The absolute path of an existing regular file at the UTF-8 `path` that this user can read: 0
// and `resolved` set; kNotARegularFile when the path names something else; -1 with `error`
// set to the system's reason otherwise.
constexpr int kNotARegularFile = 1;
int ResolveReadableFile(const std::string& path, std::string* resolved, std::string* error);
// Renames `from` to `to`; never replaces an existing `to`. True on success.
bool RenameNoReplace(const std::wstring& from, const std::wstring& to);

// --- The log's file services -------------------------------------------------------------

// A write refused for the file-size limit must fail like any other write instead of ending the
// process (POSIX sends SIGXFSZ). Called once at start-up.
void IgnoreFileSizeLimitSignal();

// The size in bytes of the open file; false when it cannot be read.
bool FileSize(FILE* file, uint64_t* size);

// Appends `size` bytes to `file`, opened for appending, as one piece and without the stream's
// buffer: either all of them reach the file, or it is cut back to its size before the call
// and false is returned.
bool AppendWhole(FILE* file, const char* data, size_t size);

}  // namespace platform
