/*
 * Picks a directory that no other user may enter, maps channel names to socket files inside it,
 * and moves datagrams that may carry a descriptor. The environment may name the directory;
 * otherwise it lies in the shared parent, with a spare beside the usual name if another user holds
 * that. Separate processes must reach the same choice on their own, so spares are listed in a
 * fixed order. Sweeping out dead sockets needs a held DirectoryLock and does nothing without one.
 * Path functions report failure as text, the datagram functions through errno.
 */
#include "exchange/channel_socket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exchange/channel_link.h"
#include "text/printable_text.h"

namespace exchange {
namespace {

// Without a runtime directory, channels live in /tmp, where anybody can make anything: a name
// that another user holds is passed by, for a directory of this user's own beside it.
constexpr char kSharedParent[] = "/tmp";

std::string UsualSharedName() { return "blur-exchange-" + std::to_string(geteuid()); }

// The directory chosen by the environment, or empty for the shared fallback.
std::string ChosenDirectory() {
  const char* chosen = std::getenv(kDirectoryVariable);
  // An empty variable counts as unset. This path is taken as given, relative or not, while
  // XDG_RUNTIME_DIR is used below only when it is absolute.
  if (chosen != nullptr && chosen[0] != '\0') return chosen;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/blur-exchange";
  return std::string();
}

// 0 when `path` is a real directory of this user that nobody else may enter; otherwise -1 with
// `error` set, and `others` true when what stands there belongs to another user.
int CheckDirectory(const std::string& path, bool* others, std::string* error) {
  const std::string shown = text::PrintableText(path);
  *others = false;
  struct stat status;
  // lstat looks at a link itself; with stat the symbolic link test further down could never be
  // true.
  if (lstat(path.c_str(), &status) != 0) {
    *error = "cannot examine the channel directory " + shown + ": " + std::strerror(errno);
    return -1;
  }
  // Ownership comes before the type and mode tests, so `others` is set for whatever another user
  // put here, be it a file or a link. PrivateDirectory turns to a spare directory on that flag
  // alone.
  if (status.st_uid != geteuid()) {
    *others = true;
    *error = "the channel directory " + shown + " belongs to another user";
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
  // Mode 0755 fails the first half, since 0755 & 077 is 055; mode 0500 fails the second, as the
  // owner must be able to make files here.
  if ((status.st_mode & 077) != 0 || (status.st_mode & 0700) != 0700) {
    *error = "the channel directory " + shown + " is not private (mode must be 0700)";
    return -1;
  }
  return 0;
}

int MakeDirectory(const std::string& path, std::string* error) {
  // EEXIST counts as success whatever stands at the path, so callers must run CheckDirectory
  // afterwards.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the channel directory " + text::PrintableText(path) + ": " +
             std::strerror(errno);
    return -1;
  }
  return 0;
}

// This user's private directories "blur-exchange-<uid>-XXXXXX" in the shared parent, as
// mkdtemp makes them, in name order. Only their owner can have made them, and in a sticky
// /tmp only their owner can move them away.
std::vector<std::string> OwnSpareDirectories() {
  std::vector<std::string> found;
  // The closing dash keeps user 100 from matching the directories of user 1000.
  const std::string prefix = UsualSharedName() + "-";
  DIR* listing = opendir(kSharedParent);
  if (listing == nullptr) return found;
  while (dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* tail = name + prefix.size();
    bool spare = std::strlen(tail) == 6;
    for (int i = 0; spare && i < 6; ++i) {
      char c = tail[i];
      spare = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    const std::string path = std::string(kSharedParent) + "/" + name;
    bool others = false;
    std::string ignored;
    if (spare && CheckDirectory(path, &others, &ignored) == 0) found.push_back(path);
  }
  closedir(listing);
  // readdir promises no order, and separate processes must agree on which spare is the first.
  std::sort(found.begin(), found.end());
  return found;
}

std::string SocketFileName(const char* name, size_t length) {
  char file[32];
  std::snprintf(file, sizeof(file), "/channel-%016llx",
                static_cast<unsigned long long>(ChannelNameHash(name, length)));
  return file;
}

int FitsASocket(const std::string& directory, const std::string& path, std::string* error) {
  // The path must leave room for its terminator. On Linux sun_path holds 108 bytes, so 107 remain,
  // and 25 of them go to the socket file name.
  if (path.size() < sizeof(sockaddr_un::sun_path)) return 0;
  *error =
      "the channel directory path " + text::PrintableText(directory) + " is too long for a socket";
  return -1;
}

}  // namespace

int64_t NowMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// `fd` must not be the descriptor already held, which would be closed and then kept.
void Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int PrivateDirectory(std::string* path, std::string* error, std::string* note) {
  *path = ChosenDirectory();
  bool others = false;
  if (!path->empty()) {
    if (MakeDirectory(*path, error) != 0) return -1;
    return CheckDirectory(*path, &others, error);
  }
  const std::string usual = std::string(kSharedParent) + "/" + UsualSharedName();
  *path = usual;
  if (MakeDirectory(usual, error) != 0) return -1;
  if (CheckDirectory(usual, &others, error) == 0) return 0;
  if (!others) return -1;
  std::vector<std::string> spares = OwnSpareDirectories();
  if (spares.empty()) {
    std::string made = usual + "-XXXXXX";
    if (mkdtemp(&made[0]) == nullptr) {
      *error = "cannot make a channel directory beside " + text::PrintableText(usual) +
               ", which belongs to another user: " + std::strerror(errno);
      return -1;
    }
    // Hosts that made one each at the same moment all go on in the first; the others go.
    spares = OwnSpareDirectories();
    if (spares.empty()) spares.push_back(made);
    // If two hosts make spares ending in aaaaaa and bbbbbb together and both see the sorted pair,
    // the second removes its own and uses aaaaaa. rmdir leaves a directory that already holds a
    // socket.
    if (made != spares.front()) rmdir(made.c_str());
  }
  *path = spares.front();
  if (note != nullptr) {
    *note = "the channel directory " + text::PrintableText(usual) +
            " belongs to another user; channels are made in " + text::PrintableText(*path);
  }
  return 0;
}

int ChannelSocketPath(const char* name, size_t length, std::string* path, std::string* error,
                      std::string* note) {
  std::string directory;
  if (PrivateDirectory(&directory, error, note) != 0) return -1;
  *path = directory + SocketFileName(name, length);
  return FitsASocket(directory, *path, error);
}

int ChannelSocketPlaces(const char* name, size_t length, std::vector<std::string>* paths,
                        std::string* error) {
  paths->clear();
  if (!ChosenDirectory().empty()) {
    std::string path;
    if (ChannelSocketPath(name, length, &path, error) != 0) return -1;
    paths->push_back(path);
    return 0;
  }
  const std::string usual = std::string(kSharedParent) + "/" + UsualSharedName();
  std::vector<std::string> directories;
  bool others = false;
  struct stat status;
  if (lstat(usual.c_str(), &status) != 0) {
    directories.push_back(usual);  // where a host would make it; nothing is there yet
  } else if (CheckDirectory(usual, &others, error) == 0) {
    directories.push_back(usual);
  } else if (!others) {
    return -1;
  }
  // `error` may already hold the text about another user's directory, even though the call
  // succeeds once a spare is found, so callers must go by the return value.
  for (const std::string& spare : OwnSpareDirectories()) directories.push_back(spare);
  if (directories.empty()) {
    *error = "no channel directory of this user: " + text::PrintableText(usual) +
             " belongs to another user";
    return -1;
  }
  for (const std::string& directory : directories) {
    std::string path = directory + SocketFileName(name, length);
    if (FitsASocket(directory, path, error) != 0) return -1;
    paths->push_back(path);
  }
  return 0;
}

DirectoryLock::DirectoryLock(const std::string& directory) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a file. A flock belongs to the open
  // file description, so O_CLOEXEC keeps a started program from inheriting it and holding the lock
  // on.
  directory_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory_ < 0) return;
  constexpr int kRetryMilliseconds = 10;
  // flock has no timeout of its own, hence the polling. `waited` adds up the pauses only: with 10
  // ms steps and a limit of 2000 there are at most 201 tries and 200 pauses.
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
    // A name that ends early fails here on its terminator, so nothing past it is read. Capitals
    // are refused because SocketFileName prints lower-case digits.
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
  // closedir closes the descriptor its listing was opened on, so the listing gets a duplicate: the
  // lock's own must stay open for fstatat and unlinkat below, and to keep the lock held.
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
    // Non-blocking, because connect would otherwise wait on a live host whose queue is full. The
    // probe closes at the end of each round, so a live host sees a peer that connects and leaves.
    Descriptor probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid()) break;
    // Refused means no listener; a full queue (EAGAIN) or success means a live channel.
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno != ECONNREFUSED) {
      continue;
    }
    struct stat now;
    // The entry may have been replaced while it was probed, so it goes only if device and inode
    // are still those seen before.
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
  // Runs even for a truncated datagram: descriptors that arrived are open in this process by now
  // and would leak if they were not taken up.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too. On 64-bit Linux two descriptors give 24, less 16 for
    // CMSG_LEN(0), divided by 4: 2.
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
  // The kernel recorded these when the peer called connect or listen, so a later change of user
  // does not show. The outputs are left alone on failure.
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
  // Ownership passes to the message before any verdict, so a descriptor beside an unusable
  // datagram still has an owner.
  message.memory.Reset(datagram.descriptor);
  if (datagram.truncated) {
    message.unusable = "too large";
  } else if (datagram.descriptorsLost) {
    message.unusable = "the descriptor beside it was lost (no free descriptor, or too many came)";
    message.memoryLost = true;
  } else if (datagram.extraDescriptors) {
    message.unusable = "more than one descriptor";
  }
  // errno must still be the one recvmsg left, so nothing that may change it belongs between the
  // receive and this line.
  if (datagram.size < 0) message.error = std::strerror(errno);
  return message;
}

}  // namespace exchange
