// The measurement's bookkeeping that is not on the block path.
#include "vpc/machine/measure.h"

#include <algorithm>

namespace vpc {

// Takes snapshots of the running counts and subtracts them later, so that nested client calls and
// interrupts each get a cost of their own. Open calls and interrupts lie on stacks, innermost
// last, so an end must follow its own beginning. Ranges are half-open and matched against a
// block's start address.
uint32_t Measurement::ranges_at(uint32_t address) const {
  uint32_t bits = 0;
  for (size_t i = 0; i < ranges_.size() && i < kBitRanges; i++)
    if ((address >= ranges_[i].begin && address < ranges_[i].end) || address == ranges_[i].begin) bits |= 1u << i;
  return bits;
}

void Measurement::count_in_all_ranges(uint32_t address, uint64_t instructions) {
  for (auto& r : ranges_) {
    if (address >= r.begin && address < r.end) r.instructions += instructions;
    if (address == r.begin) r.entries++;
  }
}

void Measurement::call_began() {
  // A maximum cannot be split by subtraction, so the caller's is set aside and the call starts
  // from zero; call_ended() keeps the larger: 50 before and 80 inside leave 80.
  outer_longest_.push_back(counts.longest_if_clear);
  counts.longest_if_clear = 0;
  if_clear_run_ = 0;
  call_stack_.push_back(counts);
}

void Measurement::call_ended() {
  last_call_ = counts - call_stack_.back();
  call_stack_.pop_back();
  counts.longest_if_clear = std::max(outer_longest_.back(), counts.longest_if_clear);
  outer_longest_.pop_back();
}

void Measurement::interrupt_delivered(int line, uint8_t vector, VirtualTime time, uint32_t return_linear, uint16_t ss,
                                      uint16_t sp) {
  counts.hardware_interrupts++;
  interrupt_log_.push_back(InterruptRecord{line, vector, time, false, {}});
  open_interrupts_.push_back(OpenInterrupt{interrupt_log_.size() - 1, return_linear, ss, sp, counts});
}

void Measurement::interrupt_returned(uint16_t ss, uint16_t sp) {
  const OpenInterrupt& o = open_interrupts_.back();
  // The return address can also be reached on another stack; the record stays open until SS:SP
  // match those at delivery.
  if (ss != o.ss || sp != o.sp) return;
  InterruptRecord& record = interrupt_log_[o.record];
  record.cost = counts - o.start;
  record.completed = true;
  open_interrupts_.pop_back();
}

void Measurement::clear_interrupt_log() {
  interrupt_log_.clear();
  open_interrupts_.clear();
}

}  // namespace vpc
