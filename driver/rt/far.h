// Far memory: typed accessors through FS, and byte-string helpers over far addresses.
//
// Compiled code addresses only its own segment (DS = ES = SS). Everything else (callers'
// buffers, the vector table, the environment) is reached through these. FS is scratch: every
// accessor loads it, and the entries save and restore it for the interrupted context.
#pragma once

#include "rt/far_ptr.h"

inline FarPtr MakeFarPtr(uint16_t segment, uint16_t offset) {
  return FarPtr{offset, segment};
}

inline bool IsNull(FarPtr p) {
  return p.offset == 0 && p.segment == 0;
}

// Offset arithmetic stays inside the segment, as in any real-mode program.
inline FarPtr FarAdvance(FarPtr p, uint16_t bytes) {
  return FarPtr{uint16_t(p.offset + bytes), p.segment};
}

// The program's own segment (tiny model: code, data and stack alike).
inline uint16_t DataSegment() {
  uint16_t segment;
  asm("movw %%ds, %0" : "=r"(segment));
  return segment;
}

// A far pointer to an object of the program itself, built in the register that carries it
// (segment in the upper half), where the compiler would combine two zero-extended halves.
[[gnu::always_inline]] inline FarPtr NearToFar(const volatile void* object) {
  uint32_t value;
  asm("movw %%ds, %w0\n\t"
      "shll $16, %0\n\t"
      "movw %w1, %w0"
      : "=&r"(value) : "ri"(object));
  return FarPtr{uint16_t(value), uint16_t(value >> 16)};
}

// One primitive per access size. The offset is zero-extended into a 32-bit address register;
// "memory" keeps the compiler from caching across an access that may alias its own data.
inline uint8_t FarRead8(FarPtr p) {
  uint8_t value;
  asm volatile("movw %w2, %%fs\n\tmovb %%fs:(%k1), %0"
               : "=q"(value) : "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
  return value;
}

inline uint16_t FarRead16(FarPtr p) {
  uint16_t value;
  asm volatile("movw %w2, %%fs\n\tmovw %%fs:(%k1), %0"
               : "=r"(value) : "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
  return value;
}

inline uint32_t FarRead32(FarPtr p) {
  uint32_t value;
  asm volatile("movw %w2, %%fs\n\tmovl %%fs:(%k1), %0"
               : "=r"(value) : "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
  return value;
}

inline void FarWrite8(FarPtr p, uint8_t value) {
  asm volatile("movw %w2, %%fs\n\tmovb %0, %%fs:(%k1)"
               : : "q"(value), "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
}

inline void FarWrite16(FarPtr p, uint16_t value) {
  asm volatile("movw %w2, %%fs\n\tmovw %0, %%fs:(%k1)"
               : : "r"(value), "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
}

inline void FarWrite32(FarPtr p, uint32_t value) {
  asm volatile("movw %w2, %%fs\n\tmovl %0, %%fs:(%k1)"
               : : "r"(value), "r"(uint32_t(p.offset)), "rm"(p.segment) : "memory");
}

inline FarPtr FarReadFarPtr(FarPtr p) {
  uint32_t value = FarRead32(p);
  return FarPtr{uint16_t(value), uint16_t(value >> 16)};
}

inline void FarWriteFarPtr(FarPtr p, FarPtr value) {
  FarWrite32(p, uint32_t(value.segment) << 16 | value.offset);
}

// Byte strings at far addresses with a 16-bit count, worked upwards with DF clear. Offsets
// wrap inside their segments; a range that wraps is handled a byte at a time, since a word or
// dword access across offset 0xFFFF faults on a real processor.
//   FarCopy: count div 4 dwords, then a word if bit 1 of count is set, then a byte if bit 0 is.
//   FarFill: the value into count bytes.
//   FarCompare: 0 when equal (always for count 0); at the first differing pair, 0xFFFF if bit 7
//   of (second byte - first byte) is set, else 1.
extern "C" void FarCopy(FarPtr destination, FarPtr source, uint16_t count);
// FarCopy into the program's own memory, inline, for the paths that run for every frame: its
// core (FarCopyFromFar, rt/far_copy.S) is called with the strings already in place.
[[gnu::always_inline]] inline void FarCopyIn(void* destination, FarPtr source, uint16_t count) {
  asm volatile("pushw %%ds\n\t"
               "movw %w[segment], %%ds\n\t"
               "callw FarCopyFromFar\n\t"
               "popw %%ds"
               : "+D"(destination), "+S"(source.offset), "+c"(count)
               : [segment] "r"(source.segment)
               : "eax", "memory", "cc");
}
void FarFill(FarPtr destination, uint8_t value, uint16_t count);
uint16_t FarCompare(FarPtr first, FarPtr second, uint16_t count);

// The program's code segment (in the tiny model the same as DataSegment()).
inline uint16_t CodeSegment() {
  uint16_t segment;
  asm("movw %%cs, %0" : "=r"(segment));
  return segment;
}
