// The POSIX side of a channel: the private directory, the socket file a channel name maps to,
// datagrams with a descriptor beside them, and the library's log callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/channel_log.h"
#include "exchange/channel_protocol.h"

namespace exchange {

// Environment variable naming the private directory instead of the default
// ($XDG_RUNTIME_DIR/blur-exchange, else /tmp/blur-exchange-<uid>, or when another user holds
// that name, a directory /tmp/blur-exchange-<uid>-XXXXXX of this user's own).
constexpr char kDirectoryVariable[] = "BLUR_EXCHANGE_DIR";

// The private directory where this process makes channels, made (mode 0700) when missing and
// checked: a real directory, not a symbolic link, owned by this user, no access for group or
// others. -1 and `error` set when it is missing and cannot be made, or fails a check. `note`,
// if given, says why the usual directory in /tmp was passed by, when it was.
int PrivateDirectory(std::string* path, std::string* error, std::string* note = nullptr);

// The socket file where a host makes a channel: the name never becomes part of the path as it
// stands, only a hash of its bytes does (ChannelNameHash).
int ChannelSocketPath(const char* name, size_t length, std::string* path, std::string* error,
                      std::string* note = nullptr);

// Every socket file where a host of this user may have made the channel, the likeliest first:
// in /tmp, the usual directory unless another user holds it, then this user's spare ones.
// Nothing of another user's is among them. -1 with `error` set when none can be.
int ChannelSocketPlaces(const char* name, size_t length, std::vector<std::string>* paths,
                        std::string* error);

// The private directory's lock (flock), held while a host makes its channel socket and while
// stale sockets are swept, so that a sweep never meets a socket between its bind and its
// listen. Waits at most kDirectoryLockMilliseconds for a lock that another process holds;
// locked() says whether it got it.
constexpr int kDirectoryLockMilliseconds = 2000;
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool locked() const { return locked_; }
  int directory() const { return directory_; }

 private:
  int directory_ = -1;
  bool locked_ = false;
};

// Removes the channel sockets in the locked private directory that nobody listens on, as a
// killed host leaves them: only entries named as channel sockets are, that are sockets (never
// followed if they are symbolic links), belong to this user, refuse a connection, and are the
// same file when they are removed. The number removed.
int RemoveStaleChannelSockets(const DirectoryLock& lock, const std::string& directory);

// One datagram, with `descriptor` beside it unless it is -1. 0, or -1 with errno set.
int SendDatagram(int socket, const void* data, size_t size, int descriptor);

struct ReceivedDatagram {
  int64_t size;    // > 0 bytes received, 0 the peer closed, -1 error (errno set)
  int descriptor;  // the one descriptor that came with it, or -1; the caller owns it
  bool truncated;  // the data did not fit; the datagram is not to be used
  // Descriptors that came could not all be received (MSG_CTRUNC): the receiver had no free
  // descriptor, or more came than fit. The data is whole.
  bool descriptorsLost;
  bool extraDescriptors;  // more than one descriptor came; all but the first were closed
};
ReceivedDatagram ReceiveDatagram(int socket, void* data, size_t capacity);

struct LinkMessage;
// One datagram as either side of the channel takes it: what came, and why it is not to be used.
LinkMessage ReceiveLinkMessage(int socket, void* data, size_t capacity);

// The user id of the peer of a connected socket and its process id; false when unreadable.
bool PeerCredentials(int socket, uint32_t* userId, int32_t* processId);

// Closes a descriptor on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace exchange
