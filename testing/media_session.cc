#include "testing/media_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testing/processes.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

ChildProcess::~ChildProcess() {
  Stop(SIGKILL, 5000);
  if (output_ >= 0) close(output_);
}

bool ChildProcess::Start(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment,
                         const std::string& errorsFile) {
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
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
  close(pipe[1]);
  if (result != 0) {
    close(pipe[0]);
    pid_ = -1;
    return false;
  }
  output_ = pipe[0];
  read_.clear();
  exited_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  return exited_ >= 0;
}

bool ChildProcess::WaitForText(const std::string& text, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (read_.find(text) == std::string::npos) {
    if (output_ < 0) return false;
    pollfd readable{output_, POLLIN, 0};
    if (poll(&readable, 1, RemainingMilliseconds(deadline)) <= 0) return false;
    char block[4096];
    ssize_t got = read(output_, block, sizeof(block));
    if (got <= 0) {
      close(output_);
      output_ = -1;
      return read_.find(text) != std::string::npos;
    }
    read_.append(block, static_cast<size_t>(got));
  }
  return true;
}

bool ChildProcess::ReadExactly(void* data, size_t size, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  char* into = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    if (output_ < 0) return false;
    pollfd readable{output_, POLLIN, 0};
    if (poll(&readable, 1, RemainingMilliseconds(deadline)) <= 0) return false;
    ssize_t got = read(output_, into + done, size - done);
    if (got <= 0) {
      close(output_);
      output_ = -1;
      return false;
    }
    done += static_cast<size_t>(got);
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
    if (poll(&readable, 1, 0) <= 0) break;
    char block[4096];
    ssize_t got = read(output_, block, sizeof(block));
    if (got <= 0) {
      close(output_);
      output_ = -1;
      break;
    }
    read_.append(block, static_cast<size_t>(got));
  }
  return read_;
}

int ChildProcess::Wait(int timeoutMilliseconds) {
  if (pid_ < 0) return status_;
  pollfd watched{exited_, POLLIN, 0};
  if (poll(&watched, 1, timeoutMilliseconds) <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  close(exited_);
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

void ChildProcess::Stop(int signal, int timeoutMilliseconds) {
  if (pid_ < 0) return;
  kill(pid_, signal);
  if (Wait(timeoutMilliseconds) == -1 && pid_ >= 0) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    poll(nullptr, 0, 50);
  }
}

MediaSession::~MediaSession() { Stop(); }

bool MediaSession::Start(const std::string& root, const std::vector<std::string>& environment,
                         std::string* error) {
  root_ = root;
  const std::string runtime = root + "/run";
  if (mkdir(runtime.c_str(), 0700) != 0) {
    *error = "cannot make " + runtime + ": " + std::strerror(errno);
    return false;
  }
  environment_ = environment;
  const std::string busAddress = "unix:path=" + runtime + "/bus";
  for (const std::string& entry : {"XDG_RUNTIME_DIR=" + runtime, "PIPEWIRE_RUNTIME_DIR=" + runtime,
                                   "DBUS_SESSION_BUS_ADDRESS=" + busAddress}) {
    environment_.push_back(entry);
  }
  if (!bus_.Start(
          {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
          environment_, root + "/dbus.txt") ||
      !WaitUntil([&] { return access((runtime + "/bus").c_str(), F_OK) == 0; }, 20000)) {
    *error = "the session bus did not start";
    return false;
  }
  if (!pipewire_.Start({"pipewire"}, environment_, root + "/pipewire.txt") ||
      !WaitUntil([&] { return access((runtime + "/pipewire-0").c_str(), F_OK) == 0; }, 20000)) {
    *error = "pipewire did not start";
    return false;
  }
  if (!wireplumber_.Start({"wireplumber"}, environment_, root + "/wireplumber.txt") ||
      !WaitUntil([&] { return Shell("pw-cli ls Client").find("WirePlumber") != std::string::npos; },
                 20000)) {
    *error = "wireplumber did not start";
    return false;
  }
  return true;
}

std::string MediaSession::Shell(const std::string& command) const {
  std::string line = "env";
  for (const std::string& entry : environment_) line += " " + Quoted(entry);
  return RunShellCommand(line + " " + command).output;
}

bool MediaSession::WaitForNode(const std::string& name, int timeoutMilliseconds) const {
  return WaitUntil(
      [&] {
        return Shell("pw-cli ls Node").find("node.name = \"" + name + "\"") != std::string::npos;
      },
      timeoutMilliseconds);
}

void MediaSession::Stop() {
  wireplumber_.Stop(SIGTERM, 10000);
  pipewire_.Stop(SIGTERM, 10000);
  bus_.Stop(SIGTERM, 10000);
}

}  // namespace test_support
