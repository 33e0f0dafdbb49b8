// Calls into DOS (INT 21h) and the BIOS (INT 10h, 15h, 16h, 1Ah).
//
// Outside code may change any register. Every call keeps what compiled code relies on and
// cannot be told about through clobbers (EBP, the segment registers, and EBX, ESI, EDI in
// full) and clears DF afterwards: through RT_INT, the near call of rt/outside_call.S, which
// does it in one place, or, for the few calls whose results come back in other registers,
// wrapped in RT_CALL_SAVE / RT_CALL_RESTORE. Results leave the asm in EAX, ECX or EDX only,
// since the others are restored.
#pragma once

#include "rt/far.h"

// The software interrupt `vector` (one of rt/outside_call.S's) with the asm's registers.
#define RT_INT(vector) "calll rt_int_" #vector "\n\t"

#define RT_CALL_SAVE                                                               \
  "pushl %%ebp\n\tpushl %%ebx\n\tpushl %%esi\n\tpushl %%edi\n\t"                   \
  "pushw %%ds\n\tpushw %%es\n\tpushw %%fs\n\tpushw %%gs\n\t"
#define RT_CALL_RESTORE                                                            \
  "popw %%gs\n\tpopw %%fs\n\tpopw %%es\n\tpopw %%ds\n\t"                           \
  "popl %%edi\n\tpopl %%esi\n\tpopl %%ebx\n\tpopl %%ebp\n\tcld\n\t"

namespace dos {

inline FarPtr GetVector(uint8_t vector) {
  uint16_t ax = 0x3500 | vector, offset, segment;
  asm volatile(RT_CALL_SAVE
               "int $0x21\n\t"
               "movw %%bx, %w1\n\t"
               "movw %%es, %w2\n\t"
               RT_CALL_RESTORE
               : "+a"(ax), "=c"(offset), "=d"(segment) : : "memory", "cc");
  return FarPtr{offset, segment};
}

inline void SetVector(uint8_t vector, FarPtr handler) {
  uint16_t ax = 0x2500 | vector, segment = handler.segment, offset = handler.offset;
  asm volatile("pushw %%ds\n\t"
               "movw %w1, %%ds\n\t"
               RT_INT(0x21)
               "popw %%ds"
               : "+a"(ax), "+c"(segment), "+d"(offset) : : "memory", "cc");
}

// Returns 0, or the DOS error code.
inline uint8_t FreeMemory(uint16_t segment) {
  uint16_t ax = 0x4900;
  uint8_t failed;
  asm volatile("pushw %%es\n\t"
               "movw %w2, %%es\n\t"
               RT_INT(0x21)
               "popw %%es"
               : "+a"(ax), "=@ccc"(failed), "+c"(segment)
               : : "edx", "memory");
  return failed ? uint8_t(ax) : 0;
}

// Returns the number of bytes written (0 on an error).
inline uint16_t Write(uint16_t handle, const void* data, uint16_t length) {
  uint16_t ax = 0x4000;
  uint8_t failed;
  uint16_t dx = uint16_t(uintptr_t(data));
  asm volatile(RT_INT(0x21)
               : "+a"(ax), "=@ccc"(failed), "+c"(length), "+d"(dx)
               : "b"(handle)
               : "memory");
  return failed ? 0 : ax;
}

inline void DirectConsoleOutput(char c) {
  uint16_t ax = 0x0600, dx = uint8_t(c);
  asm volatile(RT_INT(0x21)
               : "+a"(ax), "+d"(dx) : : "ecx", "memory", "cc");
}

[[noreturn]] inline void Exit(uint8_t code) {
  asm volatile("int $0x21" : : "a"(0x4C00 | code) : "memory");
  __builtin_unreachable();
}

// Ends the program and keeps `paragraphs` paragraphs from the PSP on.
//
// For the resident driver: start-up's block of the private stack goes back to the entries
// (stack_free_top, api/entry.S), and the call is made from the top of the segment, where DOS's
// stack was at the start, above everything that stays: DOS may use the caller's stack while
// it lets interrupts in, and an entry then starts at the private stack's top.
[[noreturn]] inline void KeepResident(uint8_t code, uint16_t paragraphs) {
  asm volatile("cli\n\t"
               "movw $__stack_top, stack_free_top\n\t"
               "xorl %%esp, %%esp\n\t"
               "int $0x21"
               : : "a"(0x3100 | code), "d"(paragraphs) : "memory");
  __builtin_unreachable();
}

}  // namespace dos

namespace bios {

// INT 15h AH=86h: waits CX:DX microseconds. The carry flag (service busy or missing) is not
// examined: the wait is then shorter.
inline void Wait(uint32_t microseconds) {
  uint16_t ax = 0x8600, cx = uint16_t(microseconds >> 16), dx = uint16_t(microseconds);
  asm volatile(RT_INT(0x15)
               : "+a"(ax), "+c"(cx), "+d"(dx) : : "memory", "cc");
}

// INT 10h AH=0Eh teletype output on page 0, colour 7 for graphics modes.
inline void Teletype(char c) {
  uint16_t ax = 0x0E00 | uint8_t(c);
  asm volatile(RT_INT(0x10)
               : "+a"(ax) : "b"(0x0007) : "ecx", "edx", "memory", "cc");
}

// INT 16h with AH = `function` (0: waits for a key; 1: looks at the waiting one, which stays
// queued): AH = scan code, AL = character code; `zero` is the zero flag (function 1: no key).
inline uint16_t Keyboard(uint8_t function, bool& zero) {
  uint16_t ax = uint16_t(function << 8);
  asm volatile(RT_INT(0x16)
               : "+a"(ax), "=@ccz"(zero) : : "ecx", "edx", "memory");
  return ax;
}

// INT 16h AH=0: waits for a key; AH = scan code, AL = character code.
inline uint16_t ReadKey() {
  bool zero;
  return Keyboard(0, zero);
}

// INT 16h AH=1: true with the waiting key in `key` when one waits; the key stays queued.
inline bool PeekKey(uint16_t& key) {
  bool none;
  key = Keyboard(1, none);
  return !none;
}

// INT 1Ah AH=0: ticks since midnight (CX:DX).
inline uint32_t TickCount() {
  uint16_t ax = 0x0000, high, low;
  asm volatile(RT_INT(0x1a)
               : "+a"(ax), "=c"(high), "=d"(low) : : "memory", "cc");
  return uint32_t(high) << 16 | low;
}

}  // namespace bios
