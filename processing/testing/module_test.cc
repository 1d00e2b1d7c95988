/*
 * Gives each test a known start in the shared log and effects singletons, then wires a new module
 * to the fixture's exchange.
 */
#include "processing/testing/module_test.h"

#include "effects/testing/recording_effects.h"
#include "log/testing/log_capture.h"

namespace processing::testing {

void ModuleTest::SetUp() {
  logMark_ = logging::testing::TestLog::Instance().Mark();
  effects::testing::RecordingEffects::Instance().Reset();
  exchange::testing::ExchangeStatics::Reset(&exchange_);
  module_ = std::make_unique<ProcessModule>();
  module_->exchange = &exchange_;
}

// Leaves the mark where SetUp put it, so repeated calls count from the same point.
std::vector<std::string> ModuleTest::Messages() const {
  return logging::testing::TestLog::Instance().MessagesSince(logMark_);
}

}  // namespace processing::testing
