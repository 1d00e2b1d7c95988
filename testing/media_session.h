// A desktop's media session of a test's own: a session bus, PipeWire and WirePlumber in a
// private runtime folder, and the child processes that use it, with their output read as it
// comes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A child process with its own environment and standard input from /dev/null. Its standard
// output comes through a pipe that this object reads; its standard error goes into the same
// pipe, or into a file when one is named.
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
  // Waits for the process to end on its own: its exit code, or -1 when it did not in time (or
  // a signal ended it).
  int Wait(int timeoutMilliseconds);
  // Sends `signal`, then waits; kills it when it does not go.
  void Stop(int signal, int timeoutMilliseconds);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exited_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::string read_;
};

// Polls a condition until it holds or the time is up, for facts that come with no event (a
// socket file appearing, a node being listed).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds);

class MediaSession {
 public:
  MediaSession() = default;
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  ~MediaSession();

  // Starts the bus, PipeWire and WirePlumber with their runtime folder and logs under `root`,
  // the variables of `environment` (PATH, HOME, ...) passed on. False with `error` saying
  // which did not come up.
  bool Start(const std::string& root, const std::vector<std::string>& environment,
             std::string* error);
  // The environment of a process in the session.
  const std::vector<std::string>& environment() const { return environment_; }
  // `command` run in the session by the shell: its output.
  std::string Shell(const std::string& command) const;
  // True once PipeWire lists a node of that name.
  bool WaitForNode(const std::string& name, int timeoutMilliseconds) const;
  void Stop();

 private:
  std::vector<std::string> environment_;
  std::string root_;
  ChildProcess bus_, pipewire_, wireplumber_;
};

}  // namespace test_support
