// Access to the caller's ApiFrame during a packet-interface call.
//
// The frame stays on the caller's stack; the entry stub loads GS with that stack's segment for
// the whole call (and every trampoline keeps GS), so that each access is one instruction.
// Fields are the FRAME_* constants of api/driver_state.h.
#pragma once

#include "api/driver_state.h"
#include "rt/far.h"

namespace api {

[[gnu::always_inline]] inline uint8_t FrameRead8(CallFrame frame, uint16_t field) {
  uint8_t value;
  asm volatile("movb %%gs:%c2(%k1), %0"
               : "=q"(value) : "r"(frame.offset), "i"(field) : "memory");
  return value;
}

[[gnu::always_inline]] inline uint16_t FrameRead16(CallFrame frame, uint16_t field) {
  uint16_t value;
  asm volatile("movw %%gs:%c2(%k1), %0"
               : "=r"(value) : "r"(frame.offset), "i"(field) : "memory");
  return value;
}

[[gnu::always_inline]] inline uint32_t FrameRead32(CallFrame frame, uint16_t field) {
  uint32_t value;
  asm volatile("movl %%gs:%c2(%k1), %0"
               : "=r"(value) : "r"(frame.offset), "i"(field) : "memory");
  return value;
}

[[gnu::always_inline]] inline void FrameWrite8(CallFrame frame, uint16_t field, uint8_t value) {
  asm volatile("movb %0, %%gs:%c2(%k1)"
               : : "qi"(value), "r"(frame.offset), "i"(field) : "memory");
}

[[gnu::always_inline]] inline void FrameWrite16(CallFrame frame, uint16_t field, uint16_t value) {
  asm volatile("movw %0, %%gs:%c2(%k1)"
               : : "ri"(value), "r"(frame.offset), "i"(field) : "memory");
}

[[gnu::always_inline]] inline void FrameWrite32(CallFrame frame, uint16_t field, uint32_t value) {
  asm volatile("movl %0, %%gs:%c2(%k1)"
               : : "ri"(value), "r"(frame.offset), "i"(field) : "memory");
}

// A far pointer held in a segment register and an offset register of the frame (DS:SI, ES:DI),
// assembled in one register (offset low, segment high, as FarPtr lies in it).
[[gnu::always_inline]] inline FarPtr FrameReadFar(CallFrame frame, uint16_t segment_field,
                                                  uint16_t offset_field) {
  uint32_t value;
  asm volatile("movw %%gs:%c2(%k1), %w0\n\t"
               "shll $16, %0\n\t"
               "movw %%gs:%c3(%k1), %w0"
               : "=&r"(value) : "r"(frame.offset), "i"(segment_field), "i"(offset_field) : "memory");
  return FarPtr{uint16_t(value), uint16_t(value >> 16)};
}

[[gnu::always_inline]] inline void FrameWriteFar(CallFrame frame, uint16_t segment_field,
                                                 uint16_t offset_field, FarPtr value) {
  FrameWrite16(frame, offset_field, value.offset);
  FrameWrite16(frame, segment_field, value.segment);
}

// The far address of an object of the driver, written as its two halves (no far pointer
// assembled in one register first).
[[gnu::always_inline]] inline void FrameWriteNear(CallFrame frame, uint16_t segment_field,
                                                  uint16_t offset_field, const void* object) {
  FrameWrite16(frame, offset_field, uint16_t(uintptr_t(object)));
  FrameWrite16(frame, segment_field, DataSegment());
}

}  // namespace api
