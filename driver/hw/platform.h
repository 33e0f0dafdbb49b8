// Register and platform access: the PCI BIOS, the controller's register window, BIOS waits,
// the 8259 mask and the saved data segments.
#pragma once

#include "api/driver_state.h"
#include "hw/regs.h"
#include "rt/far.h"

// Reached by the interrupt entries through CS before they have loaded DS. (In the tiny model
// every variable lies in the code segment.)
extern "C" {
extern uint16_t saved_ds;      // the driver's data segment (SaveDataSegments)
extern uint16_t saved_es;      // ES at the same moment (equal to DS at start-up)
extern uint8_t irq_mask_bit;   // NOT (1 shl (irq mod 8)): the line's bit, cleared (UnmaskIrq)
}

namespace hw {

// PCI BIOS configuration accesses to the controller at driver_state.pci_location. Each returns
// the PCI BIOS code from AH (0 = success). A read stores the value from CL, CX or ECX through
// `out` (the driver's own memory) whether or not the call succeeded.
uint8_t PciReadByte(uint16_t reg, uint8_t* out);
uint8_t PciReadWord(uint16_t reg, uint16_t* out);
uint8_t PciReadDword(uint16_t reg, uint32_t* out);
uint8_t PciWriteByte(uint16_t reg, uint8_t value);
uint8_t PciWriteWord(uint16_t reg, uint16_t value);
uint8_t PciWriteDword(uint16_t reg, uint32_t value);

// A controller register through the window: CFG_WINDOW_ADDR := offset, then CFG_WINDOW_DATA
// read or written, as one critical section that restores the caller's interrupt flag. The
// BIOS codes are not examined: both always return 0.
uint8_t ReadReg32(Reg32 reg, FarPtr out);
uint8_t WriteReg32(Reg32 reg, uint32_t value);
// The same read, returning the value.
uint32_t ReadReg32(Reg32 reg);

constexpr uint16_t PCI_READ_DWORD = 0xB10A;
constexpr uint16_t PCI_WRITE_DWORD = 0xB10D;

// Where a window access runs, which decides what it keeps around the PCI BIOS calls besides
// the general registers: anywhere, the caller's interrupt flag (restored after a CLI) and GS
// (a packet call's frame); inside a packet call, which runs with interrupts disabled
// throughout, GS only; at interrupt time (interrupts disabled, GS carrying nothing) neither.
enum class Window : uint8_t { ANYWHERE, PACKET_CALL, INTERRUPT };

// The window pair as one critical section and one saved context: B10Dh writes the offset to
// CFG_WINDOW_ADDR, then `data_function` (B10Ah or B10Dh) reads or writes CFG_WINDOW_DATA.
// The PCI BIOS may change any register: the general registers are saved with PUSHAL (the
// value for the second call comes from that save, and a value read replaces the saved ECX),
// DS and ES come back from saved_ds and saved_es, and FS is scratch. The caller's registers
// all stay, so the compiler keeps its values in them across the access.
template <Window where = Window::ANYWHERE>
[[gnu::always_inline]] inline uint32_t WindowAccess(uint16_t data_function, uint16_t offset,
                                                    uint32_t value) {
  uint32_t ecx = offset;
  asm volatile(".if %c[flags]\n\t"
               "pushfw\n\t"
               "cli\n\t"
               ".endif\n\t"
               "pushal\n\t"
               ".if %c[gs]\n\t"
               "pushw %%gs\n\t"
               ".endif\n\t"
               "movw %[write], %%ax\n\t"
               "movw %%cs:%c[location], %%bx\n\t"
               "movw %[address], %%di\n\t"
               "int $0x1a\n\t"
               "movw %%sp, %%bp\n\t"        // [gs], then pushal's edi esi ebp esp ebx edx
               "movl 20+2*%c[gs](%%bp), %%ecx\n\t"  // (the value) ecx eax
               "movw %[function], %%ax\n\t"
               "movw %%cs:%c[location], %%bx\n\t"
               "movw %[data], %%di\n\t"
               "int $0x1a\n\t"
               ".if %c[function] == %c[read]\n\t"
               "movl %%ecx, 24+2*%c[gs](%%esp)\n\t"  // ECX comes back as read (BP may be the BIOS's now)
               ".endif\n\t"
               ".if %c[gs]\n\t"
               "popw %%gs\n\t"
               ".endif\n\t"
               "movw %%cs:saved_ds, %%ds\n\t"
               "movw %%cs:saved_es, %%es\n\t"
               "popal\n\t"
               ".if %c[flags]\n\t"
               "popfw\n\t"                  // IF as the caller had it; DF clear again
               ".endif"
               : "+c"(ecx)
               : "d"(value), [location] "i"(&api::driver_state.pci_location),
                 [write] "i"(PCI_WRITE_DWORD), [read] "i"(PCI_READ_DWORD), [function] "i"(data_function),
                 [address] "i"(CFG_WINDOW_ADDR), [data] "i"(CFG_WINDOW_DATA),
                 [flags] "i"(where == Window::ANYWHERE), [gs] "i"(where != Window::INTERRUPT)
               : "memory", "cc");
  return ecx;
}

// WriteReg32 inline, for the paths that run for every frame; they know where they run.
template <Window where>
[[gnu::always_inline]] inline void WriteReg32Inline(Reg32 reg, uint32_t value) {
  WindowAccess<where>(PCI_WRITE_DWORD, reg.offset, value);
}

// Busy waits through the BIOS wait service (INT 15h AH=86h, CX:DX microseconds).
void DelayUs(uint16_t us);
void DelayMs(uint16_t ms);

// The value of irq_mask_bit for line IRQ.
inline uint8_t LineMaskBit(uint16_t irq) { return uint8_t(~(1u << (irq & 7))); }

// Opens the controller's line in the 8259 that serves it and records irq_mask_bit.
void UnmaskIrq(uint16_t irq);

// 8259 ports.
constexpr uint16_t PIC_MASTER_COMMAND = 0x20;
constexpr uint16_t PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0;
constexpr uint16_t PIC_SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_END_OF_INTERRUPT = 0x20;  // non-specific

// The interrupt vector of an interrupt line: 8 + irq for 0-7, 0x68 + irq above.
constexpr uint8_t IrqVector(uint8_t irq) {
  return uint8_t(irq <= 7 ? 0x08 + irq : 0x68 + irq);
}

// Stores DS and ES in saved_ds and saved_es (once, at start-up).
void SaveDataSegments();
// Loads DS and ES from them. The entry stubs do the same with LOAD_DATA_SEGMENTS
// (api/stack_switch.inc) before any compiled code runs.
inline void LoadDataSegments() {
  asm volatile("movw %%cs:saved_ds, %%ds\n\tmovw %%cs:saved_es, %%es" : : : "memory");
}

}  // namespace hw
