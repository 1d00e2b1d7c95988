/*
 * Starts programs and follows them through descriptors: a ChildProcess polls the read end of its
 * output pipe and a pidfd, so a wait ends as soon as output or the exit arrives. WaitForText,
 * Output and Wait gather output in read_, whereas ReadSome and ReadExactly give bytes straight to
 * the caller, and those never show up in read_. Wait is where a ChildProcess is reaped; it then
 * sets pid_ to -1, which Stop and Ended take as the sign that nothing runs.
 */
#include "testing/processes.h"

#ifdef _WIN32
#include <windows.h>

namespace test_support {

// Windows counts handles, the nearest it has to open descriptors.
int OpenDescriptorCount() {
  DWORD count = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &count)) return -1;
  return static_cast<int>(count);
}

}  // namespace test_support
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/files.h"

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Texts as exec takes them: pointers into `texts`, then a null pointer.
std::vector<char*> NullEnded(const std::vector<std::string>& texts) {
  // The pointers borrow the strings' storage, so `texts` must outlive the result unchanged.
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Never negative, because poll takes a negative timeout as no limit at all.
int RemainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop(SIGKILL, 5000);
  if (output_ >= 0) close(output_);
}

// Call it only while no process runs here: pid_ and exited_ are overwritten without a wait or a
// close.
bool ChildProcess::Start(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         const std::string& errorsFile) {
  int pipe[2];
  // Close-on-exec keeps both ends out of other children, where a stray write end would hold back
  // the end of the output. The copies that dup2 makes for the child do not carry the flag.
  if (pipe2(pipe, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv = NullEnded(arguments);
  std::vector<char*> envp = NullEnded(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  if (errorsFile.empty()) {
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  int result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this copy of the write end stayed open, reading would never reach the end of the output.
  close(pipe[1]);
  if (result != 0) {
    close(pipe[0]);
    pid_ = -1;
    return false;
  }
  if (output_ >= 0) close(output_);
  output_ = pipe[0];
  read_.clear();
  status_ = -1;
  // This works even if the process has already ended, as it stays a zombie until Wait reaps it.
  exited_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return exited_ >= 0;
}

// The read blocks when the pipe is empty, so callers poll first. At the end or on an error output_
// becomes -1, which the other methods check.
bool ChildProcess::ReadAvailable() {
  char block[4096];
  ssize_t got = read(output_, block, sizeof(block));
  if (got <= 0) {
    close(output_);
    output_ = -1;
    return false;
  }
  read_.append(block, static_cast<size_t>(got));
  return true;
}

bool ChildProcess::WaitForText(const std::string& text, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // The search covers everything gathered since Start, so text that an earlier call already found
  // matches again at once.
  while (read_.find(text) == std::string::npos) {
    if (output_ < 0) return false;
    pollfd readable{output_, POLLIN, 0};
    if (poll(&readable, 1, RemainingMilliseconds(deadline)) <= 0) return false;
    if (!ReadAvailable()) return read_.find(text) != std::string::npos;
  }
  return true;
}

bool ChildProcess::ReadExactly(void* data, size_t size, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  char* into = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    size_t got = 0;
    // One deadline covers all the pieces: 10 bytes arriving as 4 and 6 take two rounds, written at
    // offsets 0 and 4. On false the pieces already read are gone from the pipe.
    if (!ReadSome(into + done, size - done, RemainingMilliseconds(deadline), &got)) return false;
    done += got;
  }
  return true;
}

bool ChildProcess::ReadSome(void* data, size_t size, int timeoutMilliseconds, size_t* got) {
  *got = 0;
  if (output_ < 0) return false;
  pollfd readable{output_, POLLIN, 0};
  if (poll(&readable, 1, timeoutMilliseconds) <= 0) return false;
  ssize_t count = read(output_, data, size);
  if (count <= 0) {
    close(output_);
    output_ = -1;
    return false;
  }
  *got = static_cast<size_t>(count);
  return true;
}

std::string ChildProcess::Output() {
  while (output_ >= 0) {
    pollfd readable{output_, POLLIN, 0};
    // A timeout of 0 takes what is there without waiting for more.
    if (poll(&readable, 1, 0) <= 0 || !ReadAvailable()) break;
  }
  return read_;
}

int ChildProcess::Wait(int timeoutMilliseconds) {
  // Already reaped, or never started: the remembered status is returned, -1 if there is none.
  if (pid_ < 0) return status_;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    pollfd watched[2] = {{exited_, POLLIN, 0}, {output_, POLLIN, 0}};
    // Once the output is closed only the pidfd is polled, and the second entry keeps its zero
    // revents.
    int ready = poll(watched, output_ >= 0 ? 2 : 1, RemainingMilliseconds(deadline));
    if (ready <= 0) return -1;
    if (watched[0].revents != 0) break;
    if (watched[1].revents != 0) ReadAvailable();
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  close(exited_);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Takes what is left in the pipe without waiting for its end, since a child of the ended process
  // may still hold the write end.
  Output();
  return status_;
}

void ChildProcess::Stop(int signal, int timeoutMilliseconds) {
  if (pid_ < 0) return;
  kill(pid_, signal);
  // Wait gives -1 both for a timeout and for an end by signal; only after a timeout is pid_ still
  // set.
  if (Wait(timeoutMilliseconds) == -1 && pid_ >= 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
}

bool ChildProcess::Ended() {
  if (pid_ >= 0) Wait(0);
  return pid_ < 0;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    // Tested before the clock, so the condition is tried at least once even with a timeout of 0.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    // With no descriptors, poll is a 50 ms sleep.
    poll(nullptr, 0, 50);
  }
}

CommandResult RunShellCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, count);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Standard error is captured in a temporary file, not a pipe, so the program cannot block on a
// full pipe while waitpid waits for it.
int RunProgram(const std::vector<std::string>& command, std::string* errors) {
  std::string capture;
  int captureDescriptor = -1;
  if (errors != nullptr) {
    capture = std::filesystem::temp_directory_path() / "blur-errors-XXXXXX";
    // mkostemp writes the real name into `capture`, which is needed below to read and unlink the
    // file.
    captureDescriptor = mkostemp(capture.data(), O_CLOEXEC);
    if (captureDescriptor < 0) return 127;
  }
  std::vector<char*> argv = NullEnded(command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureDescriptor >= 0) posix_spawn_file_actions_adddup2(&actions, captureDescriptor, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended = spawned == 0 && waitpid(pid, &status, 0) == pid;
  if (captureDescriptor >= 0) {
    close(captureDescriptor);
    *errors = ReadWholeFile(capture);
    unlink(capture.c_str());
  }
  if (!ended) return 127;
  // A program ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<pid_t> ChildrenOf(pid_t parent, Zombies zombies) {
  std::vector<pid_t> children;
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return children;
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Process folders are named by digits alone; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = ReadWholeFile("/proc/" + name + "/stat");
    // Searching from the back copes with "12 (a) b) S 7": what follows the last parenthesis gives
    // state S and parent 7. A process that vanished since the listing reads as empty and is
    // skipped.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        (zombies == Zombies::kCounted || state != 'Z')) {
      children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  closedir(listing);
  return children;
}

bool KillAndAwaitEnd(pid_t process, int timeoutMilliseconds) {
  // Opened before the kill, so the wait stays tied to this process; the descriptor becomes
  // readable at its end, even before its parent reaps it.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
  if (ended < 0) return false;
  pollfd watched{ended, POLLIN, 0};
  const bool gone = kill(process, SIGKILL) == 0 && poll(&watched, 1, timeoutMilliseconds) == 1;
  close(ended);
  return gone;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  while (dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
  closedir(listing);
  return count;
}

}  // namespace test_support
#endif
