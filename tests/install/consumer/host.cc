// Uses what an installed host sees: the channel, the worker's exit text, the log levels and
// the slot limit.
#include <cstdio>
#include <string>

#include "exchange/host_channel.h"

namespace {
void Show(int32_t level, const char* text, int32_t length) {
  if (level <= exchange::kLogWarning) std::fprintf(stderr, "%.*s\n", length, text);
}
}  // namespace

int main() {
  SharedBufferExchangeApi::SetLogCallback(Show);
  exchange::HostChannel::Options options;
  options.slotsPerResolution = exchange::kMaxSlotsPerResolution;
  std::string error;
  auto channel = exchange::HostChannel::Create("installed-consumer", options, &error);
  if (channel == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s %s %u\n", channel->name().c_str(),
              exchange::DescribeWorkerExit(channel->workerExit()).c_str(), exchange::kMaxSlots);
  return 0;
}
