// A stand-in PCI function with a logged register file behind the configuration window.
#include "vpc/machine/register_file.h"

#include <cstring>

namespace vpc {

RegisterFileFunction::RegisterFileFunction(const DeviceContext& context, uint16_t vendor_id, uint16_t device_id,
                                           uint8_t interrupt_line)
    : context_(context) {
  auto put16 = [this](uint8_t at, uint16_t v) {
    config_[at] = uint8_t(v);
    config_[at + 1] = uint8_t(v >> 8);
  };
  put16(0x00, vendor_id);
  put16(0x02, device_id);
  put16(0x04, 0x0003);   // I/O and memory space on, as the BIOS leaves them
  config_[0x0B] = 0x02;  // network controller
  config_[0x3C] = interrupt_line;
  config_[0x3D] = 0x01;  // INTA#
}

uint32_t RegisterFileFunction::config_read(uint8_t offset, unsigned size) {
  uint32_t value = 0;
  if (offset == kWindowData && size == 4) {
    uint16_t reg = uint16_t(config_[kWindowAddress] | config_[kWindowAddress + 1] << 8);
    value = registers_[reg];
    log_.push_back(Access{false, false, reg, 4, value});
    return value;
  }
  std::memcpy(&value, config_ + offset, size);
  log_.push_back(Access{true, false, offset, size, value});
  return value;
}

void RegisterFileFunction::config_write(uint8_t offset, unsigned size, uint32_t value) {
  if (offset == kWindowData && size == 4) {
    uint16_t reg = uint16_t(config_[kWindowAddress] | config_[kWindowAddress + 1] << 8);
    registers_[reg] = value;
    log_.push_back(Access{false, true, reg, 4, value});
    return;
  }
  log_.push_back(Access{true, true, offset, size, value});
  if (offset < 0x04 || offset == 0x08 || offset == 0x0B) return;  // identifiers, class: read-only
  std::memcpy(config_ + offset, &value, size);
}

}  // namespace vpc
