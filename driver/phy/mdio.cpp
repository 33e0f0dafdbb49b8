// PHY management access, the one-time PHY set-up and its power-save setting.
#include "phy/phy.h"

#include "api/driver_state.h"
#include "hw/platform.h"

namespace phy {
namespace {

constexpr uint8_t FAILED = 0xFF;

// Polls REG_MDIO_CONTROL until neither busy bit is set, waiting `interval_us` before each of at
// most `polls` reads. True when the interface went idle; `last` is the last value read.
bool WaitMdioIdle(uint16_t polls, uint16_t interval_us, uint32_t& last) {
  for (uint16_t poll = 0; poll < polls; ++poll) {
    hw::DelayUs(interval_us);
    last = hw::ReadReg32(hw::REG_MDIO_CONTROL);
    if (!(last & hw::MDIO_BUSY_MASK))
      return true;
  }
  return false;
}

// Starts one management command (without checking that the previous one has finished, which
// the caller's time-out already decided) and waits for it.
bool RunMdioCommand(uint32_t command, uint8_t reg, uint32_t& last) {
  command |= uint32_t(reg & hw::MDIO_REGISTER_MASK) << hw::MDIO_REGISTER_SHIFT;
  hw::WriteReg32(hw::REG_MDIO_CONTROL, command);
  return WaitMdioIdle(hw::MDIO_POLLS, hw::MDIO_POLL_US, last);
}

}  // namespace

uint8_t MdioRead(uint8_t reg, uint16_t* value) {
  uint32_t last = 0;
  if (!RunMdioCommand(hw::MDIO_READ_COMMAND, reg, last))
    return FAILED;
  *value = uint16_t(last & hw::MDIO_DATA);
  return 0;
}

uint8_t MdioWrite(uint8_t reg, uint16_t data) {
  uint32_t last = 0;
  return RunMdioCommand(hw::MDIO_WRITE_COMMAND | data, reg, last) ? 0 : FAILED;
}

uint8_t ReadDebugRegister(uint16_t index, uint16_t* value) {
  MdioWrite(PHY_DEBUG_ADDR, index);
  return MdioRead(PHY_DEBUG_DATA, value);
}

void WriteDebugRegister(uint16_t index, uint16_t value) {
  MdioWrite(PHY_DEBUG_ADDR, index);
  MdioWrite(PHY_DEBUG_DATA, value);
}

uint8_t InitPhy() {
  if (api::driver_state.phy_ready)
    return 0;
  hw::WriteReg32(hw::REG_PHY_ENABLE, hw::PHY_ENABLE);
  hw::DelayUs(hw::PHY_ENABLE_SETTLE_US);
  MdioWrite(PHY_INT_ENABLE, INT_ENABLE_VALUE);
  uint16_t discarded;
  MdioRead(PHY_INT_STATUS, &discarded);
  if (MdioWrite(PHY_ADVERTISE, ADVERTISE_VALUE) != 0)
    return FAILED;
  if (MdioWrite(PHY_CONTROL, CONTROL_INIT) != 0) {
    // The reset may keep the interface busy longer than one command's polls.
    uint32_t last;
    if (!WaitMdioIdle(INIT_PHY_EXTRA_POLLS, INIT_PHY_EXTRA_POLL_US, last))
      return FAILED;
  }
  api::driver_state.phy_ready = 1;
  return 0;
}

uint8_t phy_power_save;

void PhyEnterPowerSave() {
  phy_power_save = 1;
  uint16_t power;
  // Without a value read there is nothing to write back.
  if (ReadDebugRegister(DEBUG_POWER, &power) == 0)
    MdioWrite(PHY_DEBUG_DATA, power | DEBUG_POWER_SAVE);
  WriteDebugRegister(DEBUG_02, DEBUG_02_POWER_SAVE);
  WriteDebugRegister(DEBUG_03, DEBUG_03_POWER_SAVE);
}

void PhyLeavePowerSave() {
  phy_power_save = 0;
  uint16_t power;
  if (ReadDebugRegister(DEBUG_POWER, &power) != 0 || !(power & DEBUG_POWER_SAVE))
    return;
  MdioWrite(PHY_DEBUG_DATA, power & ~DEBUG_POWER_SAVE);
  for (uint16_t wait = 0; wait < POWER_SAVE_SETTLE_WAITS; ++wait)
    hw::DelayUs(POWER_SAVE_SETTLE_US);
}

}  // namespace phy
