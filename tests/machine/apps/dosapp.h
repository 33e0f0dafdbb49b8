// The DOS calls of the machine tests' own programs, in the style of the run time's (rt/services.h).
#pragma once

#include "rt/far.h"
#include "rt/runtime.h"
#include "rt/services.h"

namespace app {

// Returns the handle, or -(DOS error code).
inline int Open(const char* name, uint8_t mode) {
  uint16_t ax = uint16_t(0x3D00 | mode), dx = uint16_t(uintptr_t(name));
  uint8_t failed;
  asm volatile(RT_CALL_SAVE "int $0x21\n\t" RT_CALL_RESTORE
               : "+a"(ax), "=@ccc"(failed), "+d"(dx) : : "ecx", "memory");
  return failed ? -int(ax) : int(ax);
}

// Returns the bytes read, or -(DOS error code).
inline int Read(uint16_t handle, void* buffer, uint16_t length) {
  uint16_t ax = 0x3F00, dx = uint16_t(uintptr_t(buffer));
  uint8_t failed;
  asm volatile(RT_CALL_SAVE "movw %w4, %%bx\n\tint $0x21\n\t" RT_CALL_RESTORE
               : "+a"(ax), "=@ccc"(failed), "+c"(length), "+d"(dx) : "r"(handle) : "memory");
  return failed ? -int(ax) : int(ax);
}

inline void Close(uint16_t handle) {
  uint16_t ax = 0x3E00;
  asm volatile(RT_CALL_SAVE "movw %w1, %%bx\n\tint $0x21\n\t" RT_CALL_RESTORE
               : "+a"(ax) : "r"(handle) : "ecx", "edx", "memory", "cc");
}

// IOCTL get device information (4400h): bit 7 set for a device.
inline uint16_t DeviceInfo(uint16_t handle) {
  uint16_t ax = 0x4400, dx = 0;
  asm volatile(RT_CALL_SAVE "movw %w2, %%bx\n\tint $0x21\n\t" RT_CALL_RESTORE
               : "+a"(ax), "+d"(dx) : "r"(handle) : "ecx", "memory", "cc");
  return dx;
}

// Shrinks the program's block to PARAGRAPHS (4Ah); returns 0 or the DOS error code.
inline uint16_t Resize(uint16_t paragraphs) {
  uint16_t ax = 0x4A00, segment = ProgramSegment();
  uint8_t failed;
  asm volatile(RT_CALL_SAVE "movw %w2, %%es\n\tmovw %w3, %%bx\n\tint $0x21\n\t" RT_CALL_RESTORE
               : "+a"(ax), "=@ccc"(failed) : "r"(segment), "r"(paragraphs) : "ecx", "edx", "memory");
  return failed ? ax : 0;
}

// The parameter block of EXEC (4B00h).
struct ExecBlock {
  uint16_t environment;  // 0: a copy of the parent's
  FarPtr tail;           // count byte, text, CR
  FarPtr fcb1, fcb2;
  FarPtr stack, entry;   // filled by 4B01h
} __attribute__((packed));
static_assert(sizeof(ExecBlock) == 22);

// Runs PROGRAM (4B00h, or loads it only with 4B01h). Returns 0 or the DOS error code. As the
// run times of DOS compilers do, it keeps its stack pointer where DOS cannot take it.
inline uint16_t Exec(const char* program, ExecBlock* block, uint8_t function) {
  static uint16_t saved_ss, saved_sp;
  uint16_t ax = uint16_t(0x4B00 | function), dx = uint16_t(uintptr_t(program));
  uint16_t bx = uint16_t(uintptr_t(block));
  uint8_t failed;
  asm volatile(RT_CALL_SAVE
               "movw %%ss, %%cs:%[ss]\n\t"
               "movw %%sp, %%cs:%[sp]\n\t"
               "movw %w[bx], %%bx\n\t"
               "pushw %%ds\n\t"
               "popw %%es\n\t"
               "int $0x21\n\t"
               "cli\n\t"
               "movw %%cs:%[ss], %%ss\n\t"
               "movw %%cs:%[sp], %%sp\n\t"
               "sti\n\t"
               RT_CALL_RESTORE
               : "+a"(ax), "=@ccc"(failed), "+d"(dx), [ss] "=m"(saved_ss), [sp] "=m"(saved_sp)
               : [bx] "r"(bx)
               : "ecx", "memory");
  return failed ? ax : 0;
}

// The exit code of the last child (4Dh): AH how it ended (0 normally, 3 resident), AL its code.
inline uint16_t ChildReturnCode() {
  uint16_t ax = 0x4D00;
  asm volatile(RT_CALL_SAVE "int $0x21\n\t" RT_CALL_RESTORE : "+a"(ax) : : "ecx", "edx", "memory", "cc");
  return ax;
}

// The value of variable NAME in the program's environment, copied into VALUE (at most SIZE
// bytes with the zero); false when it has none.
inline bool GetVariable(const char* name, char* value, uint16_t size) {
  FarPtr at = MakeFarPtr(FarRead16(MakeFarPtr(ProgramSegment(), 0x2C)), 0);
  while (FarRead8(at)) {
    const char* n = name;
    while (*n && FarRead8(at) == uint8_t(*n)) {
      at = FarAdvance(at, 1);
      ++n;
    }
    if (!*n && FarRead8(at) == '=') {
      at = FarAdvance(at, 1);
      uint16_t i = 0;
      for (uint8_t c; (c = FarRead8(at)) != 0 && i + 1 < size; at = FarAdvance(at, 1)) value[i++] = char(c);
      value[i] = 0;
      return true;
    }
    while (FarRead8(at)) at = FarAdvance(at, 1);
    at = FarAdvance(at, 1);
  }
  return false;
}

}  // namespace app
