// Sockets at channels' places that no real host made, for the tests of how each side meets
// them.
#pragma once

#include <sys/types.h>

#include <string>

#include "exchange/channel_socket.h"

namespace exchange::testing {

// A socket of the channels' kind bound at `path` and not listening; invalid when it cannot be
// bound.
Descriptor BoundSocket(const std::string& path);

// A socket at a channel's place, bound and never listening, as a killed host leaves it; or,
// with `otherUser`, listening in a child process that runs as another user (which needs root).
// The child reads until its peer goes and is killed with the fake host.
class FakeHost {
 public:
  FakeHost(const std::string& name, bool listening, bool otherUser);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

 private:
  Descriptor socket_;
  pid_t child_ = -1;
};

}  // namespace exchange::testing
