// Register and platform access.
#include "hw/platform.h"

#include "api/driver_state.h"
#include "rt/cpu.h"
#include "rt/services.h"

// saved_ds lies in api/entry.S, beside stack_free_top.
extern "C" {
uint16_t saved_es;
uint8_t irq_mask_bit;
}

namespace hw {
namespace {

constexpr uint16_t PCI_READ_BYTE = 0xB108;
constexpr uint16_t PCI_READ_WORD = 0xB109;
constexpr uint16_t PCI_WRITE_BYTE = 0xB10B;
constexpr uint16_t PCI_WRITE_WORD = 0xB10C;

// One PCI BIOS configuration call: AX = function, BX = pci_location, DI = register, ECX =
// the value to write or the value read. Returns the BIOS code from AH.
uint8_t PciBios(uint16_t function, uint16_t reg, uint32_t& value) {
  uint32_t ax = function;
  asm volatile(RT_INT(0x1a)
               : "+a"(ax), "+c"(value)
               : "b"(api::driver_state.pci_location), "D"(reg)
               : "edx", "memory", "cc");
  return uint8_t(ax >> 8);
}

}  // namespace

uint8_t PciReadByte(uint16_t reg, uint8_t* out) {
  uint32_t value = 0;
  uint8_t code = PciBios(PCI_READ_BYTE, reg, value);
  *out = uint8_t(value);
  return code;
}

uint8_t PciReadWord(uint16_t reg, uint16_t* out) {
  uint32_t value = 0;
  uint8_t code = PciBios(PCI_READ_WORD, reg, value);
  *out = uint16_t(value);
  return code;
}

uint8_t PciReadDword(uint16_t reg, uint32_t* out) {
  *out = 0;
  return PciBios(PCI_READ_DWORD, reg, *out);
}

uint8_t PciWriteByte(uint16_t reg, uint8_t value) {
  uint32_t cx = value;
  return PciBios(PCI_WRITE_BYTE, reg, cx);
}

uint8_t PciWriteWord(uint16_t reg, uint16_t value) {
  uint32_t cx = value;
  return PciBios(PCI_WRITE_WORD, reg, cx);
}

uint8_t PciWriteDword(uint16_t reg, uint32_t value) {
  return PciBios(PCI_WRITE_DWORD, reg, value);
}

uint32_t ReadReg32(Reg32 reg) {
  return WindowAccess(PCI_READ_DWORD, reg.offset, 0);
}

uint8_t ReadReg32(Reg32 reg, FarPtr out) {
  FarWrite32(out, ReadReg32(reg));
  return 0;
}

uint8_t WriteReg32(Reg32 reg, uint32_t value) {
  WindowAccess(PCI_WRITE_DWORD, reg.offset, value);
  return 0;
}

// Out of line: the service call's registers set up at a dozen call sites would cost more than
// the calls.
[[gnu::noinline]] void DelayUs(uint16_t us) {
  bios::Wait(us);
}

[[gnu::noinline]] void DelayMs(uint16_t ms) {
  bios::Wait(uint32_t(ms) * 1000);
}

void UnmaskIrq(uint16_t irq) {
  uint16_t port = irq >= 8 ? PIC_SLAVE_MASK : PIC_MASTER_MASK;
  irq_mask_bit = LineMaskBit(irq);
  uint16_t flags = SaveFlags();
  DisableInterrupts();
  uint8_t mask = inb(port);
  IoDelay();
  outb(port, mask & irq_mask_bit);
  RestoreFlags(flags);
}

void SaveDataSegments() {
  asm volatile("movw %%ds, %0\n\tmovw %%es, %1" : "=m"(saved_ds), "=m"(saved_es));
}

}  // namespace hw
