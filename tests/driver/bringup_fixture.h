// Helpers of the bring-up tests: the probe build resident without a bring-up, register and PHY
// logs, triggers on the controller's log, and interrupt handlers written on the host side.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bringup_probe.h"
#include "driver_fixture.h"
#include "hw/regs.h"
#include "phy/phy.h"

namespace q7test {

using vpc::RegisterAccess;

// A register access as the tests compare them.
struct Access {
  uint16_t offset;
  uint32_t value;
  bool write;
  bool operator==(const Access&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Access& a);

inline Access W(hw::Reg32 reg, uint32_t value) { return {reg.offset, value, true}; }
inline Access R(hw::Reg32 reg, uint32_t value) { return {reg.offset, value, false}; }

class BringupTest : public DriverFixture {
 protected:
  // q7probe stays resident with its bring-up delayed, so that the routines are run one by one
  // through the probe; the logs start empty.
  void InstallProbe(const std::string& args = "-d 0x60") {
    vpc::ProgramResult result = Install(args, "q7probe");
    ASSERT_TRUE(result.resident) << result.stdout_text;
    ClearLogs();
  }
  void ClearLogs() {
    nic().clear_access_log();
    nic().phy().clear_access_log();
    machine().console().clear_capture();
    machine().clear_io_log();
  }

  uint8_t Step(BringupProbeStep step) { return Probe(PROBE_BOARD_STEP << 8 | step).al(); }
  uint8_t CheckLink(uint16_t tries) {
    vpc::Registers in = machine().client_registers();
    in.set_cx(tries);
    return Probe(PROBE_CHECK_LINK << 8, in).al();
  }
  void SetInStartup(bool on) {
    WriteStateField(offsetof(api::DriverState, in_startup), uint8_t(on));
  }

  // Register accesses (window accesses as the registers they reach; configuration cycles
  // left out), optionally only those of one register.
  std::vector<Access> Accesses(int offset = -1);
  std::vector<Access> Writes(int offset = -1);
  // PHY register writes, as (register, value).
  std::vector<std::pair<uint8_t, uint16_t>> PhyWrites();
  // The values written to one PHY debug register (PHY_DEBUG_ADDR := index, PHY_DEBUG_DATA := v).
  std::vector<uint16_t> DebugWrites(uint16_t index);
  // Configuration-space writes as (offset, value).
  std::vector<std::pair<uint16_t, uint32_t>> ConfigWrites();

  // Runs ACTION once, at the first microsecond of virtual time at which the controller's log
  // shows a write of VALUE to register OFFSET. (How the tests make one particular management
  // command or flash read stall: the fault knobs count reads from the moment they are set.)
  void WhenWritten(uint16_t offset, uint32_t value, std::function<void()> action);

  // A host routine that returns as IRET does, for a vector: BODY runs with the registers of
  // the interrupt; the carry and zero flags come back as BODY leaves them.
  vpc::FarAddress InterruptHandler(std::function<void(vpc::Registers&)> body);

  // The ports of the end-of-interrupt commands (0x20 to port 0x20 or 0xA0) in the I/O log, in
  // order: those made by code inside the driver's image, or by code outside it (the BIOS).
  std::vector<uint16_t> Eois(bool by_driver);
};

}  // namespace q7test
