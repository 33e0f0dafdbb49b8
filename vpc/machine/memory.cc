// Guest physical memory.
#include "vpc/machine/memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vpc {

GuestMemory::GuestMemory() : ram_(static_cast<uint8_t*>(std::aligned_alloc(4096, kMemorySize))) {
  if (!ram_) throw std::bad_alloc();
  std::memset(ram_, 0, kMemorySize);
}

GuestMemory::~GuestMemory() { std::free(ram_); }

void GuestMemory::load(uint32_t a, const void* data, size_t size) {
  if (size == 0 || a >= kMemorySize) return;
  if (a + size > kMemorySize) size = kMemorySize - a;
  std::memcpy(ram_ + a, data, size);
  code_written(a, size);
}

}  // namespace vpc
