// The worker's start-up linked with the test doubles, run by startup_test as a child process.
// BLUR_TEST_CREATE_RESULT scripts CreateModule; otherwise the exchange ends the work as soon
// as the worker has joined, with the reason BLUR_TEST_EXIT_REASON if it is set, and
// DestroyModule returns BLUR_TEST_DESTROY_RESULT if it is set. What Connect
// received is printed on standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "exchange/testing/scripted_exchange.h"

int main(int argc, char** argv) {
  static exchange::testing::ScriptedExchange exchange;
  exchange::testing::ExchangeStatics::Reset(&exchange);
  if (const char* result = std::getenv("BLUR_TEST_CREATE_RESULT")) {
    exchange::testing::ExchangeStatics::SetCreateResult(std::atoi(result));
  }
  if (const char* result = std::getenv("BLUR_TEST_DESTROY_RESULT")) {
    exchange::testing::ExchangeStatics::SetDestroyResult(std::atoi(result));
  }
  const char* reason = std::getenv("BLUR_TEST_EXIT_REASON");
  exchange.ExitOnConnect(true, reason != nullptr ? std::atoi(reason) : ExitWorkEnded);

  const int code = app::RunWorker(argc, argv);

  for (const exchange::testing::ExchangeEvent& event : exchange.Events()) {
    if (event.operation == exchange::testing::ExchangeOperation::Connect) {
      const std::string name(event.name.c_str());
      std::printf("connect role=%d observer=%s name=%s terminated=%d\n", event.role,
                  event.observer != nullptr ? "set" : "null", name.c_str(),
                  event.name.size() == kChannelNameFieldSize && event.name.back() == '\0');
    }
  }
  for (int32_t state : exchange.States()) std::printf("state %d\n", state);
  std::printf("creates=%d destroys=%d\n", exchange::testing::ExchangeStatics::CreateCount(),
              exchange::testing::ExchangeStatics::DestroyCount());
  return code;
}
