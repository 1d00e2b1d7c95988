#include "processing/testing/module_test.h"

#include "effects/testing/recording_effects.h"
#include "log/testing/log_capture.h"

namespace processing::testing {

void ModuleTest::SetUp() {
  logMark = logging::testing::TestLog::Instance().Mark();
  effects::testing::RecordingEffects::Instance().Reset();
  exchange::testing::ExchangeStatics::Reset(&exchange);
  module = std::make_unique<ProcessModule>();
  module->exchange = &exchange;
}

std::vector<std::string> ModuleTest::Messages() const {
  return logging::testing::TestLog::Instance().MessagesSince(logMark);
}

}  // namespace processing::testing
