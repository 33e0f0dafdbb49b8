// Guest physical memory.
#include "vpc/machine/memory.h"

#include <cstring>

namespace vpc {

// Sets up zeroed guest RAM, owned or borrowed, and copies host data into it, cut off at the end of
// the map and reported as possible code.
GuestMemory::GuestMemory() : own_(new uint8_t[kMemorySize]), ram_(own_.get()) { std::memset(ram_, 0, kMemorySize); }
GuestMemory::GuestMemory(uint8_t* ram) : ram_(ram) { std::memset(ram_, 0, kMemorySize); }

void GuestMemory::load(uint32_t a, const void* data, size_t size) {
  if (size == 0 || a >= kMemorySize) return;
  if (a + size > kMemorySize) size = kMemorySize - a;
  std::memcpy(ram_ + a, data, size);
  code_written(a, size);
}

}  // namespace vpc
