// A GoogleTest fixture base for suites that share one emulator: started before the suite's
// first test and stopped after its last, so tests reset or seed it as they need. A suite that
// seeds once overrides SetUpTestSuite and calls this one first.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "test_emulator.hpp"

namespace tolv::test_support {

class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = Emulator::start(); }
  static void TearDownTestSuite() { emu_.reset(); }

  inline static std::unique_ptr<Emulator> emu_;
};

}  // namespace tolv::test_support
