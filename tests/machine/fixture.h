// The common fixture of the machine tests: a machine whose guards must find nothing.
#pragma once

#include <gtest/gtest.h>

#include "vpc/machine/machine.h"

namespace vpc::testing {

class MachineTest : public ::testing::Test {
 public:
  static MachineConfig Default() {
    MachineConfig config;
    config.program_path = {MACHINE_TEST_PROGRAMS};
    return config;
  }

 protected:
  explicit MachineTest(MachineConfig config = Default()) : m(std::move(config)) {}
  // Tests that expect reports take them with this, so that the teardown sees only others.
  std::vector<Report> take_reports() {
    auto reports = m.reports();
    m.clear_reports();
    return reports;
  }
  void TearDown() override { EXPECT_TRUE(m.reports().empty()) << m.reports_text(); }

  Machine m;
};

}  // namespace vpc::testing
