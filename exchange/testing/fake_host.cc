/*
 * Binds Unix sockets at channel paths and, on request, forks a child that listens there. The
 * socket is bound before the fork, so the child inherits it, and a byte through a pipe holds the
 * constructor back until the child is listening.
 */
#include "exchange/testing/fake_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace exchange::testing {

Descriptor BoundSocket(const std::string& path) {
  Descriptor bound(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  // A path that would fill sun_path is refused, so that the zeroed address keeps a terminating
  // zero: where the field has 108 bytes, 107 fit.
  if (path.size() >= sizeof(address.sun_path)) return Descriptor();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return Descriptor();
  }
  return bound;
}

FakeHost::FakeHost(const std::string& name, bool listening, bool otherUser) {
  std::string path, error;
  EXPECT_EQ(ChannelSocketPath(name.data(), name.size(), &path, &error), 0) << error;
  socket_ = BoundSocket(path);
  EXPECT_TRUE(socket_.valid()) << path;
  if (!listening) return;
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  child_ = fork();
  if (child_ == 0) {
    // The peer's credentials are those in force when it listens.
    if ((otherUser && setresuid(65534, 65534, 65534) != 0) || listen(socket_.get(), 1) != 0) {
      _exit(1);
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(1);
    int connection = accept(socket_.get(), nullptr, nullptr);
    char byte;
    while (connection >= 0 && read(connection, &byte, 1) > 0) {
    }
    _exit(0);
  }
  char one = 0;
  EXPECT_EQ(read(ready[0], &one, 1), 1);
  close(ready[0]);
  close(ready[1]);
}

FakeHost::~FakeHost() {
  // Without a child, child_ is -1, and kill(-1) would signal every process it may reach. The
  // waitpid reaps the killed child.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
}

}  // namespace exchange::testing
