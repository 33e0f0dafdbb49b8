// Guest physical memory and its map: 1 MB and the 64 KB above it, with the accessors every part of the machine uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "vpc/machine/types.h"

namespace vpc {

// Physical memory map.
constexpr uint32_t kConventionalEnd = 0xA0000;
constexpr uint32_t kVideoBegin = 0xA0000;
constexpr uint32_t kVideoEnd = 0xC0000;
constexpr uint32_t kRomBase = 0xF0000;
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint32_t kHighMemory = 0x100000;
constexpr uint32_t kMemorySize = 0x110000;  // 1 MB and the 64 KB above it (FFFF:0010..FFFF:FFFF)

// Low memory used by the machine itself.
constexpr uint32_t kBiosData = 0x400;
constexpr uint16_t kIdleStackSegment = 0x0060;  // 0x600..0xFFF: the idle loop's stack
constexpr uint16_t kIdleStackTop = 0x0A00;
constexpr uint16_t kFirstMcb = 0x0100;

class GuestMemory {
 public:
  // Memory of its own (a part tested without a processor), or the processor's RAM
  // (kMemorySize bytes, which its engine maps and keeps for the next machine); cleared either
  // way, as at power-on.
  GuestMemory();
  explicit GuestMemory(uint8_t* ram);
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  uint8_t* ram() { return ram_; }
  const uint8_t* ram() const { return ram_; }
  static uint32_t Linear(uint16_t segment, uint16_t offset) { return uint32_t{segment} * 16 + offset; }

  // Addresses wrap at the end of the map, as nothing lies beyond it.
  uint8_t peek8(uint32_t a) const { return ram_[a % kMemorySize]; }
  uint16_t peek16(uint32_t a) const { return uint16_t(peek8(a) | peek8(a + 1) << 8); }
  uint32_t peek32(uint32_t a) const { return peek16(a) | uint32_t(peek16(a + 2)) << 16; }
  void poke8(uint32_t a, uint8_t v) { ram_[a % kMemorySize] = v; }
  void poke16(uint32_t a, uint16_t v) {
    poke8(a, uint8_t(v));
    poke8(a + 1, uint8_t(v >> 8));
  }
  void poke32(uint32_t a, uint32_t v) {
    poke16(a, uint16_t(v));
    poke16(a + 2, uint16_t(v >> 16));
  }
  FarAddress vector(uint8_t n) const { return {peek16(n * 4 + 2), peek16(n * 4)}; }
  uint32_t vector_linear(uint8_t n) const {  // as the block hook asks it: one load
    uint32_t v;
    std::memcpy(&v, ram_ + n * 4, 4);
    return (v >> 16) * 16 + (v & 0xFFFF);
  }
  void set_vector(uint8_t n, FarAddress a) {
    poke16(n * 4, a.offset);
    poke16(n * 4 + 2, a.segment);
  }

  // Writes that may hold code (a program loaded, a relocation) go through here, so that the
  // processor does not run stale translations of what was there.
  void load(uint32_t a, const void* data, size_t size);
  void code_written(uint32_t a, size_t size) {
    if (on_code_written && size) on_code_written(a, size);
  }
  std::function<void(uint32_t address, size_t size)> on_code_written;

 private:
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* ram_;
};

}  // namespace vpc
