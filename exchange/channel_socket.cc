#include "exchange/channel_socket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exchange/channel_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

std::string DefaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/blur-exchange";
  return "/tmp/blur-exchange-" + std::to_string(geteuid());
}

}  // namespace

int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int PrivateDirectory(std::string* path, std::string* error) {
  const char* chosen = std::getenv(kDirectoryVariable);
  *path = (chosen != nullptr && chosen[0] != '\0') ? std::string(chosen) : DefaultDirectory();
  const std::string shown = text::PrintableText(*path);
  if (mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the channel directory " + shown + ": " + std::strerror(errno);
    return -1;
  }
  struct stat status;
  if (lstat(path->c_str(), &status) != 0) {
    *error = "cannot examine the channel directory " + shown + ": " + std::strerror(errno);
    return -1;
  }
  if (S_ISLNK(status.st_mode)) {
    *error = "the channel directory " + shown + " is a symbolic link, which is not followed";
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) {
    *error = "the channel directory " + shown + " is not a directory";
    return -1;
  }
  if (status.st_uid != geteuid()) {
    *error = "the channel directory " + shown + " belongs to another user";
    return -1;
  }
  if ((status.st_mode & 077) != 0 || (status.st_mode & 0700) != 0700) {
    *error = "the channel directory " + shown + " is not private (mode must be 0700)";
    return -1;
  }
  return 0;
}

int ChannelSocketPath(const char* name, size_t length, std::string* path, std::string* error) {
  std::string directory;
  if (PrivateDirectory(&directory, error) != 0) return -1;
  char file[32];
  std::snprintf(file, sizeof(file), "/channel-%016llx",
                static_cast<unsigned long long>(ChannelNameHash(name, length)));
  *path = directory + file;
  if (path->size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "the channel directory path " + text::PrintableText(directory) +
             " is too long for a socket";
    return -1;
  }
  return 0;
}

DirectoryLock::DirectoryLock(const std::string& directory) {
  directory_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_ < 0) return;
  constexpr int kRetryMilliseconds = 10;
  for (int waited = 0;; waited += kRetryMilliseconds) {
    if (flock(directory_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kDirectoryLockMilliseconds) return;
    timespec pause{0, kRetryMilliseconds * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

DirectoryLock::~DirectoryLock() {
  if (directory_ >= 0) close(directory_);  // closing the last descriptor releases the lock
}

namespace {

bool NamedAsChannelSocket(const char* name) {
  constexpr char kPrefix[] = "channel-";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  if (std::strncmp(name, kPrefix, kPrefixLength) != 0) return false;
  const char* hash = name + kPrefixLength;
  for (int i = 0; i < 16; ++i) {
    if (!((hash[i] >= '0' && hash[i] <= '9') || (hash[i] >= 'a' && hash[i] <= 'f'))) return false;
  }
  return hash[16] == '\0';
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int RemoveStaleChannelSockets(const DirectoryLock& lock, const std::string& directory) {
  if (!lock.locked()) return 0;
  int listingDescriptor = dup(lock.directory());
  if (listingDescriptor < 0) return 0;
  DIR* listing = fdopendir(listingDescriptor);
  if (listing == nullptr) {
    close(listingDescriptor);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = readdir(listing)) {
    if (!NamedAsChannelSocket(entry->d_name)) continue;
    struct stat before;
    if (fstatat(lock.directory(), entry->d_name, &before, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(before.st_mode) || before.st_uid != geteuid()) {
      continue;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory + "/" + entry->d_name;
    if (path.size() >= sizeof(address.sun_path)) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Descriptor probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) break;
    // Refused means no listener; a full queue (EAGAIN) or success means a live channel.
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno != ECONNREFUSED) {
      continue;
    }
    struct stat now;
    if (fstatat(lock.directory(), entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(now.st_mode) && SameFile(before, now) &&
        unlinkat(lock.directory(), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  closedir(listing);
  return removed;
}

int SendDatagram(int socket, const void* data, size_t size, int descriptor) {
  iovec vector{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (descriptor >= 0) {
    std::memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  for (;;) {
    ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(size)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    if (sent >= 0) errno = EMSGSIZE;
    return -1;
  }
}

ReceivedDatagram ReceiveDatagram(int socket, void* data, size_t capacity) {
  ReceivedDatagram result{-1, -1, false, false, false};
  iovec vector{data, capacity};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // Room for a few descriptors, so that a peer sending several is seen and all are closed.
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t received;
  do {
    received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  result.size = received;
  if (received < 0) return result;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
      if (result.descriptor < 0) {
        result.descriptor = fd;
      } else {
        close(fd);
        result.extraDescriptors = true;
      }
    }
  }
  result.truncated = (message.msg_flags & MSG_TRUNC) != 0;
  // The kernel sets MSG_CTRUNC, and drops the descriptors, when it cannot install them.
  result.descriptorsLost = (message.msg_flags & MSG_CTRUNC) != 0;
  return result;
}

bool PeerCredentials(int socket, uint32_t* userId, int32_t* processId) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof(credentials)) {
    return false;
  }
  *userId = credentials.uid;
  *processId = credentials.pid;
  return true;
}

LinkMessage ReceiveLinkMessage(int socket, void* data, size_t capacity) {
  ReceivedDatagram datagram = ReceiveDatagram(socket, data, capacity);
  LinkMessage message;
  message.size = datagram.size;
  message.memory.Reset(datagram.descriptor);
  if (datagram.truncated) {
    message.unusable = "too large";
  } else if (datagram.descriptorsLost) {
    message.unusable = "the descriptor beside it was lost (no free descriptor, or too many came)";
    message.memoryLost = true;
  } else if (datagram.extraDescriptors) {
    message.unusable = "more than one descriptor";
  }
  if (datagram.size < 0) message.error = std::strerror(errno);
  return message;
}

}  // namespace exchange
