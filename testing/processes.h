// The processes a test starts: shell commands run to their end, children seen from /proc,
// and the process's own open descriptors.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int status = -1;     // the exit code; -1 when the shell could not run or a signal ended it
  std::string output;  // standard output and standard error, in the order written
};

// Runs a command line through /bin/sh to its end.
CommandResult RunShellCommand(const std::string& command);

// Runs a program (found through PATH) to its end, standard input from /dev/null: its exit
// code, 128 + the signal that ended it, or 127 when it could not be started. Its standard
// error goes to `errors` when given, else where this process's goes.
int RunProgram(const std::vector<std::string>& command, std::string* errors = nullptr);

enum class Zombies { kCounted, kLeftOut };

// The children of process `parent`; those that ended but were not waited for count unless
// left out.
std::vector<pid_t> ChildrenOf(pid_t parent, Zombies zombies);

// Sends SIGKILL to `process` and waits until it has ended, without reaping it (its parent
// may be another process). False when it cannot be watched or is still there after the
// timeout.
bool KillAndAwaitEnd(pid_t process, int timeout_milliseconds);

// The descriptors open in this process, counting the one that lists them; on Windows (where
// nothing else here is built) its handles.
int OpenDescriptorCount();

}  // namespace test_support
