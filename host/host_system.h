// What blur-host needs of the system, behind one header with no system types: files named by
// UTF-8 paths, the folder of the running program, the standard streams in binary mode, and
// how a worker's end reads.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange/host_channel.h"

namespace host {

// The worker's file name beside blur-host: "blur-worker", "blur-worker.exe" on Windows.
extern const char kWorkerFileName[];

// The command line as UTF-8 text (on Windows from its wide form, whatever the code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Ctrl+C and termination requests set `flag` instead of ending the process; a closed output
// pipe is an error to report, not a signal to die of. Standard input and output carry video
// bytes as they are (no text-mode translation).
void PrepareProcess(volatile sig_atomic_t* flag);

// fopen with a UTF-8 path, never inherited by the worker.
FILE* OpenFile(const std::string& path, const char* mode);
int RemoveFile(const std::string& path);

// The folder the running program lies in, with its separator at the end; empty if unknown.
std::string ProgramFolder();

// Makes a folder if it is missing, open to this user alone (mode 0700 on POSIX); an existing one
// is left as it is. -1 with `error` set ("cannot make the log directory ...").
int MakeFolder(const std::string& path, std::string* error);

// The absolute path of an existing regular file that this user can read: 0; kNotAFile when
// the path names something else; -1 with `error` set to the reason otherwise.
constexpr int kNotAFile = 1;
int ResolveReadableFile(const std::string& path, std::string* resolved, std::string* error);

// Whether standard error is a terminal.
bool StandardErrorIsTerminal();

int32_t CurrentProcessId();

// How the worker ended, to follow "the worker": "ended with exit status 1", "was killed by
// signal 9 (SIGKILL)".
std::string WorkerEnd(const exchange::WorkerExit& exit);

enum class ProcessState {
  kRunning,  // running or waiting, as far as can be told
  kStopped,  // stopped by a signal or a debugger (POSIX)
  kGone,     // ended, reaped or not, or never there
};

// What has become of a child process of this one.
ProcessState StateOfProcess(int32_t process);

// Ends a child process of this one at once (SIGKILL); it is reaped by whoever waits for it.
void KillProcess(int32_t process);

}  // namespace host
