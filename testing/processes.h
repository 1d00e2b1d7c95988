// The processes a test starts: shell commands run to their end, programs running beside it
// with their output read as it comes, children seen from /proc, and the process's own open
// descriptors.
#pragma once

#include <sys/types.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct CommandResult {
  int status = -1;     // the exit code; -1 when the shell could not run or a signal ended it
  std::string output;  // standard output and standard error, in the order written
};

#ifndef _WIN32
// A program (found through PATH) running beside the test with an environment of its own and
// standard input from /dev/null; killed when it goes. Its standard output, and its standard
// error unless `errorsFile` names a file for it, come through a pipe that this object reads as
// it arrives, so that a test waits on what the program says rather than on time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             const std::string& errorsFile = "");
  // Reads the output until it holds `text` (true), the process closes it or the time is up.
  bool WaitForText(const std::string& text, int timeoutMilliseconds);
  // Reads exactly `size` bytes of output; false at its end or when the time is up.
  bool ReadExactly(void* data, size_t size, int timeoutMilliseconds);
  // Reads what is there, waiting for some: `got` bytes into `data`; false at the end of the
  // output or when the time is up.
  bool ReadSome(void* data, size_t size, int timeoutMilliseconds, size_t* got);
  // What was read so far, with what is there to read now.
  std::string Output();
  // Waits for the process to end on its own, reading its output meanwhile (a program that
  // says much must not block on a full pipe): its exit code, or -1 when it did not in time (or
  // a signal ended it).
  int Wait(int timeoutMilliseconds);
  // Sends `signal`, then waits; kills it when it does not go.
  void Stop(int signal, int timeoutMilliseconds);
  // True once the process has ended (reaping it).
  bool Ended();
  pid_t pid() const { return pid_; }

 private:
  // One read of what is there into the output read so far; false at its end.
  bool ReadAvailable();

  pid_t pid_ = -1;
  int exited_ = -1;  // a descriptor that becomes readable when the process ends
  int output_ = -1;
  int status_ = -1;
  std::string read_;
};

// Polls a condition until it holds or the time is up, for facts that come with no event (a
// socket file appearing, a node being listed).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds);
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
bool KillAndAwaitEnd(pid_t process, int timeoutMilliseconds);

// The descriptors open in this process, counting the one that lists them; on Windows (where
// nothing else here is built) its handles.
int OpenDescriptorCount();

}  // namespace test_support
