// blur-host: reads YUV4MPEG2 video, streams it through a blur-worker over the exchange, and
// writes the processed video. Here: the command line, the signals and the closing lines.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange/exchange_log.h"
#include "external/shared_buffer_exchange.h"
#include "host/host_options.h"
#include "host/host_system.h"
#include "host/stream_session.h"
#include "platform/platform.h"

namespace host {
namespace {

volatile sig_atomic_t interrupted = 0;

void ShowLibraryMessage(int32_t level, const char* text, int32_t length) {
  if (level <= exchange::kLogWarning) std::fprintf(stderr, "blur-host:%.*s\n", length, text);
}

int Main(int argc, char** argv) {
  std::vector<std::string> arguments = platform::Utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  HostOptions options;
  std::string error;
  if (ParseHostOptions(static_cast<int>(arguments.size()), pointers.data(), &options, &error) !=
      0) {
    std::fprintf(stderr, "blur-host: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kHostUsage, stdout);
    return 0;
  }
  PrepareProcess(&interrupted);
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
