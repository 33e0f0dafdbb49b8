// Register and platform access.
#include "hw/platform.h"

#include "api/driver_state.h"
#include "rt/cpu.h"
#include "rt/services.h"

extern "C" {
uint16_t saved_ds;
uint16_t saved_es;
uint8_t irq_mask_bit;
}

namespace hw {
namespace {

constexpr uint16_t PCI_READ_BYTE = 0xB108;
constexpr uint16_t PCI_READ_WORD = 0xB109;
constexpr uint16_t PCI_READ_DWORD = 0xB10A;
constexpr uint16_t PCI_WRITE_BYTE = 0xB10B;
constexpr uint16_t PCI_WRITE_WORD = 0xB10C;
constexpr uint16_t PCI_WRITE_DWORD = 0xB10D;

// One PCI BIOS configuration call: AX = function, BX = pci_location, DI = register, ECX =
// the value to write or the value read. Returns the BIOS code from AH.
uint8_t PciBios(uint16_t function, uint16_t reg, uint32_t& value) {
  uint32_t ax = function;
  asm volatile(RT_CALL_SAVE
               "int $0x1a\n\t"
               RT_CALL_RESTORE
               : "+a"(ax), "+c"(value)
               : "b"(api::driver_state.pci_location), "D"(reg)
               : "edx", "memory", "cc");
  return uint8_t(ax >> 8);
}

// The window pair as one critical section and one saved context: B10Dh writes the offset to
// CFG_WINDOW_ADDR, then `data_function` (B10Ah or B10Dh) reads or writes CFG_WINDOW_DATA.
// This is the hot path of every register access: the context is saved with PUSHAL, the BIOS
// registers are loaded inside (so the compiler saves nothing around it), the value for the
// second call comes from that save, and a value read replaces the saved ECX.
[[gnu::always_inline]] inline uint32_t WindowAccess(uint16_t data_function, uint16_t offset,
                                                 uint32_t value) {
  uint32_t ecx = offset;
  asm volatile("pushfw\n\t"
               "cli\n\t"
               "pushal\n\t"
               "pushw %%ds\n\t"
               "pushw %%es\n\t"
               "pushw %%fs\n\t"
               "pushw %%gs\n\t"
               "movw %[write], %%ax\n\t"
               "movw %%cs:%[location], %%bx\n\t"
               "movw %[address], %%di\n\t"
               "int $0x1a\n\t"
               "movw %%sp, %%bp\n\t"          // gs fs es ds, then pushal's edi esi ebp esp
               "movl 28(%%bp), %%ecx\n\t"     // ebx edx (the value) ecx eax
               "movw %[function], %%ax\n\t"
               "movw %%cs:%[location], %%bx\n\t"
               "movw %[data], %%di\n\t"
               "int $0x1a\n\t"
               "movl %%ecx, 32(%%bp)\n\t"     // ECX comes back as read
               "popw %%gs\n\t"
               "popw %%fs\n\t"
               "popw %%es\n\t"
               "popw %%ds\n\t"
               "popal\n\t"
               "popfw"                        // IF as the caller had it; DF clear again
               : "+c"(ecx)
               : "d"(value), [location] "m"(api::driver_state.pci_location),
                 [write] "i"(PCI_WRITE_DWORD), [function] "i"(data_function),
                 [address] "i"(CFG_WINDOW_ADDR), [data] "i"(CFG_WINDOW_DATA)
               : "memory", "cc");
  return ecx;
}

}  // namespace

uint8_t PciReadByte(uint16_t reg, FarPtr out) {
  uint32_t value = 0;
  uint8_t code = PciBios(PCI_READ_BYTE, reg, value);
  FarWrite8(out, uint8_t(value));
  return code;
}

uint8_t PciReadWord(uint16_t reg, FarPtr out) {
  uint32_t value = 0;
  uint8_t code = PciBios(PCI_READ_WORD, reg, value);
  FarWrite16(out, uint16_t(value));
  return code;
}

uint8_t PciReadDword(uint16_t reg, FarPtr out) {
  uint32_t value = 0;
  uint8_t code = PciBios(PCI_READ_DWORD, reg, value);
  FarWrite32(out, value);
  return code;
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

void DelayUs(uint16_t us) {
  bios::Wait(us);
}

void DelayMs(uint16_t ms) {
  bios::Wait(uint32_t(ms) * 1000);
}

void UnmaskIrq(uint16_t irq) {
  uint16_t port = irq >= 8 ? PIC_SLAVE_MASK : PIC_MASTER_MASK;
  irq_mask_bit = uint8_t(~(1u << (irq & 7)));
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
