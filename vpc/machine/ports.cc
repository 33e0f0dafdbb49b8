// The I/O port map: which part of the machine answers each port.
//
// A port that nothing claims floats high (reads all ones) and ignores writes, as on an ISA bus.
// Multi-byte accesses to byte-wide parts go to consecutive ports, one byte each.
#include "vpc/machine/machine_impl.h"

namespace vpc {

namespace {

bool IsPicPort(uint16_t p) {
  return p == Pic::kMasterCommand || p == Pic::kMasterData || p == Pic::kSlaveCommand || p == Pic::kSlaveData ||
         p == Pic::kElcrMaster || p == Pic::kElcrSlave;
}

}  // namespace

uint32_t MachineImpl::io_read(uint16_t port, unsigned size) {
  if (pci_.claims(port)) return pci_.io_read(port, size);
  uint32_t value = 0;
  for (unsigned i = 0; i < size; i++) {
    uint16_t p = uint16_t(port + i);
    uint8_t byte = 0xFF;
    if (IsPicPort(p))
      byte = pic_.read(p);
    else if (pit_.claims(p))
      byte = pit_.read(p);
    else if (rtc_.claims(p))
      byte = rtc_.read(p);
    value |= uint32_t{byte} << (8 * i);
  }
  return value;
}

void MachineImpl::io_write(uint16_t port, unsigned size, uint32_t value) {
  if (pci_.claims(port)) {
    pci_.io_write(port, size, value);
    return;
  }
  for (unsigned i = 0; i < size; i++) {
    uint16_t p = uint16_t(port + i);
    uint8_t byte = uint8_t(value >> (8 * i));
    if (IsPicPort(p))
      pic_.write(p, byte);
    else if (pit_.claims(p))
      pit_.write(p, byte);
    else if (rtc_.claims(p))
      rtc_.write(p, byte);
    // Everything else (the POST port 80h, ...) is accepted and logged.
  }
}

}  // namespace vpc
