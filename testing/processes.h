// The processes a test starts: shell commands run to their end, children seen from /proc,
// and the process's own open descriptors.
#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int status = -1;     // the exit code; -1 when the shell could not run or a signal ended it
  std::string output;  // standard output and standard error, in the order written
};

#ifndef _WIN32
// A program (found through PATH) running beside the test with an environment of its own,
// standard input from /dev/null, standard output and error into a file; killed when it goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(SIGKILL, 5000); }

  bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             const std::string& output);
  // Waits for the process to end on its own: its exit code, or -1 when it did not in time
  // (or was killed by a signal).
  int Wait(int timeoutMilliseconds);
  // Sends `signal`, then waits; kills it if it does not go.
  void Stop(int signal, int timeoutMilliseconds);
  // True once the process has ended (reaping it).
  bool Ended();
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int exited_ = -1;  // a descriptor that becomes readable when the process ends
  int status_ = -1;
  std::string output_;
};
#endif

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
