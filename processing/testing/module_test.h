// The fixture of the tests that drive a ProcessModule: a fresh module on the scripted exchange,
// with the recording effects library reset and the test log marked where the test begins.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "exchange/testing/scripted_exchange.h"
#include "processing/process_module.h"

namespace processing::testing {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The log's level-0 messages since the test began.
  std::vector<std::string> Messages() const;

  size_t logMark_ = 0;
  std::unique_ptr<ProcessModule> module_;
  // Destroyed first: its notifier thread ends before the module.
  exchange::testing::ScriptedExchange exchange_;
};

}  // namespace processing::testing
