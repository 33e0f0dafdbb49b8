// The real-mode far pointer: layout only, so that host-side tests can share it.
#pragma once

#include <stdint.h>

// Laid out like a far pointer in memory and in a 32-bit register: offset word, then segment word.
struct FarPtr {
  uint16_t offset;
  uint16_t segment;
};
static_assert(sizeof(FarPtr) == 4);
static_assert(__builtin_offsetof(FarPtr, offset) == 0 && __builtin_offsetof(FarPtr, segment) == 2);
