// A stand-in PCI function: configuration space with the 0x80/0x84 window onto a register file that logs every access.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vpc/device.h"

namespace vpc {

class RegisterFileFunction : public PciFunction {
 public:
  static constexpr uint8_t kWindowAddress = 0x80;
  static constexpr uint8_t kWindowData = 0x84;

  struct Access {
    bool config;     // a configuration cycle (else a register reached through the window)
    bool write;
    uint16_t offset;
    unsigned size;
    uint32_t value;
  };

  RegisterFileFunction(const DeviceContext& context, uint16_t vendor_id = Q7_PCI_VENDOR_ID,
                       uint16_t device_id = Q7_PCI_DEVICE_ID, uint8_t interrupt_line = 11);

  uint32_t config_read(uint8_t offset, unsigned size) override;
  void config_write(uint8_t offset, unsigned size, uint32_t value) override;

  uint32_t& reg(uint16_t offset) { return registers_[offset]; }
  const std::vector<Access>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Drives the interrupt pin (tests raise and lower it as a controller would).
  void set_interrupt(bool asserted) {
    if (context_.pin) context_.pin->set_level(asserted);
  }

 private:
  DeviceContext context_;
  uint8_t config_[256] = {};
  std::map<uint16_t, uint32_t> registers_;
  std::vector<Access> log_;
};

}  // namespace vpc
