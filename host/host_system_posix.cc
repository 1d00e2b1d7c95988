#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host_system.h"

namespace host {

const char kWorkerFileName[] = "blur-worker";

namespace {

volatile sig_atomic_t* interruptFlag = nullptr;
// /dev/null, and the pipes or devices that a signal turns into it (-1: none).
volatile sig_atomic_t nullDescriptor = -1;
volatile sig_atomic_t endedOnSignal[2] = {-1, -1};

// A read or write that starts just after the flag was checked would otherwise wait for its
// peer without end: with /dev/null in the pipe's place it ends at once, and the flag is seen.
void EndWaits() {
  if (nullDescriptor < 0) return;
  for (volatile sig_atomic_t& descriptor : endedOnSignal) {
    if (descriptor >= 0) dup2(nullDescriptor, descriptor);
  }
}

void OnSignal(int) {
  const int saved = errno;
  *interruptFlag = 1;
  EndWaits();
  errno = saved;
}

bool IsFile(FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

void PrepareProcess(volatile sig_atomic_t* flag) {
  interruptFlag = flag;
  nullDescriptor = open("/dev/null", O_RDWR | O_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit then fails with EFBIG, which ends the run as a failure
  // that removes its temporary output, instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::string ProgramFolder() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return "";
  // readlink adds no terminating zero, so the length has to be passed.
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

int MakeFolder(const std::string& path, std::string* error) {
  // The log tells what the user's pictures and settings are: a folder made here is the user's
  // alone. One that exists keeps the mode it has.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make the log directory " + path + ": " + std::strerror(errno);
    return -1;
  }
  return 0;
}

bool StandardErrorIsTerminal() { return isatty(2) != 0; }

void EndWaitsOnSignal(FILE* stream, int which) {
  if (stream == nullptr || which < 0 || which > 1) return;
  const int descriptor = fileno(stream);
  if (descriptor < 0 || IsFile(stream)) return;
  endedOnSignal[which] = descriptor;
  // A signal that came before the stream was named ended nothing yet.
  if (interruptFlag != nullptr && *interruptFlag != 0) EndWaits();
}

void UnbufferedUnlessFile(FILE* stream) {
  if (IsFile(stream)) return;
  setvbuf(stream, nullptr, _IONBF, 0);
#ifdef F_SETPIPE_SZ
  // A pipe that holds a megabyte passes a frame in a few reads instead of dozens; where the
  // system allows less, the pipe stays as it is.
  fcntl(fileno(stream), F_SETPIPE_SZ, 1 << 20);
#endif
}

// Asked on every frame: poll alone answers it, since a file is always ready to poll.
bool InputHasCome(FILE* stream) {
  pollfd watched{fileno(stream), POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}

}  // namespace host
