// Measurement and guards: instruction counts from decoded blocks, the write guard and the segment-overrun check.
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

}  // namespace

const MachineImpl::BlockInfo& MachineImpl::decode_block(uint32_t address, uint32_t size) {
  if (uint64_t{address} + size > kMemorySize) {
    static BlockInfo outside{0, 0, 0, 1, 0, false, -1, 0, 0, false, 0, true};
    return outside;
  }
  int32_t index = block_head_[address];
  for (; index >= 0; index = blocks_[index].next)
    if (blocks_[index].size == size) break;
  uint32_t generation = code_pages_->generation(address, size);
  if (index >= 0) {
    BlockInfo& known = blocks_[index];
    if (known.generation == generation) return known;
    if (std::memcmp(ram_ + address, &block_bytes_[known.bytes], size) == 0) {
      known.generation = generation;
      return known;
    }
  }
  // New, or the guest has written over the code since it was decoded.
  if (index < 0) {
    BlockInfo b{address, size, uint32_t(block_bytes_.size()), 0, 0, false, block_head_[address], 0, 0, false, 0, false};
    block_bytes_.resize(block_bytes_.size() + size);
    blocks_.push_back(b);
    index = int32_t(blocks_.size() - 1);
    block_head_[address] = index;
  }
  BlockInfo& b = blocks_[index];
  b.generation = generation;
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
  if (insn) cs_free(insn, n);
  return b;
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
      switch (seg) {
        case X86_REG_ES: return kSegEs;
        case X86_REG_CS: return kSegCs;
        case X86_REG_SS: return kSegSs;
        case X86_REG_DS: return kSegDs;
        case X86_REG_FS: return kSegFs;
        case X86_REG_GS: return kSegGs;
        default: return 0;
      }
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

static bool Inside(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t begin, uint32_t end) {
  for (const auto& [b, e] : ranges)
    if (begin >= b && end <= e) return true;
  return false;
}

void MachineImpl::check_access(uint32_t address, int size, bool write) {
  const Image& image = images_[current_image_];
  uint32_t end = address + uint32_t(size);
  // Inside the program's own memory and its PSP's segment: nothing to judge (the common case,
  // decided without asking unicorn for registers; an access through another segment register
  // that happens to land here goes unjudged).
  bool own = Inside(image.ranges, address, end);
  if (own && address >= image.window_begin && end <= image.window_end) return;
  uint32_t pc = reg(UC_X86_REG_EIP);  // linear inside memory hooks
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  uint32_t ip = pc - uint32_t{cs} * 16;
  // IRET and CALL FAR make their stack accesses inside a helper, which reports the PC of the
  // last memory instruction before it (possibly in an earlier block); such an access is the
  // frame right at SS:SP.
  bool pc_in_block = pc >= current_block_ && pc < current_block_ + current_block_size_;
  bool helper_frame = false;
  if (current_block_stack_helper_) {
    uint32_t ss = reg(UC_X86_REG_SS), sp = uint16_t(reg(UC_X86_REG_ESP));
    int32_t delta = int32_t(address - ss * 16 - sp);
    helper_frame = delta >= -8 && delta < 12;
  }
  uint8_t mask = pc_in_block && !helper_frame ? segments_used(pc) : 0;
  if (mask) {
    static const int kSegmentRegisters[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                             UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
    bool fits = false;
    for (int i = 0; i < 6 && !fits; i++) {
      if (!(mask >> i & 1)) continue;
      uint32_t offset = address - (i == 1 ? uint32_t{cs} : reg(kSegmentRegisters[i])) * 16;
      fits = uint64_t{offset} + uint32_t(size) - 1 <= 0xFFFF;
    }
    if (!fits) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s of %d bytes at %05X by %s passes offset FFFFh of its segment (a real processor faults)",
                    write ? "write" : "read", size, address, where(cs, ip).c_str());
      report(ReportKind::SegmentOverrun, text);
    }
  }
  if (!write) return;
  if (own || Inside(allowed_, address, end) || Inside(pds_allowed_, address, end) ||
      Inside(stack_windows_, address, end) || (address >= kVideoBegin && end <= kVideoEnd))
    return;
  if (config_.guard_allows_caller_memory && dos_.current_psp() != image.psp &&
      Inside(blocks_of(dos_.current_psp()), address, end))
    return;
  char text[160];
  std::snprintf(text, sizeof text,
                "write of %d bytes at %05X by %s (program %04X) outside its memory, its buffers and its caller's stack",
                size, address, where(cs, ip).c_str(), images_[current_image_].psp);
  report(ReportKind::WriteOutside, text);
}

void MachineImpl::entered_watched(int image) {
  // The context that entered the program: its interrupt or call frame may be built on that
  // context's stack, just below its stack pointer.
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
  uint32_t top = Linear(ss, sp);
  if (Inside(images_[image].ranges, top, top + 1)) return;
  uint32_t window = config_.caller_stack_window;
  uint32_t base = uint32_t{ss} * 16;
  std::vector<std::pair<uint32_t, uint32_t>> add;
  uint32_t high = std::min<uint32_t>(uint32_t{sp} + 6, 0x10000);
  if (sp >= window) {
    add.emplace_back(base + sp - window, base + high);
  } else {
    add.emplace_back(base, base + high);
    add.emplace_back(base + 0x10000 - (window - sp), base + 0x10000);
  }
  for (auto& w : add)
    if (std::find(stack_windows_.begin(), stack_windows_.end(), w) == stack_windows_.end()) stack_windows_.push_back(w);
}

void MachineImpl::recompute_images() {
  std::vector<Image> before = std::move(images_);
  images_.clear();
  for (uint16_t psp : watched_psps_) {
    Image image{psp, blocks_of(psp), uint32_t{psp} * 16, uint32_t{psp} * 16 + 0x10000};
    if (image.ranges.empty() && run_depth_ > 0) {
      // A resident program that gives its memory back (its removal) runs on in it until it
      // returns: its memory stays its own until then.
      for (auto& old : before)
        if (old.psp == psp) image = std::move(old);
    }
    if (!image.ranges.empty()) images_.push_back(std::move(image));
  }
  current_image_ = -1;
}

void MachineImpl::forget_freed_images() {
  watched_psps_.erase(std::remove_if(watched_psps_.begin(), watched_psps_.end(),
                                     [this](uint16_t psp) { return blocks_of(psp).empty(); }),
                      watched_psps_.end());
  recompute_images();
}

}  // namespace vpc
