// A desktop's media session of a test's own: a session bus, PipeWire and WirePlumber in a
// private runtime folder.
#pragma once

#include <string>
#include <vector>

#include "testing/processes.h"

namespace test_support {

// The session's processes; a program started with environment() (a ChildProcess, a shell
// through Shell) is a client of them.
class MediaSession {
 public:
  MediaSession() = default;
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  ~MediaSession();

  // Starts the bus, PipeWire and WirePlumber with their runtime folder and logs under `root`,
  // the variables of `environment` (PATH, HOME, ...) passed on. False with `error` saying
  // which did not come up, and what it said.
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
