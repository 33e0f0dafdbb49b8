// The common fixture of the machine tests: a machine whose guards must find nothing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// Files on drive C:, a host folder of the test's own; the programs come from drive D:.
class FolderTest : public MachineTest {
 protected:
  FolderTest() : MachineTest(Config()) {}
  static MachineConfig Config() {
    MachineConfig config = Default();
    folder = std::filesystem::temp_directory_path() / ("vpc_dos_files_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    config.program_path.insert(config.program_path.begin(), folder.string());
    return config;
  }
  ~FolderTest() override { std::filesystem::remove_all(folder); }
  static std::string Contents(const std::string& name) {
    std::ifstream file(folder / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  static void Put(const std::string& name, const std::string& contents) {
    std::ofstream(folder / name, std::ios::binary) << contents;
  }
  static inline std::filesystem::path folder;
};

}  // namespace vpc::testing
