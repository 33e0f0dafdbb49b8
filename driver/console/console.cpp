// Text output and key input through the BIOS, and diagnostic printers.
#include "console/console.h"

#include <stddef.h>

#include "rt/services.h"

// Every routine here stays in the image although no path may call it, so that a debugging
// build can call it from anywhere without relinking the layout: `retain` keeps it through the
// link-time optimisation and the section collection, and the build checks that all are there.
#define CONSOLE_AID [[gnu::used, gnu::retain]]

namespace console {
namespace {

// In the code segment, like every constant of the tiny model.
const char WAIT_PROMPT[] = "\r\nWaiting...";
const char DUMP_HEADER[] = "\r\n-AX- -BX- -CX- -DX- -DS- -ES-:-DI- -SS-:-SP-\r\n";

// The block that SaveEverything builds on the stack, lowest address first.
struct [[gnu::packed]] SavedRegisters {
  uint16_t ss;
  uint16_t gs;
  uint16_t fs;
  uint16_t es;
  uint16_t ds;
  uint16_t flags;
  uint32_t edi;   // pushal, EDI lowest
  uint32_t esi;
  uint32_t ebp;
  uint32_t esp;   // as at the entry of the routine: the caller's SP less the return address
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;
  uint32_t eax;
};
static_assert(sizeof(SavedRegisters) == 44);

// The keyboard service `function` (0: wait, 1: look), its key as a character code alone, or a
// scan code alone for keys without one; 0 when a look finds no key. One copy for both.
[[gnu::noinline]] uint16_t KeyboardKey(uint8_t function) {
  bool none;
  uint16_t bios_key = bios::Keyboard(function, none);
  if (function != 0 && none)
    return 0;
  return (bios_key & 0x00FF) ? (bios_key & 0x00FF) : (bios_key & 0xFF00);
}

}  // namespace

CONSOLE_AID void BiosPutChar(char c) {
  bios::Teletype(c);
}

CONSOLE_AID void BiosPutSpace() {
  BiosPutChar(' ');
}

CONSOLE_AID void BiosPutCrLf() {
  BiosPutChar('\r');
  BiosPutChar('\n');
}

CONSOLE_AID void BiosPutString(FarPtr text) {
  for (char c; (c = char(FarRead8(text))) != 0; text = FarAdvance(text, 1))
    BiosPutChar(c);
}

CONSOLE_AID void BiosPutHexDigit(uint8_t value) {
  char digit = char('0' + (value & 0x0F));
  if (digit > '9')
    digit += 'A' - '9' - 1;
  BiosPutChar(digit);
}

CONSOLE_AID void BiosPutHexByte(uint8_t value) {
  BiosPutHexDigit(value >> 4);
  BiosPutHexDigit(value);
}

CONSOLE_AID void BiosPutHexWord(uint16_t value) {
  BiosPutHexByte(uint8_t(value >> 8));
  BiosPutHexByte(uint8_t(value));
}

CONSOLE_AID void BiosPutHexDword(uint32_t value) {
  BiosPutHexWord(uint16_t(value >> 16));
  BiosPutHexWord(uint16_t(value));
}

CONSOLE_AID void BiosPutSegOff(uint32_t value) {
  BiosPutHexWord(uint16_t(value >> 16));
  BiosPutChar(':');
  BiosPutHexWord(uint16_t(value));
}

CONSOLE_AID uint16_t BiosReadKey() {
  return KeyboardKey(0);
}

CONSOLE_AID uint16_t BiosPeekKey() {
  return KeyboardKey(1);
}

// The bodies of the two routines that keep every register, called by their stubs below with
// the caller's registers saved on the stack.
extern "C" CONSOLE_AID void WaitForKeyBody() {
  BiosPutString(NearToFar(WAIT_PROMPT));
  while (BiosPeekKey() != 0)
    BiosReadKey();  // keys typed ahead do not count
  BiosReadKey();
}

extern "C" CONSOLE_AID void DumpRegistersBody(const SavedRegisters* saved) {
  BiosPutString(NearToFar(DUMP_HEADER));
  // The low word of each (the block is little-endian).
  static constexpr uint8_t COLUMNS[] = {offsetof(SavedRegisters, eax), offsetof(SavedRegisters, ebx),
                                        offsetof(SavedRegisters, ecx), offsetof(SavedRegisters, edx),
                                        offsetof(SavedRegisters, ds)};
  for (uint8_t column : COLUMNS) {
    BiosPutHexWord(*reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(saved) + column));
    BiosPutSpace();
  }
  BiosPutSegOff(uint32_t(saved->es) << 16 | uint16_t(saved->edi));
  BiosPutSpace();
  BiosPutSegOff(uint32_t(saved->ss) << 16 | uint16_t(saved->esp));
}

// Both keep every register and the flags of their caller, so that they can be dropped into
// any code being debugged. The caller runs on the driver's segment (DS = SS), as the bodies
// need.
#define SAVE_EVERYTHING_AND_CALL(body)                                             \
  asm("pushal\n\t"                                                                 \
      "pushfw\n\t"                                                                 \
      "pushw %ds\n\tpushw %es\n\tpushw %fs\n\tpushw %gs\n\tpushw %ss\n\t"          \
      "movw %ss, %ax\n\tmovw %ax, %ds\n\tmovw %ax, %es\n\t"                        \
      "cld\n\t"                                                                    \
      "movzwl %sp, %eax\n\t" /* the SavedRegisters block, for the body */          \
      "calll " #body "\n\t"                                                        \
      "addw $2, %sp\n\t"                                                           \
      "popw %gs\n\tpopw %fs\n\tpopw %es\n\tpopw %ds\n\t"                           \
      "popfw\n\t"                                                                  \
      "popal\n\t"                                                                  \
      "retl")

CONSOLE_AID [[gnu::naked]] void WaitForKey() {
  SAVE_EVERYTHING_AND_CALL(WaitForKeyBody);
}

extern "C" CONSOLE_AID [[gnu::naked]] void DumpRegisters() {
  SAVE_EVERYTHING_AND_CALL(DumpRegistersBody);
}

}  // namespace console
