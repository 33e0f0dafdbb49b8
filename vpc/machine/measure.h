// The measurement: counts of executed work, in total, per client call, per interrupt and per counted range; the I/O log; stack depths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vpc/machine/types.h"

namespace vpc {

// The processor tells it what ran (block by block, in bulk for the steps it takes on the host);
// tests and the benchmark read the figures through Machine.
class Measurement {
 public:
  ExecutionCounts counts;

  // ---- counted ranges (Machine::count_range)
  struct Range {
    uint32_t begin, end;
    uint64_t instructions = 0;
    uint64_t entries = 0;  // blocks run that begin at `begin`
  };
  int add_range(uint32_t begin, uint32_t end) {
    ranges_.push_back(Range{begin, end});
    return int(ranges_.size() - 1);
  }
  const Range& range(int i) const { return ranges_.at(size_t(i)); }
  size_t range_count() const { return ranges_.size(); }
  // The ranges (of the first kBitRanges) that hold ADDRESS or begin at it, as bits: a block
  // keeps them in its record while range_count() stays.
  static constexpr size_t kBitRanges = 32;
  uint32_t ranges_at(uint32_t address) const;
  // A block at ADDRESS of INSTRUCTIONS, entered ENTRIES times, in the ranges of BITS.
  void count_in_ranges(uint32_t bits, uint32_t address, uint64_t instructions, uint64_t entries) {
    for (; bits; bits &= bits - 1) {
      Range& r = ranges_[size_t(__builtin_ctz(bits))];
      if (address < r.end) r.instructions += instructions;
      if (address == r.begin) r.entries += entries;
    }
  }
  // The same without a record: every range asked.
  void count_in_all_ranges(uint32_t address, uint64_t instructions);

  // ---- the longest run with IF clear (MachineConfig::track_interrupt_flag)
  void interrupts_enabled() { if_clear_run_ = 0; }
  void ran_with_interrupts_disabled(uint64_t instructions) {
    if_clear_run_ += instructions;
    if (if_clear_run_ > counts.longest_if_clear) counts.longest_if_clear = if_clear_run_;
  }

  // ---- client calls: each one's counts, the longest IF-clear run its own
  void call_began();
  void call_ended();
  const ExecutionCounts& last_call() const { return last_call_; }

  // ---- hardware interrupts: each one's cost, from its delivery to the IRET back to RETURN_LINEAR
  // with SS:SP as they were
  void interrupt_delivered(int line, uint8_t vector, VirtualTime time, uint32_t return_linear, uint16_t ss, uint16_t sp);
  bool in_interrupt() const { return !open_interrupts_.empty(); }
  // Whether the innermost interrupt returns at ADDRESS (then interrupt_returned() says if SS:SP agree).
  bool interrupt_returns_at(uint32_t address) const {
    return !open_interrupts_.empty() && open_interrupts_.back().return_linear == address;
  }
  void interrupt_returned(uint16_t ss, uint16_t sp);
  const std::vector<InterruptRecord>& interrupt_log() const { return interrupt_log_; }
  void clear_interrupt_log();

  // ---- port accesses; a long run keeps the most recent ones
  static constexpr size_t kIoLogLimit = 1 << 20;
  void log_io(const IoAccess& access) {
    if (!io_log_on_) return;
    if (io_log_.size() >= kIoLogLimit) io_log_.erase(io_log_.begin(), io_log_.begin() + kIoLogLimit / 2);
    io_log_.push_back(access);
  }
  const std::vector<IoAccess>& io_log() const { return io_log_; }
  void clear_io_log() { io_log_.clear(); }
  void set_io_log(bool on) { io_log_on_ = on; }

  // ---- stack depth: the lowest byte written inside each watched stack
  int watch_stack(uint32_t begin, uint32_t end) {
    stacks_.push_back(StackWatch{begin, end, end});
    return int(stacks_.size() - 1);
  }
  uint32_t stack_depth(int id) const { return stacks_.at(size_t(id)).end - stacks_.at(size_t(id)).low; }
  void reset_stack(int id) { stacks_.at(size_t(id)).low = stacks_.at(size_t(id)).end; }
  void written(uint32_t address) {
    for (auto& s : stacks_)
      if (address >= s.begin && address < s.end && address < s.low) s.low = address;
  }
  // Whether a write of [BEGIN, END) would move a stack's depth (a write the host makes must not).
  bool in_watched_stack(uint32_t begin, uint32_t end) const {
    for (const auto& s : stacks_)
      if (begin < s.end && end > s.begin) return true;
    return false;
  }

 private:
  std::vector<Range> ranges_;
  uint64_t if_clear_run_ = 0;
  std::vector<ExecutionCounts> call_stack_;  // counts at the start of each open client call
  std::vector<uint64_t> outer_longest_;      // the callers' longest IF-clear runs
  ExecutionCounts last_call_;
  struct OpenInterrupt {
    size_t record;
    uint32_t return_linear;
    uint16_t ss;
    uint16_t sp;
    ExecutionCounts start;
  };
  std::vector<OpenInterrupt> open_interrupts_;
  std::vector<InterruptRecord> interrupt_log_;
  std::vector<IoAccess> io_log_;
  bool io_log_on_ = true;
  struct StackWatch {
    uint32_t begin, end, low;
  };
  std::vector<StackWatch> stacks_;
};

}  // namespace vpc
