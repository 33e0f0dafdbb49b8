// Controller reset and MAC initialisation.
#include "hw/hw.h"

#include "hw/platform.h"
#include "phy/phy.h"

namespace hw {
namespace {

constexpr uint8_t FAILED = 0xFF;

// A configuration that keeps finding bit 28 after this many passes is not settling: give up
// rather than hang the machine (this also runs inside the hardware interrupt).
constexpr unsigned CONFIGURE_MAX_PASSES = 4;

void ClearRegisterBits(Reg32 reg, uint32_t bits) {
  WriteReg32(reg, ReadReg32(reg) & ~bits);
}

// One pass of the configuration, every register in its fixed order, DMA engines last.
void ConfigurePass() {
  const api::DriverState& state = api::driver_state;
  WriteReg32(REG_INT_STATUS, INT_CLEAR_ALL);
  WriteStationAddress(state.station_addr);
  ProgramMulticastHash();
  WriteReg32(REG_RING_ADDR_HIGH, 0);
  WriteReg32(REG_TXD_ADDR, state.txd_phys);
  WriteReg32(REG_TXS_ADDR, state.txs_phys);
  WriteReg32(REG_RX_ADDR, state.rx_phys);
  WriteReg32(REG_TXD_SIZE, TXD_SIZE_DWORDS);
  WriteReg32(REG_TXS_SIZE, TXS_ENTRY_COUNT);
  WriteReg32(REG_RX_COUNT, RX_ENTRY_COUNT);
  WriteReg32(REG_1484, REG_1484_VALUE);
  WriteReg32(REG_1498, REG_1498_VALUE);
  WriteReg32(REG_1408, REG_1408_VALUE);
  WriteReg32(REG_CONTROL, ReadReg32(REG_CONTROL) | CONTROL_BIT2);
  WriteReg32(REG_PHY_ENABLE, PHY_ENABLE_CONFIGURED);
  DelayUs(CONFIGURE_SETTLE_US);
  WriteReg32(REG_MAX_FRAME, MAX_FRAME_LENGTH);
  WriteReg32(REG_1590, REG_1590_VALUE);
  WriteReg32(REG_15A8, REG_15A8_VALUE);
  WriteReg32(REG_TXD_PRODUCER, state.txd_next / 4);
  WriteReg32(REG_RX_CONSUMER, state.rx_mailbox);
  WriteReg32(REG_DMA_1580, DMA_ENGINE_ENABLE);
  WriteReg32(REG_DMA_15A0, DMA_ENGINE_ENABLE);
}

}  // namespace

void WriteStationAddress(const uint8_t* address) {
  WriteReg32(REG_STATION_ADDR_LOW, uint32_t(address[2]) << 24 | uint32_t(address[3]) << 16 |
                                       uint32_t(address[4]) << 8 | address[5]);
  WriteReg32(REG_STATION_ADDR_HIGH, uint32_t(address[0]) << 8 | address[1]);
}

uint8_t ResetController() {
  constexpr uint16_t NEEDED = CFG_COMMAND_MEMORY | CFG_COMMAND_BUS_MASTER;
  uint16_t command;
  if (PciReadWord(CFG_COMMAND, &command) != 0)
    return FAILED;
  if ((command & NEEDED) != NEEDED && PciWriteWord(CFG_COMMAND, command | NEEDED) != 0)
    return FAILED;
  WriteReg32(REG_CONTROL, CONTROL_SOFT_RESET);
  DelayMs(RESET_SETTLE_MS);
  for (uint16_t poll = 0; poll < RESET_IDLE_POLLS; ++poll) {
    if (ReadReg32(REG_IDLE_STATUS) == 0)
      return 0;
    DelayMs(1);
  }
  return FAILED;
}

uint8_t StopController() {
  // Nothing is sent from here until a link check finds the link again: every sequence that
  // stops the controller empties the rings, and a send_pkt from an interrupt handler during
  // its BIOS waits would queue a frame that is then dropped.
  api::driver_state.link_up = 0;
  ClearRegisterBits(REG_MAC_CONTROL, MAC_STOP_MASK);
  ClearRegisterBits(REG_DMA_15A0, DMA_ENGINE_ENABLE);
  ClearRegisterBits(REG_DMA_1580, DMA_ENGINE_ENABLE);
  uint32_t idle = ReadReg32(REG_IDLE_STATUS);
  for (uint16_t rereads = 0; (idle & IDLE_ENGINES_BUSY) && rereads < STOP_IDLE_POLLS; ++rereads) {
    DelayUs(STOP_IDLE_POLL_US);
    idle = ReadReg32(REG_IDLE_STATUS);
  }
  // Silenced whether or not the engines went idle.
  WriteReg32(REG_INT_MASK, 0);
  WriteReg32(REG_INT_STATUS, INT_NOT_A_CAUSE);
  return 0;
}

uint8_t ConfigureController() {
  // Bit 28 after the engines start means the configuration did not take: make it again from
  // its first step. Bounded, so that a controller that keeps raising it fails the bring-up
  // instead of hanging the machine (this runs inside the hardware interrupt too).
  for (uint16_t pass = 0; pass < CONFIGURE_MAX_PASSES; ++pass) {
    ConfigurePass();
    if (!(ReadReg32(REG_INT_STATUS) & INT_RESTART_28)) {
      WriteReg32(REG_INT_STATUS, INT_CLEAR_CAUSES);
      WriteReg32(REG_INT_STATUS, 0);
      return 0;
    }
  }
  return FAILED;
}

uint8_t FinishControllerInit() {
  WriteReg32(REG_12FC, REG_12FC_VALUE);
  return 0;
}

uint8_t InitController() {
  if (ConfigureController() != 0 || phy::InitPhy() != 0 || FinishControllerInit() != 0)
    return FAILED;
  return 0;
}

}  // namespace hw
