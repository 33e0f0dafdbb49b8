// The virtual PCI bus.
#include "vpc/machine/pci_bus.h"

namespace vpc {

namespace {
// Routes configuration cycles to the plugged functions by location, either directly or through the
// address and data ports, where the address written first selects the target of later data
// accesses. The slot map's key order gives both the search order and the highest bus. An absent
// function, a disabled address or a misaligned port access reads as all ones.
uint32_t AllOnes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
}  // namespace

void PciBus::plug(uint16_t location, PciFunction* function) {
  // The identifiers are read-only; reading them once here keeps the BIOS's searches out of
  // the device's own access log.
  uint16_t vendor = uint16_t(function->config_read(0x00, 2));
  uint16_t device = uint16_t(function->config_read(0x02, 2));
  slots_[location] = Slot{function, vendor, device};
}

PciFunction* PciBus::at(uint16_t location) const {
  auto it = slots_.find(location);
  return it == slots_.end() ? nullptr : it->second.function;
}

uint32_t PciBus::read(uint16_t location, uint8_t offset, unsigned size) const {
  PciFunction* f = at(location);
  return f ? f->config_read(offset, size) & AllOnes(size) : AllOnes(size);
}

void PciBus::write(uint16_t location, uint8_t offset, unsigned size, uint32_t value) {
  if (PciFunction* f = at(location)) f->config_write(offset, size, value & AllOnes(size));
}

int PciBus::find(uint16_t vendor, uint16_t device, unsigned index) const {
  // The index counts down only on a match, since && tests it last: index 1 passes over the first
  // matching function and returns the second.
  for (const auto& [location, slot] : slots_)
    if (slot.vendor == vendor && slot.device == device && index-- == 0) return location;
  return -1;
}

uint8_t PciBus::last_bus() const { return slots_.empty() ? 0 : uint8_t(slots_.rbegin()->first >> 8); }

uint32_t PciBus::io_read(uint16_t port, unsigned size) {
  if (port == kConfigAddressPort) return size == 4 ? config_address_ : AllOnes(size);
  if (!(config_address_ & 0x80000000u)) return AllOnes(size);
  // The port's low bits pick the byte within the selected doubleword: with 0x80000810 latched,
  // port 0xCFE reaches location 0x0008, offset 0x12.
  unsigned offset = (config_address_ & 0xFC) + (port - kConfigDataPort);
  if (offset % size) return AllOnes(size);
  return read(uint16_t(config_address_ >> 8), uint8_t(offset), size);
}

void PciBus::io_write(uint16_t port, unsigned size, uint32_t value) {
  if (port == kConfigAddressPort) {
    if (size == 4) config_address_ = value & 0x80FFFFFCu;
    return;
  }
  if (!(config_address_ & 0x80000000u)) return;
  unsigned offset = (config_address_ & 0xFC) + (port - kConfigDataPort);
  if (offset % size) return;
  write(uint16_t(config_address_ >> 8), uint8_t(offset), size, value);
}

}  // namespace vpc
