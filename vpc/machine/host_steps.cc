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

// STEPS more entries of the block at ADDRESS, of COUNT instructions (or one REP iteration),
// in the counted ranges of RANGE_BITS and in the image running.
void MachineImpl::count_host_steps(uint32_t address, uint32_t range_bits, uint16_t count, uint64_t steps,
                                   bool iterations) {
  host_steps_ += steps;
  if (!iterations) {
    measure_.counts.instructions += steps * count;
    if (guard_.current_image() >= 0) measure_.counts.watched_instructions += steps * count;
    measure_.count_in_ranges(range_bits, address, steps * count, steps);
  } else {
    measure_.counts.rep_iterations += steps;
  }
  slice_instructions_ += steps * count;
  clock_.add(steps * count * config_.instruction_time);
  if (config_.track_interrupt_flag && !if_known_set_) measure_.ran_with_interrupts_disabled(steps * count);
}

// LOOP onto itself: each entry decrements the counter and goes round again while it is not 0.
void MachineImpl::loop_step(const BlockInfo& b, uint32_t address) {
  const uint32_t mask = b.loop == 2 ? 0xFFFFFFFFu : 0xFFFFu;
  const uint32_t ecx = reg(UC_X86_REG_ECX);
  const uint32_t count = ecx & mask;
  // The entries from this one on: COUNT, or all the counter's values from 0.
  const uint64_t entries = count ? count : uint64_t{mask} + 1;
  uint64_t steps = std::min<uint64_t>(entries - 1, host_step_room(address));
  if (steps == 0) return;
  if (measure_.range_count() && (b.size == 0 || b.ranges_known != uint32_t(measure_.range_count())))
    return;  // not in its record
  set_reg(UC_X86_REG_ECX, (ecx & ~mask) | ((count - uint32_t(steps)) & mask));
  count_host_steps(address, b.range_bits, b.count, steps, false);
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

  count_host_steps(address, b.range_bits, b.count, steps, true);
}

// ---- a loop that counts a word in memory
//
// An empty delay loop whose counter is a volatile variable compiles to a block or two of moves,
// an increment, a compare and a branch. Each round loads the counter, counts, stores it and
// compares: what it changes is the counter, one register and the flags, and the flags it
// leaves are written again in the next round before anything reads them or the loop ends.
// counting_step() runs the rounds to come on the host, up to the one that leaves the loop,
// within the same limits as the other steps, and only where the counter's accesses would pass
// the guard and touch no code.

namespace {

// The 32-bit register (UC id) of the general register REG and its size, or 0.
int RegisterOf(x86_reg reg, uint8_t* size) {
  switch (reg) {
    case X86_REG_AX: *size = 2; return UC_X86_REG_EAX;
    case X86_REG_BX: *size = 2; return UC_X86_REG_EBX;
    case X86_REG_CX: *size = 2; return UC_X86_REG_ECX;
    case X86_REG_DX: *size = 2; return UC_X86_REG_EDX;
    case X86_REG_SI: *size = 2; return UC_X86_REG_ESI;
    case X86_REG_DI: *size = 2; return UC_X86_REG_EDI;
    case X86_REG_BP: *size = 2; return UC_X86_REG_EBP;
    case X86_REG_SP: *size = 2; return UC_X86_REG_ESP;
    case X86_REG_EAX: *size = 4; return UC_X86_REG_EAX;
    case X86_REG_EBX: *size = 4; return UC_X86_REG_EBX;
    case X86_REG_ECX: *size = 4; return UC_X86_REG_ECX;
    case X86_REG_EDX: *size = 4; return UC_X86_REG_EDX;
    case X86_REG_ESI: *size = 4; return UC_X86_REG_ESI;
    case X86_REG_EDI: *size = 4; return UC_X86_REG_EDI;
    case X86_REG_EBP: *size = 4; return UC_X86_REG_EBP;
    case X86_REG_ESP: *size = 4; return UC_X86_REG_ESP;
    default: return 0;
  }
}

// Flags as the rounds write them: ZF and the rest but CF (INC, DEC), and CF.
constexpr uint8_t kFlagsButCarry = 1, kCarryFlag = 2;

// The relative target of a JMP, JE or JNE of SIZE bytes at CODE.
int32_t JumpDisplacement(const uint8_t* code, size_t size) {
  if (size == 2) return int8_t(code[1]);
  if (size == 3) return int16_t(code[1] | code[2] << 8);
  return int16_t(code[2] | code[3] << 8);
}

}  // namespace

bool MachineImpl::EndsInJump(const uint8_t* code, size_t size) {
  if (size == 2) return code[0] == 0xEB || code[0] == 0x74 || code[0] == 0x75;
  if (size == 3) return code[0] == 0xE9;
  if (size == 4) return code[0] == 0x0F && (code[1] == 0x84 || code[1] == 0x85);
  return false;
}

// The loop whose head is the block B at HEAD in the code segment at CS_BASE, decoded once and
// kept while its bytes stay; null when the blocks from HEAD are no such loop.
const MachineImpl::CountingLoop* MachineImpl::counting_loop(uint32_t head, uint32_t cs_base, const BlockInfo& b) {
  auto known = counting_loops_.find(head);
  if (known != counting_loops_.end()) {
    const CountingLoop& loop = known->second;
    bool same = loop.cs_base == cs_base;
    for (int k = 0, at = 0; k < loop.blocks && same; at += int(loop.size[k]), k++)
      same = std::memcmp(ram_ + loop.block[k], loop.bytes.data() + at, loop.size[k]) == 0;
    if (same) return &loop;
    counting_loops_.erase(known);
  }
  if (head < cs_base || head - cs_base > 0xFFFF) return nullptr;
  CountingLoop loop;
  loop.cs_base = cs_base;
  bool loads = false, stores = false;
  uint8_t written = 0, writes = 0;
  std::vector<uint8_t> written_at_branch;
  uint32_t pc = head;
  bool closed = false;
  for (int k = 0; k < 2 && !closed; k++) {
    loop.block[k] = pc;
    uint16_t count = 0;
    for (bool ends = false; !ends; count++) {
      if (count == 8 || pc + 15 > kRomBase) return nullptr;
      cs_insn* insn = nullptr;
      if (cs_disasm(capstone_detail_, ram_ + pc, 15, pc, 1, &insn) != 1) return nullptr;
      std::unique_ptr<cs_insn, void (*)(cs_insn*)> owned(insn, [](cs_insn* i) { cs_free(i, 1); });
      const cs_x86& x86 = insn->detail->x86;
      const uint32_t next = pc + insn->size;
      if (next - cs_base > 0xFFFF) return nullptr;  // the next IP would wrap
      CountingLoop::Op op{};
      // The counting register, the same in every instruction.
      auto counting = [&](const cs_x86_op& o) {
        if (o.type != X86_OP_REG) return false;
        int id = RegisterOf(o.reg, &op.size);
        if (!id || id == UC_X86_REG_ESP || (loop.register_id && id != loop.register_id)) return false;
        loop.register_id = id;
        return true;
      };
      // The counter, addressed the same way in every access, of the size of the register.
      auto counter = [&](const cs_x86_op& o) {
        if (o.type != X86_OP_MEM || o.mem.index != X86_REG_INVALID || o.size != op.size) return false;
        uint8_t base_size = 0;
        int base = o.mem.base == X86_REG_INVALID ? 0 : RegisterOf(o.mem.base, &base_size);
        if (o.mem.base != X86_REG_INVALID && !base) return false;
        const bool address32 = x86.prefix[3] == 0x67;
        const bool ss_default = base == UC_X86_REG_EBP || base == UC_X86_REG_ESP;
        const int segment = o.mem.segment == X86_REG_INVALID ? (ss_default ? 2 : 3) : SegmentIndex(o.mem.segment);
        if (segment < 0 || base == loop.register_id || (base && (base_size == 4) != address32)) return false;
        if (loop.counter_size) {
          return base == loop.base_id && int32_t(o.mem.disp) == loop.disp && uint8_t(segment) == loop.segment &&
                 address32 == loop.address32 && op.size == loop.counter_size;
        }
        loop.counter_size = op.size;
        loop.base_id = base;
        loop.disp = int32_t(o.mem.disp);
        loop.segment = uint8_t(segment);
        loop.address32 = address32;
        loop.access_pc = pc;
        return true;
      };
      switch (insn->id) {
        case X86_INS_MOV:
          if (x86.op_count != 2) return nullptr;
          if (x86.operands[0].type == X86_OP_REG) {
            if (!counting(x86.operands[0]) || !counter(x86.operands[1])) return nullptr;
            op.kind = CountingLoop::Op::Load;
            loads = true;
          } else {
            if (!counting(x86.operands[1]) || !counter(x86.operands[0])) return nullptr;
            op.kind = CountingLoop::Op::Store;
            stores = true;
          }
          break;
        case X86_INS_INC:
        case X86_INS_DEC:
          if (x86.op_count != 1 || !counting(x86.operands[0])) return nullptr;
          op.kind = CountingLoop::Op::Add;
          op.value = insn->id == X86_INS_INC ? 1 : -1;
          written |= kFlagsButCarry;
          break;
        case X86_INS_ADD:
        case X86_INS_SUB:
        case X86_INS_CMP:
          if (x86.op_count != 2 || !counting(x86.operands[0]) || x86.operands[1].type != X86_OP_IMM) return nullptr;
          op.kind = insn->id == X86_INS_CMP ? CountingLoop::Op::Compare : CountingLoop::Op::Add;
          op.value = int32_t(x86.operands[1].imm);
          if (insn->id == X86_INS_SUB) op.value = -op.value;
          written |= kFlagsButCarry | kCarryFlag;
          break;
        case X86_INS_NOP:
          if (insn->size != 1) return nullptr;
          op.kind = CountingLoop::Op::Nop;
          break;
        case X86_INS_JE:
        case X86_INS_JNE:
        case X86_INS_JMP: {
          if (!EndsInJump(insn->bytes, insn->size)) return nullptr;
          const int64_t ip = int64_t(next - cs_base) + JumpDisplacement(insn->bytes, insn->size);
          if (ip < 0 || ip > 0xFFFF) return nullptr;
          const uint32_t target = cs_base + uint32_t(ip);
          ends = true;
          if (insn->id == X86_INS_JMP) {
            if (target != head) return nullptr;
            op.kind = CountingLoop::Op::Jump;
            closed = true;
            break;
          }
          // Taken back to the head, it stays in the loop; else the loop goes on at the next block.
          const bool taken_stays = target == head;
          op.kind = CountingLoop::Op::Branch;
          op.exit_if_zero = (insn->id == X86_INS_JE) != taken_stays;
          closed = taken_stays || next == head;
          written_at_branch.push_back(written);
          break;
        }
        default:
          return nullptr;
      }
      writes |= written;
      loop.ops.push_back(op);
      pc = next;
    }
    loop.size[k] = pc - loop.block[k];
    loop.count[k] = count;
    loop.blocks = k + 1;
  }
  if (!closed || !loads || !stores || written_at_branch.empty()) return nullptr;
  // The flags a round leaves must be dead at the head: every flag the rounds write is written
  // again, from the head on, before each branch that reads ZF or may leave the loop.
  for (uint8_t at : written_at_branch)
    if ((at & writes) != writes) return nullptr;
  if (loop.size[0] != b.size || loop.count[0] != b.count) return nullptr;  // not unicorn's block
  for (int k = 0; k < loop.blocks; k++)
    loop.bytes.insert(loop.bytes.end(), ram_ + loop.block[k], ram_ + loop.block[k] + loop.size[k]);
  return &(counting_loops_[head] = std::move(loop));
}

// The loop at the block B at ADDRESS, its head: the rounds to come, up to the one that leaves
// it, done here; the emulator runs that one, from this entry of the head on.
void MachineImpl::counting_step(BlockInfo& b, uint32_t address) {
  const uint32_t cs_base = uint32_t{sreg(1)} * 16;
  const CountingLoop* loop = counting_loop(address, cs_base, b);
  if (!loop) {
    b.loop = 0;  // not one: asked again only once its bytes change
    return;
  }
  // The other block's record as this machine made it, for its counts.
  uint32_t other_bits = 0;
  if (loop->blocks == 2) {
    const uint32_t other = loop->block[1];
    int32_t index = block_head_[other];
    for (; index >= 0; index = blocks_[index].next)
      if (blocks_[index].size == loop->size[1]) break;
    if (index < 0) return;
    const BlockInfo& o = blocks_[index];
    if (o.seen_by != serial_ || o.generation != code_pages_->generation(other, o.size) || o.count != loop->count[1])
      return;
    if (!guard_.images().empty() && guard_.image_at(other) != guard_.current_image()) return;
    if (host_step_room(other) == 0) return;
    other_bits = measure_.ranges_at(other);
  }
  if (measure_.range_count() > Measurement::kBitRanges) return;
  const uint64_t per_round = uint64_t{loop->count[0]} + (loop->blocks == 2 ? loop->count[1] : 0);
  const uint64_t rounds_room = host_step_room(address) / per_round;
  if (rounds_room == 0) return;

  // The counter: where it is, and whether its accesses would be noticed.
  const uint32_t size = loop->counter_size;
  uint32_t offset = uint32_t(loop->disp);
  if (loop->base_id) offset += reg(loop->base_id);
  if (!loop->address32) offset &= 0xFFFF;
  if (offset > 0x10000 - size) return;  // past the end of its segment: the emulator's
  const uint32_t counter = uint32_t{sreg(loop->segment)} * 16 + offset;
  if (counter < 0x400 || counter + size > kRomBase || code_pages_->any_code(counter, counter + size - 1)) return;
  if (guard_.current_image() >= 0) {
    uint16_t segments[6];
    for (int i = 0; i < 6; i++) segments[i] = sreg(i);
    if (!guard_.passes(counter, counter + size, segments_used(loop->access_pc), segments, true)) return;
  }

  // The rounds, as the processor does them.
  const uint32_t low = size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
  uint32_t value = reg(loop->register_id);
  uint32_t stored = 0;
  std::memcpy(&stored, ram_ + counter, size);
  uint64_t rounds = 0;
  for (; rounds < rounds_room; rounds++) {
    uint32_t v = value, m = stored;
    bool zero = false, leaves = false;
    for (const CountingLoop::Op& op : loop->ops) {
      const uint32_t mask = op.size == 4 ? 0xFFFFFFFFu : 0xFFFFu;
      switch (op.kind) {
        case CountingLoop::Op::Load: v = (v & ~mask) | (m & mask); break;
        case CountingLoop::Op::Store: m = v & low; break;
        case CountingLoop::Op::Add:
          v = (v & ~mask) | ((v + uint32_t(op.value)) & mask);
          zero = (v & mask) == 0;
          break;
        case CountingLoop::Op::Compare: zero = (v & mask) == (uint32_t(op.value) & mask); break;
        case CountingLoop::Op::Branch: leaves = leaves || zero == op.exit_if_zero; break;
        case CountingLoop::Op::Jump:
        case CountingLoop::Op::Nop: break;
      }
    }
    if (leaves) break;
    value = v;
    stored = m;
  }
  if (rounds == 0) return;
  std::memcpy(ram_ + counter, &stored, size);
  measure_.written(counter);
  set_reg(loop->register_id, value);
  count_host_steps(address, b.range_bits, loop->count[0], rounds, false);
  if (loop->blocks == 2) count_host_steps(loop->block[1], other_bits, loop->count[1], rounds, false);
}

}  // namespace vpc
