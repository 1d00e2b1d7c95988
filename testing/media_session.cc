/*
 * Brings up a session bus, PipeWire and WirePlumber in that order, each started once the one
 * before it has shown itself, since the later ones are clients of the earlier. All three get the
 * environment that Start builds, and Shell passes the same one to its commands so that they reach
 * this session. A Start that fails leaves what already runs to Stop or the destructor.
 */
#include "testing/media_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/files.h"

namespace test_support {

namespace {

// A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

MediaSession::~MediaSession() { Stop(); }

bool MediaSession::Start(const std::string& root, const std::vector<std::string>& environment,
                         std::string* error) {
  root_ = root;
  const std::string runtime = root + "/run";
  // mkdir makes one level and fails on an existing folder, so `root` must exist and hold no "run"
  // yet.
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
  // With --nofork the daemon stays the very process that bus_ signals and waits for.
  if (!bus_.Start(
          {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress},
          environment_, root + "/dbus.txt") ||
      !WaitUntil([&] { return access((runtime + "/bus").c_str(), F_OK) == 0; }, 20000)) {
    *error = "the session bus did not start: " + ReadWholeFile(root + "/dbus.txt") + bus_.Output();
    return false;
  }
  if (!pipewire_.Start({"pipewire"}, environment_, root + "/pipewire.txt") ||
      !WaitUntil([&] { return access((runtime + "/pipewire-0").c_str(), F_OK) == 0; }, 20000)) {
    *error =
        "pipewire did not start: " + ReadWholeFile(root + "/pipewire.txt") + pipewire_.Output();
    return false;
  }
  if (!wireplumber_.Start({"wireplumber"}, environment_, root + "/wireplumber.txt") ||
      !WaitUntil([&] { return Shell("pw-cli ls Client").find("WirePlumber") != std::string::npos; },
                 20000)) {
    *error = "wireplumber did not start: " + ReadWholeFile(root + "/wireplumber.txt") +
             wireplumber_.Output();
    return false;
  }
  return true;
}

std::string MediaSession::Shell(const std::string& command) const {
  // env adds to the environment the shell inherits from the test; it does not replace it.
  std::string line = "env";
  for (const std::string& entry : environment_) line += " " + Quoted(entry);
  return RunShellCommand(line + " " + command).output;
}

bool MediaSession::WaitForNode(const std::string& name, int timeoutMilliseconds) const {
  return WaitUntil(
      [&] {
        // The closing quote in the search keeps "cam" from matching a node named "camera".
        return Shell("pw-cli ls Node").find("node.name = \"" + name + "\"") != std::string::npos;
      },
      timeoutMilliseconds);
}

void MediaSession::Stop() {
  // Clients go before the servers they use; a process that is not running is skipped, so a second
  // Stop does nothing.
  wireplumber_.Stop(SIGTERM, 10000);
  pipewire_.Stop(SIGTERM, 10000);
  bus_.Stop(SIGTERM, 10000);
}

}  // namespace test_support
