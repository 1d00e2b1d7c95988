// Writes from a second thread while main closes the log, as start-up does at exit, and returns:
// lines after the close must be dropped, also those that arrive while the process ends.
// Usage: log_exit_probe DIR. Exit code 3: a line reached the file after the close.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "log/log_bridges.h"
#include "log/log_file.h"

namespace {

// Outside main's frame: the thread goes on counting while the process ends.
std::atomic<int> written{0};

long long SizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = std::string(argv[1]) + "/blur.log";
  logging::LogFile::Instance().processId = 1;
  logging::LogFile::Instance().directory = argv[1];
  std::thread([] {
    for (;;) {
      logging::ExchangeLogBridge(0, " late line", 10);
      written.fetch_add(1);
    }
  }).detach();
  while (written.load() < 100) std::this_thread::yield();
  logging::LogFixed(" main returns.");
  logging::LogFile::Instance().Close();

  const long long closedSize = SizeOf(path);
  const int closedAt = written.load();
  while (written.load() < closedAt + 100) std::this_thread::yield();
  logging::LogFixed(" after the close.");
  if (SizeOf(path) != closedSize) return 3;
  return 0;
}
