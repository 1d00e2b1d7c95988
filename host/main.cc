// blur-host: reads YUV4MPEG2 video, streams it through a blur-worker over the exchange, and
// writes the processed video. Here: the command line, the signals and the closing lines.
#include <signal.h>

#include <cstdio>
#include <string>

#include "exchange/exchange_log.h"
#include "external/shared_buffer_exchange.h"
#include "host/host_options.h"
#include "host/stream_session.h"

namespace host {
namespace {

volatile sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

void ShowLibraryMessage(int32_t level, const char* text, int32_t length) {
  if (level <= exchange::kLogWarning) std::fprintf(stderr, "blur-host:%.*s\n", length, text);
}

int Main(int argc, char** argv) {
  HostOptions options;
  std::string error;
  if (ParseHostOptions(argc, argv, &options, &error) != 0) {
    std::fprintf(stderr, "blur-host: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kHostUsage, stdout);
    return 0;
  }
  // A closed output pipe is an error to report, not a signal to die of.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  SharedBufferExchangeApi::SetLogCallback(ShowLibraryMessage);

  StreamSession session(options, &interrupted);
  if (!session.Run()) {
    session.EndWorker();  // so that the failure is the last line
    std::fprintf(stderr, "blur-host: %s\n", session.failure().text.c_str());
    return session.failure().code;
  }
  const StreamStatistics& statistics = session.statistics();
  for (const Snapshot& snapshot : options.snapshots) {
    if (snapshot.frame >= statistics.frames()) {
      std::fprintf(stderr, "blur-host: the video has no frame %lld; %s was not written\n",
                   static_cast<long long>(snapshot.frame), snapshot.file.c_str());
    }
  }
  std::fprintf(stderr, "blur-host: %s\n", statistics.Summary().c_str());
  return 0;
}

}  // namespace
}  // namespace host

int main(int argc, char** argv) { return host::Main(argc, argv); }
