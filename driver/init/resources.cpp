// The controller's interrupt line and the permanent station address (run by the bring-up).
#include "init/init.h"

#include "api/driver_state.h"
#include "hw/hw.h"
#include "hw/platform.h"
#include "phy/phy.h"
#include "rt/services.h"

namespace init {
namespace {

constexpr uint8_t FAILED = 0xFF;
constexpr uint8_t IRQ_HIGHEST = 15;       // above: no line connected (PCI's 0xFF) or none usable
constexpr uint32_t FLASH_END = 0x20000;   // a 128 KB flash: the record list cannot go further

// Low first, then high.
void ReadStationRegisters(uint32_t& low, uint32_t& high) {
  low = hw::ReadReg32(hw::REG_STATION_ADDR_LOW);
  high = hw::ReadReg32(hw::REG_STATION_ADDR_HIGH);
}

// Assembles the address held in the station address registers' layout into perm_addr; true
// when it may be used. (An unusable one is overwritten by a later source.)
bool TakeAddress(uint32_t low, uint32_t high) {
  uint8_t* address = api::driver_state.perm_addr;
  address[0] = uint8_t(high >> 8);
  address[1] = uint8_t(high);
  address[2] = uint8_t(low >> 24);
  address[3] = uint8_t(low >> 16);
  address[4] = uint8_t(low >> 8);
  address[5] = uint8_t(low);
  return hw::IsValidStationAddress(address) != 0;
}

}  // namespace

uint8_t GetHwRes() {
  api::DriverState& state = api::driver_state;
  if (hw::PciReadByte(hw::CFG_INTERRUPT_LINE, &state.irq) != 0)
    return FAILED;
  // A line without a vector cannot be hooked.
  if (state.irq > IRQ_HIGHEST)
    return FAILED;
  ReadPermanentAddress();
  // A valid address from the command line, or one set through the packet interface, stays.
  if (!hw::IsValidStationAddress(state.station_addr))
    __builtin_memcpy(state.station_addr, state.perm_addr, api::ADDR_LEN);
  phy::Note(phy::BringUpNote::RESOURCES);
  return 0;
}

uint8_t ReadPermanentAddress() {
  // Each source may supply only one half; the other keeps what an earlier source read.
  uint32_t low = 0;
  uint32_t high = 0;

  if (ProbeEeprom() == 0) {
    hw::WriteReg32(hw::REG_EEPROM_CONTROL, hw::ReadReg32(hw::REG_EEPROM_CONTROL) | hw::EEPROM_LOAD);
    hw::DelayMs(hw::EEPROM_LOAD_MS);
    ReadStationRegisters(low, high);
    if (TakeAddress(low, high))
      return 0;
  }

  // Flash: tag words (0x5A in bits 0-7, the register in bits 16-31), each followed by its value.
  bool expecting_value = false;
  uint16_t tag_register = 0;
  for (uint32_t address = hw::FLASH_RECORD_BASE; address < FLASH_END; address += 4) {
    uint32_t word;
    if (!ReadFlashDword(address, &word))
      break;
    if (expecting_value) {
      if (tag_register == hw::REG_STATION_ADDR_LOW.offset)
        low = word;
      else if (tag_register == hw::REG_STATION_ADDR_HIGH.offset)
        high = word;
      expecting_value = false;
    } else if (uint8_t(word) == hw::FLASH_RECORD_TAG) {
      tag_register = uint16_t(word >> 16);
      expecting_value = true;
    } else {
      break;
    }
  }
  if (TakeAddress(low, high))
    return 0;

  // As a boot program may have left them.
  ReadStationRegisters(low, high);
  if (TakeAddress(low, high))
    return 0;

  // Generated: our locally administered prefix and the time of day.
  uint8_t* address = api::driver_state.perm_addr;
  address[0] = uint8_t(Q7_GENERATED_OUI >> 16);
  address[1] = uint8_t(Q7_GENERATED_OUI >> 8);
  address[2] = uint8_t(Q7_GENERATED_OUI);
  uint32_t ticks = GetBiosTicks();
  address[3] = uint8_t(ticks >> 24);
  address[4] = uint8_t(ticks);
  address[5] = uint8_t(ticks >> 8);
  return 0;
}

uint8_t ReadFlashDword(uint32_t address, uint32_t* out) {
  hw::WriteReg32(hw::REG_FLASH_DATA, 0);
  hw::WriteReg32(hw::REG_FLASH_ADDR, address);
  hw::WriteReg32(hw::REG_FLASH_CONTROL, hw::FLASH_READ_COMMAND);
  hw::WriteReg32(hw::REG_FLASH_CONTROL, hw::FLASH_READ_COMMAND | hw::FLASH_START);
  uint32_t control = 0;
  for (uint16_t poll = 0; poll < hw::FLASH_POLLS; ++poll) {
    hw::DelayMs(1);
    control = hw::ReadReg32(hw::REG_FLASH_CONTROL);
    if (!(control & hw::FLASH_START))
      break;
  }
  if (control & hw::FLASH_START)
    return 0;
  *out = hw::ReadReg32(hw::REG_FLASH_DATA);
  return 1;
}

uint8_t ProbeEeprom() {
  uint32_t control = hw::ReadReg32(hw::REG_FLASH_CONTROL);
  if (control & hw::FLASH_CONTROL_BIT13)
    hw::WriteReg32(hw::REG_FLASH_CONTROL, control & ~hw::FLASH_CONTROL_BIT13);
  uint16_t config;
  if (hw::PciReadWord(hw::CFG_58, &config) != 0)
    return 10;
  return (config >> 8) == hw::CFG_59_EEPROM_PRESENT ? 0 : 1;
}

uint32_t GetBiosTicks() {
  return bios::TickCount();
}

}  // namespace init
