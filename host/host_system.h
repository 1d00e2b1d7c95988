// What blur-host alone needs of the system, behind one header with no system types: the
// signals, the folder of the running program, the log folder and the standard streams. Files
// by UTF-8 paths, the process id and the state of a child process are platform/'s.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

// The worker's file name beside blur-host: "blur-worker", "blur-worker.exe" on Windows.
extern const char kWorkerFileName[];

// Ctrl+C and termination requests set `flag` instead of ending the process; a closed output
// pipe is an error to report, not a signal to die of. Standard input and output carry video
// bytes as they are (no text-mode translation).
void PrepareProcess(volatile sig_atomic_t* flag);

// From now on a signal that sets the flag also ends every wait on `stream`, the run's input
// (`which` 0) or output (1), when it is a pipe or a device: it then reads as ended and writes
// go nowhere, so a read or write that began just after the flag was checked cannot wait on.
// A file is left alone.
void EndWaitsOnSignal(FILE* stream, int which);

// The folder the running program lies in, with its separator at the end; empty if unknown.
std::string ProgramFolder();

// Makes a folder if it is missing, open to this user alone (mode 0700 on POSIX); an existing one
// is left as it is. -1 with `error` set ("cannot make the log directory ...").
int MakeFolder(const std::string& path, std::string* error);

// Whether standard error is a terminal.
bool StandardErrorIsTerminal();

// A pipe or a device is read and written without the standard library's buffer, so that what
// has come in shows on its descriptor and a frame leaves as soon as it is written; a file
// keeps its buffer. Before the stream's first read or write.
void UnbufferedUnlessFile(FILE* stream);

// False when a read of `stream` would now wait for bytes yet to come: a pipe or a device with
// nothing in it. A file, a closed pipe or one that fails are read at once.
bool InputHasCome(FILE* stream);

}  // namespace host
