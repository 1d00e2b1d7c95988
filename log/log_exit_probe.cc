// Writes from a second thread while main returns: the lines written during the destruction of
// statics must be dropped, not written through a destroyed log. Usage: log_exit_probe DIR
#include <atomic>
#include <cstdio>
#include <thread>

#include "log/log_bridges.h"
#include "log/log_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  LogFile::Instance().processId = 1;
  LogFile::Instance().directory = argv[1];
  std::atomic<int> written{0};
  std::thread([&written] {
    for (;;) {
      ExchangeLogBridge(0, " late line", 10);
      written.fetch_add(1);
    }
  }).detach();
  while (written.load() < 100) std::this_thread::yield();
  LogFixed(" main returns.");
  return 0;
}
