// The processor's records of the blocks it translated: what each holds, decoded once, for the block hook, the host steps and the guard.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vpc/machine/machine_impl.h"

namespace vpc {

namespace {

// A REP-prefixed string instruction (the block hook fires once per iteration of one).
// RETF or RETF imm16: returns the operand size (2, or 4 with an operand-size prefix), else 0.
uint8_t FarReturnSize(const uint8_t* code, size_t size, uint16_t* pop) {
  bool wide = false;
  for (size_t i = 0; i < size; i++) {
    switch (code[i]) {
      case 0x66: wide = !wide; continue;
      case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x67: case 0xF2: case 0xF3:
        continue;
      case 0xCB: *pop = 0; return wide ? 4 : 2;
      case 0xCA: *pop = i + 2 < size ? uint16_t(code[i + 1] | code[i + 2] << 8) : 0; return wide ? 4 : 2;
      default: return 0;
    }
  }
  return 0;
}

// IRET or CALL FAR (direct or through memory).
bool IsStackHelper(const uint8_t* code, size_t size) {
  for (size_t i = 0; i < size; i++) {
    switch (code[i]) {
      case 0x66: case 0x67: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: continue;
      case 0xCF: case 0x9A: return true;
      case 0xFF: return i + 1 < size && ((code[i + 1] >> 3) & 7) == 3;
      default: return false;
    }
  }
  return false;
}

// CLI, STI, POPF or IRET: the instructions that change IF.
bool SetsInterruptFlag(const uint8_t* code, size_t size) {
  for (size_t i = 0; i < size; i++) {
    switch (code[i]) {
      case 0x66: case 0x67: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0xF0: case 0xF2:
      case 0xF3:
        continue;
      case 0xFA: case 0xFB: case 0x9D: case 0xCF: return true;
      default: return false;
    }
  }
  return false;
}

// The segment registers (kSeg* bits) that an instruction may load: MOV and POP to one, LDS,
// LES, LFS, LGS, LSS, and CS by far JMP, CALL and RET, IRET and INT. All of them when in doubt.
uint8_t SegmentsLoaded(const uint8_t* code, size_t size) {
  constexpr uint8_t kAll = 0x3F;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = code[i];
    uint8_t modrm = i + 1 < size ? code[i + 1] : 0xFF;
    switch (b) {
      case 0x66: case 0x67: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0xF0: case 0xF2:
      case 0xF3:
        continue;
      case 0x8E: return (modrm >> 3 & 7) < 6 ? uint8_t(1u << (modrm >> 3 & 7)) : kAll;
      case 0x07: case 0xC4: return kSegEs;
      case 0x17: return kSegSs;
      case 0x1F: case 0xC5: return kSegDs;
      case 0xEA: case 0x9A: case 0xCA: case 0xCB: case 0xCF: case 0xCC: case 0xCD: case 0xCE: return kSegCs;
      case 0xFF: {
        uint8_t reg = modrm >> 3 & 7;
        return reg == 3 || reg == 5 ? kSegCs : 0;
      }
      case 0x0F:
        switch (modrm) {
          case 0xA1: case 0xB4: return kSegFs;
          case 0xA9: case 0xB5: return kSegGs;
          case 0xB2: return kSegSs;
          case 0x00: case 0x01: return kAll;
          default: return 0;
        }
      default: return 0;
    }
  }
  return kAll;
}

// Instructions whose memory accesses unicorn makes in a helper, which reports the PC of an
// earlier instruction: IRET, CALL FAR, BOUND, floating point, CMPXCHG8B, the 0F 00/01/AE
// system and state instructions. XLAT is here too, since capstone names no operand for it.
bool AccessesInHelper(const uint8_t* code, size_t size) {
  if (IsStackHelper(code, size)) return true;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = code[i];
    switch (b) {
      case 0x66: case 0x67: case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0xF0: case 0xF2:
      case 0xF3:
        continue;
      case 0x62: case 0xD7: return true;
      case 0x0F: {
        uint8_t next = i + 1 < size ? code[i + 1] : 0;
        return next == 0x00 || next == 0x01 || next == 0xAE || next == 0xC7;
      }
      default:
        return (b >= 0xD8 && b <= 0xDF) && (i + 1 >= size || (code[i + 1] >> 6) != 3);
    }
  }
  return true;
}

bool IsRepString(const uint8_t* code, size_t size) {
  bool rep = false;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = code[i];
    switch (b) {
      case 0xF2: case 0xF3: rep = true; continue;
      case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67: case 0xF0:
        continue;
      default:
        return rep && ((b >= 0x6C && b <= 0x6F) || (b >= 0xA4 && b <= 0xA7) || (b >= 0xAA && b <= 0xAF));
    }
  }
  return false;
}

// A REP MOVS, STOS, LODS, CMPS or SCAS that the host may run; anything unusual (LOCK, two
// REP or segment prefixes, a prefix twice) is left to the emulator.
MachineImpl::StringOp StringOpOf(const uint8_t* code, size_t size) {
  using Op = MachineImpl::StringOp;
  Op op;
  op.source = 3;  // DS
  bool wide = false, rep = false, override = false;
  for (size_t i = 0; i < size; i++) {
    uint8_t b = code[i];
    int segment = -1;
    switch (b) {
      case 0x66: if (wide) return Op{}; wide = true; continue;
      case 0x67: if (op.address32) return Op{}; op.address32 = true; continue;
      case 0xF2: case 0xF3: if (rep) return Op{}; rep = true; op.repne = b == 0xF2; continue;
      case 0x26: segment = 0; break;
      case 0x2E: segment = 1; break;
      case 0x36: segment = 2; break;
      case 0x3E: segment = 3; break;
      case 0x64: segment = 4; break;
      case 0x65: segment = 5; break;
      default: break;
    }
    if (segment >= 0) {
      if (override) return Op{};
      override = true;
      op.source = uint8_t(segment);
      continue;
    }
    if (!rep || i + 1 != size) return Op{};
    switch (b & 0xFE) {
      case 0xA4: op.kind = Op::Movs; break;
      case 0xA6: op.kind = Op::Cmps; break;
      case 0xAA: op.kind = Op::Stos; break;
      case 0xAC: op.kind = Op::Lods; break;
      case 0xAE: op.kind = Op::Scas; break;
      default: return Op{};
    }
    op.size = (b & 1) ? (wide ? 4 : 2) : 1;
    return op;
  }
  return Op{};
}

// LOOP back to its own first byte, alone in its block: 1 (CX), 2 (ECX, an address-size
// prefix) or 0.
uint8_t SelfLoop(const uint8_t* code, size_t size) {
  if (size == 2 && code[0] == 0xE2 && code[1] == 0xFE) return 1;
  if (size == 3 && code[0] == 0x67 && code[1] == 0xE2 && code[2] == 0xFD) return 2;
  return 0;
}

}  // namespace

const MachineImpl::BlockInfo MachineImpl::kNoBlock;

int MachineImpl::SegmentIndex(x86_reg reg) {
  switch (reg) {
    case X86_REG_ES: return 0;
    case X86_REG_CS: return 1;
    case X86_REG_SS: return 2;
    case X86_REG_DS: return 3;
    case X86_REG_FS: return 4;
    case X86_REG_GS: return 5;
    default: return -1;
  }
}

MachineImpl::BlockInfo& MachineImpl::decode_block(uint32_t address, uint32_t size) {
  if (uint64_t{address} + size > kMemorySize) {
    static BlockInfo outside;
    return outside;
  }
  int32_t index = block_head_[address];
  for (; index >= 0; index = blocks_[index].next)
    if (blocks_[index].size == size) break;
  // Its bytes are covered as long as the generation stays; a change may have uncovered them
  // (the translation that runs now is a new one).
  uint32_t generation = code_pages_->generation(address, size);
  if (index >= 0 && blocks_[index].seen_by == serial_ && blocks_[index].generation == generation)
    return blocks_[index];
  // Written since it was translated (by a store, or by the host before this machine): if
  // memory no longer holds the bytes it was translated from, the translation must not run
  // (the loop drops it before the next run).
  if (code_pages_->any_suspect(address, address + size - 1)) {
    if (std::memcmp(ram_ + address, translated_ + address, size) != 0) {
      stale_begin_ = address;
      stale_end_ = address + size;
    }
    code_pages_->clear_suspect(address, address + size);
  }
  code_pages_->cover(address, size);
  std::memcpy(translated_ + address, ram_ + address, size);
  if (index >= 0 && blocks_[index].seen_by != serial_) {
    BlockInfo& known = blocks_[index];  // its record from a machine before: this one's own parts
    known.seen_by = serial_;
    known.image_epoch = ~0u;
    known.ranges_known = ~0u;
  }
  if (index >= 0) {
    BlockInfo& known = blocks_[index];
    if (std::memcmp(ram_ + address, &block_bytes_[known.bytes], size) == 0) {
      known.generation = generation;
      return known;
    }
  }
  // New, or written over since it was decoded (by the guest, or before this machine).
  if (index < 0) {
    BlockInfo b;
    b.address = address;
    b.size = size;
    b.bytes = uint32_t(block_bytes_.size());
    b.next = block_head_[address];
    block_bytes_.resize(block_bytes_.size() + size);
    blocks_.push_back(b);
    index = int32_t(blocks_.size() - 1);
    block_head_[address] = index;
  }
  BlockInfo& b = blocks_[index];
  b.generation = generation;
  b.seen_by = serial_;
  b.image_epoch = ~0u;
  b.ranges_known = ~0u;
  std::memcpy(&block_bytes_[b.bytes], ram_ + address, size);
  cs_insn* insn = nullptr;
  size_t n = cs_disasm(capstone_, ram_ + address, size, address, 0, &insn);
  size_t decoded = 0;
  for (size_t i = 0; i < n; i++) decoded += insn[i].size;
  b.count = uint16_t(n + (decoded < size ? 1 : 0));
  if (b.count == 0) b.count = 1;
  b.last = n ? uint16_t(insn[n - 1].address - address) : 0;
  b.rep_last = n && IsRepString(insn[n - 1].bytes, insn[n - 1].size);
  b.far_return = n ? FarReturnSize(insn[n - 1].bytes, insn[n - 1].size, &b.far_return_pop) : 0;
  b.stack_helper_last = n && IsStackHelper(insn[n - 1].bytes, insn[n - 1].size);
  b.may_change_if = decoded < size;  // undecodable: assume the worst
  for (size_t i = 0; i < n; i++) b.may_change_if |= SetsInterruptFlag(insn[i].bytes, insn[i].size);
  b.segments_loaded = decoded < size ? 0x3F : 0;
  for (size_t i = 0; i < n; i++) b.segments_loaded |= SegmentsLoaded(insn[i].bytes, insn[i].size);
  b.string = n == 1 && decoded == size ? StringOpOf(insn[0].bytes, insn[0].size) : StringOp{};
  b.loop = n == 1 && decoded == size ? SelfLoop(insn[0].bytes, insn[0].size) : 0;
  if (!b.loop && n >= 2 && n <= 8 && decoded == size && EndsInJump(insn[n - 1].bytes, insn[n - 1].size)) b.loop = kMayCount;
  // The segment masks of its instructions, for the guard: one for all when they agree.
  b.access_mask = 0;
  if (n > b.mask_count) {  // else written over: its place serves again
    b.masks = uint32_t(insn_masks_.size());
    insn_masks_.resize(insn_masks_.size() + n);
  }
  bool uniform = decoded == size;
  for (size_t i = 0; i < n; i++) {
    uint8_t mask = segments_used(uint32_t(insn[i].address));
    insn_masks_[b.masks + i] = InsnMask{uint16_t(insn[i].address - address), mask};
    uniform = uniform && !AccessesInHelper(insn[i].bytes, insn[i].size) && !(mask && b.access_mask && mask != b.access_mask);
    if (mask) b.access_mask = mask;
  }
  b.mask_count = uint16_t(n);
  if (!uniform) b.access_mask = 0;
  if (insn) cs_free(insn, n);
  return b;
}

uint8_t MachineImpl::mask_at(uint32_t pc) {
  uint16_t offset = uint16_t(pc - current_block_);
  const InsnMask* m = insn_masks_.data() + current_info_->masks;
  for (uint16_t i = 0; i < current_info_->mask_count; i++)
    if (m[i].offset == offset) return m[i].mask;
  return segments_used(pc);
}

uint8_t MachineImpl::segments_used(uint32_t pc) {
  if (pc + 16 > kMemorySize) return 0;
  auto it = segment_cache_.find(pc);
  if (it != segment_cache_.end() && std::memcmp(ram_ + pc, it->second.bytes, it->second.length) == 0)
    return it->second.mask;
  Segments s{};
  cs_insn* insn = nullptr;
  if (cs_disasm(capstone_detail_, ram_ + pc, 15, pc, 1, &insn) == 1) {
    const cs_x86& x86 = insn->detail->x86;
    auto bit = [](x86_reg seg) -> uint8_t {
      int index = SegmentIndex(seg);
      return index < 0 ? 0 : uint8_t(1u << index);
    };
    for (int i = 0; i < x86.op_count; i++) {
      const cs_x86_op& op = x86.operands[i];
      if (op.type != X86_OP_MEM) continue;
      if (op.mem.segment != X86_REG_INVALID) {
        s.mask |= bit(op.mem.segment);
      } else {
        x86_reg base = op.mem.base;
        s.mask |= (base == X86_REG_BP || base == X86_REG_EBP || base == X86_REG_SP || base == X86_REG_ESP) ? kSegSs : kSegDs;
      }
    }
    const cs_detail* d = insn->detail;
    for (int i = 0; i < d->regs_read_count; i++)
      if (d->regs_read[i] == X86_REG_SP || d->regs_read[i] == X86_REG_ESP) s.mask |= kSegSs;
    for (int i = 0; i < d->regs_write_count; i++)
      if (d->regs_write[i] == X86_REG_SP || d->regs_write[i] == X86_REG_ESP) s.mask |= kSegSs;
    s.length = uint8_t(insn->size);
    std::memcpy(s.bytes, ram_ + pc, s.length);
    cs_free(insn, 1);
  } else {
    s.length = 1;
    s.bytes[0] = ram_[pc];
  }
  segment_cache_[pc] = s;
  return s.mask;
}

// The accessing instruction: from the block's record where all its accesses name the same
// segments, else from EIP (linear inside memory hooks).
uint8_t MachineImpl::access_segments(uint32_t address) {
  if (uint8_t mask = current_info_->access_mask) return mask;
  uint32_t pc = reg(UC_X86_REG_EIP);
  // IRET and CALL FAR make their stack accesses inside a helper, which reports the PC of the
  // last memory instruction before it (possibly in an earlier block); such an access is the
  // frame right at SS:SP.
  bool pc_in_block = pc >= current_block_ && pc < current_block_ + current_block_size_;
  bool helper_frame = false;
  if (current_info_->stack_helper_last) {
    uint32_t ss = sreg(2), sp = uint16_t(reg(UC_X86_REG_ESP));
    int32_t delta = int32_t(address - ss * 16 - sp);
    helper_frame = delta >= -8 && delta < 12;
  }
  return pc_in_block && !helper_frame ? mask_at(pc) : 0;
}

std::string MachineImpl::accessor() {
  uint32_t pc = reg(UC_X86_REG_EIP);
  return where(sreg(1), pc - uint32_t{sreg(1)} * 16);
}

}  // namespace vpc
