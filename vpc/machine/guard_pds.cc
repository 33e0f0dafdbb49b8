// The write guard's knowledge of the Packet Driver Specification: which caller buffers a packet driver may write, and for how long.
#include <algorithm>

#include "vpc/machine/machine_impl.h"

namespace vpc {

namespace {

// Function numbers whose calls hand the driver a buffer to write.
constexpr uint8_t kAccessType = 2;
constexpr uint8_t kSendPkt = 4;
constexpr uint8_t kGetAddress = 6;
constexpr uint8_t kAsSendPkt = 11;

// LENGTH bytes from SEGMENT:OFFSET as linear ranges; offsets wrap inside the segment.
MachineImpl::Ranges SegmentRanges(uint16_t segment, uint16_t offset, uint32_t length) {
  MachineImpl::Ranges ranges;
  uint32_t base = uint32_t{segment} * 16;
  uint32_t first = std::min<uint32_t>(length, 0x10000u - offset);
  if (first) ranges.emplace_back(base + offset, base + offset + first);
  if (length > first) ranges.emplace_back(base, base + (length - first));
  return ranges;
}

}  // namespace

// A block at the packet entry or at a registered receiver: the call or upcall that begins.
void MachineImpl::pds_block(uint32_t address) {
  Registers r = registers();
  PdsOpen open{};
  open.ss = r.ss;
  open.sp = r.sp();
  open.return_linear = Linear(peek16(Linear(r.ss, uint16_t(r.sp() + 2))), peek16(Linear(r.ss, r.sp())));
  FarAddress entry = vector(uint8_t(pds_vector_));
  if (address == entry.linear()) {
    open.kind = PdsOpen::Call;
    switch (r.ah()) {
      case kAccessType: open.receiver = Linear(r.es, r.di()); break;
      case kSendPkt:
      case kAsSendPkt: open.ranges = SegmentRanges(r.ds, r.si(), r.cx()); break;
      case kGetAddress: open.ranges = SegmentRanges(r.es, r.di(), r.cx()); break;
      default: break;
    }
  } else if (r.ax() == 0) {
    open.kind = PdsOpen::FirstUpcall;
    open.length = r.cx();
  } else if (r.ax() == 1) {
    open.kind = PdsOpen::SecondUpcall;
    open.answer = Linear(r.ds, r.si());
  } else {
    return;  // AX is neither 0 nor 1: no receiver upcall the packet interface makes
  }
  pds_open_.push_back(std::move(open));
  pds_recompute();
}

// A block that may be the return of an open call or upcall.
void MachineImpl::pds_returned(uint32_t address) {
  for (size_t i = pds_open_.size(); i-- > 0;) {
    PdsOpen& o = pds_open_[i];
    if (o.return_linear != address || sreg(2) != o.ss) continue;
    uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
    // An interrupt return pops 6 bytes; a receiver may also return far, leaving the flags.
    bool returned = sp == uint16_t(o.sp + 6) || (o.kind != PdsOpen::Call && sp == uint16_t(o.sp + 4));
    if (!returned) continue;
    switch (o.kind) {
      case PdsOpen::Call:
        if (o.receiver && !(reg(UC_X86_REG_EFLAGS) & cpu_flags::kCarry)) {
          if (pds_receiver_marks_.empty()) pds_receiver_marks_.assign(kMemorySize / 64 + 1, 0);
          pds_receiver_marks_[o.receiver >> 6] |= uint64_t{1} << (o.receiver & 63);
        }
        break;
      case PdsOpen::FirstUpcall: {
        uint16_t es = uint16_t(reg(UC_X86_REG_ES)), di = uint16_t(reg(UC_X86_REG_EDI));
        if ((es || di) && o.length) pds_answers_.push_back(PdsAnswer{Linear(es, di), SegmentRanges(es, di, o.length)});
        break;
      }
      case PdsOpen::SecondUpcall:
        for (size_t k = pds_answers_.size(); k-- > 0;)
          if (pds_answers_[k].start == o.answer) {
            pds_answers_.erase(pds_answers_.begin() + k);
            break;
          }
        break;
    }
    pds_open_.erase(pds_open_.begin() + i);
    pds_recompute();
    return;
  }
}

void MachineImpl::pds_recompute() {
  pds_return_filter_ = 0;
  for (const PdsOpen& o : pds_open_) pds_return_filter_ |= uint64_t{1} << (o.return_linear & 63);
  pds_allowed_.clear();
  for (const PdsOpen& o : pds_open_) pds_allowed_.insert(pds_allowed_.end(), o.ranges.begin(), o.ranges.end());
  for (const PdsAnswer& a : pds_answers_) pds_allowed_.insert(pds_allowed_.end(), a.ranges.begin(), a.ranges.end());
}

void Machine::watch_packet_interface(uint8_t vector) { impl_->pds_vector_ = vector; }

}  // namespace vpc
