// Port I/O and the processor flags.
#pragma once

#include <stdint.h>

constexpr uint16_t FLAGS_CARRY = 0x0001;
constexpr uint16_t FLAGS_ZERO = 0x0040;
constexpr uint16_t FLAGS_INTERRUPT = 0x0200;
constexpr uint16_t FLAGS_DIRECTION = 0x0400;

inline uint8_t inb(uint16_t port) {
  uint8_t value;
  asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

inline void outb(uint16_t port, uint8_t value) {
  asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

// I/O recovery time between accesses to the same 8259: two short jumps.
inline void IoDelay() {
  asm volatile("jmp 1f\n1:\tjmp 2f\n2:");
}

inline uint16_t SaveFlags() {
  uint16_t flags;
  asm volatile("pushfw\n\tpopw %0" : "=rm"(flags) : : "memory");
  return flags;
}

// Puts back the whole FLAGS word, so interrupts come back on only if they were on.
inline void RestoreFlags(uint16_t flags) {
  asm volatile("pushw %0\n\tpopfw" : : "g"(flags) : "memory", "cc");
}

inline void DisableInterrupts() {
  asm volatile("cli" : : : "memory");
}

inline void EnableInterrupts() {
  asm volatile("sti" : : : "memory");
}
