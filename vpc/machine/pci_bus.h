// The virtual PCI bus: functions at bus/device/function locations, configuration cycles, enumeration order, mechanism #1 ports.
#pragma once

#include <cstdint>
#include <map>

#include "vpc/device.h"

namespace vpc {

class PciBus {
 public:
  static constexpr uint16_t kConfigAddressPort = 0xCF8;
  static constexpr uint16_t kConfigDataPort = 0xCFC;  // to 0xCFF

  // LOCATION is the PCI BIOS's BX form (bus << 8 | device << 3 | function).
  void plug(uint16_t location, PciFunction* function);
  PciFunction* at(uint16_t location) const;

  // A configuration cycle; nothing there reads as all ones and ignores writes. OFFSET must be
  // aligned to SIZE.
  uint32_t read(uint16_t location, uint8_t offset, unsigned size) const;
  void write(uint16_t location, uint8_t offset, unsigned size, uint32_t value);

  // The INDEX-th function (from 0) with these identifiers in enumeration order (bus, then
  // device, then function, ascending); -1 when there is none.
  int find(uint16_t vendor, uint16_t device, unsigned index) const;
  uint8_t last_bus() const;

  // Configuration mechanism #1 (ports 0xCF8 and 0xCFC-0xCFF).
  bool claims(uint16_t port) const { return port == kConfigAddressPort || (port >= kConfigDataPort && port < kConfigDataPort + 4); }
  uint32_t io_read(uint16_t port, unsigned size);
  void io_write(uint16_t port, unsigned size, uint32_t value);

 private:
  struct Slot {
    PciFunction* function;
    uint16_t vendor;
    uint16_t device;
  };
  std::map<uint16_t, Slot> slots_;  // ordered by location: the enumeration order
  uint32_t config_address_ = 0;
};

}  // namespace vpc
