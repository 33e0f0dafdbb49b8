// Blocks that run again and again, done in one step: the iterations of REP string instructions and of LOOPs onto themselves.
#include <algorithm>
#include <cstring>

#include "vpc/machine/machine_impl.h"

namespace vpc {

// The block of a REP string instruction is entered once per iteration, and so is a LOOP onto
// itself (a delay). Where the entries still to come could change nothing but registers and
// memory, the host does the work of all but the last of them at once and counts them as their
// blocks would have been counted; the emulator runs the last one, which ends the run of them.

// How many more entries of the block at ADDRESS the blocks' own checks would let through: the
// slice's budget, an at_instruction() boundary, and nothing that a later entry would notice
// and this one did not (an interrupt or a packet-interface call returning or beginning here).
uint64_t MachineImpl::host_step_room(uint32_t address) {
  uint64_t room = slice_budget_ > slice_instructions_ ? slice_budget_ - slice_instructions_ : 0;
  if (boundary_hook_) {
    if (boundary_until_ != kNoUntil) return 0;
    uint64_t done = executed_so_far();
    room = std::min<uint64_t>(room, boundary_at_ > done ? boundary_at_ - done : 0);
  }
  if (measure_.interrupt_returns_at(address) || guard_.pds_returns_at(address) || guard_.pds_begins_at(address)) return 0;
  return room;
}

// STEPS more entries of block B, which execute EACH instructions apiece (REP iterations when 0).
void MachineImpl::count_host_steps(const BlockInfo& b, uint64_t steps, uint64_t each) {
  host_steps_ += steps;
  if (each) {
    measure_.counts.instructions += steps * each;
    if (guard_.current_image() >= 0) measure_.counts.watched_instructions += steps * each;
    measure_.count_in_ranges(b.range_bits, current_block_, steps * each, steps);
  } else {
    measure_.counts.rep_iterations += steps;
  }
  slice_instructions_ += steps * b.count;
  clock_.add(steps * b.count * config_.instruction_time);
  if (config_.track_interrupt_flag && !if_known_set_) measure_.ran_with_interrupts_disabled(steps * b.count);
}

// LOOP onto itself: each entry decrements the counter and goes round again while it is not 0.
void MachineImpl::loop_step(const BlockInfo& b, uint32_t address) {
  const uint32_t mask = b.self_loop == 2 ? 0xFFFFFFFFu : 0xFFFFu;
  const uint32_t ecx = reg(UC_X86_REG_ECX);
  const uint32_t count = ecx & mask;
  // The entries from this one on: COUNT, or all the counter's values from 0.
  const uint64_t entries = count ? count : uint64_t{mask} + 1;
  uint64_t steps = std::min<uint64_t>(entries - 1, host_step_room(address));
  if (steps == 0) return;
  if (measure_.range_count() && (b.size == 0 || b.ranges_known != uint32_t(measure_.range_count())))
    return;  // not in its record
  set_reg(UC_X86_REG_ECX, (ecx & ~mask) | ((count - uint32_t(steps)) & mask));
  count_host_steps(b, steps, 1);
}

// A REP string instruction whose iterations to come would all pass the guards and write no
// code of the block itself: the host moves, fills or compares their elements.
void MachineImpl::rep_step(const BlockInfo& b, uint32_t address) {
  const StringOp& op = b.string;
  const uint32_t mask = op.address32 ? 0xFFFFFFFFu : 0xFFFFu;
  const uint32_t ecx = reg(UC_X86_REG_ECX);
  const uint32_t count = ecx & mask;
  if (count < 2) return;
  uint64_t steps = std::min<uint64_t>(count - 1, host_step_room(address));
  if (steps == 0) return;

  static const int kIds[10] = {UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EAX, UC_X86_REG_EFLAGS, UC_X86_REG_ES,
                               UC_X86_REG_CS,  UC_X86_REG_SS,  UC_X86_REG_DS,  UC_X86_REG_FS,     UC_X86_REG_GS};
  uint64_t values[10] = {};
  void* pointers[10];
  for (int i = 0; i < 10; i++) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kIds), pointers, 10);
  const uint32_t esi = uint32_t(values[0]), edi = uint32_t(values[1]), eax = uint32_t(values[2]);
  const bool down = values[3] & cpu_flags::kDirection;
  uint16_t segments[6];  // ES, CS, SS, DS, FS, GS
  for (int i = 0; i < 6; i++) segments[i] = uint16_t(values[4 + i]);

  const uint32_t size = op.size;
  const bool source = op.kind == StringOp::Movs || op.kind == StringOp::Lods || op.kind == StringOp::Cmps;
  const bool destination = op.kind != StringOp::Lods;
  const bool writes = op.kind == StringOp::Movs || op.kind == StringOp::Stos;
  const uint32_t si = esi & mask, di = edi & mask;
  // Every element within its segment: the iterations up to a wrap run here, the one that
  // wraps in the emulator.
  auto fitting = [&](uint32_t offset) -> uint64_t {
    if (uint64_t{offset} + size - 1 > 0xFFFF) return 0;
    return down ? offset / size + 1 : (0x10000 - offset) / size;
  };
  if (source) steps = std::min(steps, fitting(si));
  if (destination) steps = std::min(steps, fitting(di));
  if (steps == 0) return;
  const uint32_t bytes = uint32_t(steps) * size;
  const uint32_t source_base = uint32_t{segments[op.source]} * 16, es_base = uint32_t{segments[0]} * 16;
  auto first = [&](uint32_t base, uint32_t offset) { return base + (down ? offset + size - bytes : offset); };
  const uint32_t src = first(source_base, si), dst = first(es_base, di);  // lowest byte of each
  auto element = [&](uint32_t base, uint32_t offset, uint64_t n) {
    return base + (down ? offset - uint32_t(n) * size : offset + uint32_t(n) * size);
  };
  // What the skipped memory hooks would have seen.
  auto quiet = [&](uint32_t begin, bool write) {
    uint32_t end = begin + bytes;
    if (end > kHighMemory) return false;
    if (write) {
      // Stores into the block itself must stop it (the emulator's way); into other code they
      // leave it to be checked before it runs.
      if (begin < 0x400 || (end > kRomBase && begin < kHighMemory) ||
          (begin < current_block_ + current_block_size_ && end > current_block_))
        return false;
      if (measure_.in_watched_stack(begin, end)) return false;
    }
    return guard_.current_image() < 0 || guard_.passes(begin, end, segments_used(address), segments, write);
  };
  if ((source && !quiet(src, false)) || (destination && !quiet(dst, writes))) return;

  auto load = [&](uint32_t linear) {
    uint32_t v = 0;
    std::memcpy(&v, ram_ + linear, size);
    return v;
  };
  switch (op.kind) {
    case StringOp::Movs:
      if (src + bytes <= dst || dst + bytes <= src) {
        std::memmove(ram_ + dst, ram_ + src, bytes);
      } else {
        for (uint64_t n = 0; n < steps; n++) {
          uint32_t v = load(element(source_base, si, n));
          std::memcpy(ram_ + element(es_base, di, n), &v, size);
        }
      }
      break;
    case StringOp::Stos:
      for (uint64_t n = 0; n < steps; n++) std::memcpy(ram_ + element(es_base, di, n), &eax, size);
      break;
    case StringOp::Cmps:
    case StringOp::Scas: {
      // REPE stops after a pair that differs, REPNE after one that is equal: that iteration
      // is the emulator's.
      const uint32_t accumulator = size == 4 ? eax : eax & ((1u << (8 * size)) - 1);
      uint64_t n = 0;
      for (; n < steps; n++) {
        uint32_t a = op.kind == StringOp::Cmps ? load(element(source_base, si, n)) : accumulator;
        if ((a == load(element(es_base, di, n))) == op.repne) break;
      }
      steps = n;
      break;
    }
    case StringOp::Lods:
    case StringOp::None:
      break;
  }
  if (steps == 0) return;
  if (writes && code_pages_->any_code(dst, dst + bytes - 1)) code_pages_->suspect(dst, dst + bytes);
  const uint32_t moved = uint32_t(steps) * size;
  auto advance = [&](uint32_t full, uint32_t offset) {
    return (full & ~mask) | ((down ? offset - moved : offset + moved) & mask);
  };
  int ids[3] = {UC_X86_REG_ECX, UC_X86_REG_ESI, UC_X86_REG_EDI};
  uint64_t after[3] = {(ecx & ~mask) | ((count - uint32_t(steps)) & mask), source ? advance(esi, si) : esi,
                       destination ? advance(edi, di) : edi};
  void* written[3] = {&after[0], &after[1], &after[2]};
  uc_reg_write_batch(uc_, ids, written, 3);

  count_host_steps(b, steps, 0);
}

}  // namespace vpc
