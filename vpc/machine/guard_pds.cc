// The write guard's knowledge of the Packet Driver Specification: which caller buffers a packet driver may write, and for how long.
#include <algorithm>

#include "vpc/machine/guard.h"

namespace vpc {

namespace {

// Function numbers whose calls hand the driver a buffer to write.
constexpr uint8_t kAccessType = 2;
constexpr uint8_t kSendPkt = 4;
constexpr uint8_t kGetAddress = 6;
constexpr uint8_t kAsSendPkt = 11;

// LENGTH bytes from SEGMENT:OFFSET as linear ranges; offsets wrap inside the segment.
Guard::Ranges SegmentRanges(uint16_t segment, uint16_t offset, uint32_t length) {
  Guard::Ranges ranges;
  uint32_t base = uint32_t{segment} * 16;
  uint32_t first = std::min<uint32_t>(length, 0x10000u - offset);
  if (first) ranges.emplace_back(base + offset, base + offset + first);
  if (length > first) ranges.emplace_back(base, base + (length - first));
  return ranges;
}

}  // namespace

// A block at the packet entry or at a registered receiver: the call or upcall that begins.
void Guard::pds_block(uint32_t address) {
  Registers r = cpu_.registers();
  PdsOpen open{};
  open.ss = r.ss;
  open.sp = r.sp();
  using L = GuestMemory;
  open.return_linear = L::Linear(memory_.peek16(L::Linear(r.ss, uint16_t(r.sp() + 2))), memory_.peek16(L::Linear(r.ss, r.sp())));
  FarAddress entry = memory_.vector(uint8_t(pds_vector_));
  if (address == entry.linear()) {
    open.kind = PdsOpen::Call;
    switch (r.ah()) {
      case kAccessType: open.receiver = L::Linear(r.es, r.di()); break;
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
    open.answer = L::Linear(r.ds, r.si());
  } else {
    return;  // AX is neither 0 nor 1: no receiver upcall the packet interface makes
  }
  pds_open_.push_back(std::move(open));
  pds_recompute();
}

// A block that may be the return of an open call or upcall.
bool Guard::pds_returns_at(uint32_t address) const {
  for (const PdsOpen& o : pds_open_)
    if (o.return_linear == address) return true;
  return false;
}

void Guard::pds_returned(uint32_t address) {
  for (size_t i = pds_open_.size(); i-- > 0;) {
    PdsOpen& o = pds_open_[i];
    if (o.return_linear != address || cpu_.segment(2) != o.ss) continue;
    uint16_t sp = cpu_.stack_pointer();
    // An interrupt return pops 6 bytes; a receiver may also return far, leaving the flags.
    bool returned = sp == uint16_t(o.sp + 6) || (o.kind != PdsOpen::Call && sp == uint16_t(o.sp + 4));
    if (!returned) continue;
    switch (o.kind) {
      case PdsOpen::Call:
        if (o.receiver && !cpu_.registers().carry()) {
          if (pds_receiver_marks_.empty()) pds_receiver_marks_.assign(kMemorySize / 64 + 1, 0);
          pds_receiver_marks_[o.receiver >> 6] |= uint64_t{1} << (o.receiver & 63);
        }
        break;
      case PdsOpen::FirstUpcall: {
        Registers r = cpu_.registers();
        uint16_t es = r.es, di = r.di();
        if ((es || di) && o.length) pds_answers_.push_back(PdsAnswer{GuestMemory::Linear(es, di), SegmentRanges(es, di, o.length)});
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

void Guard::pds_recompute() {
  pds_return_filter_ = 0;
  for (const PdsOpen& o : pds_open_) pds_return_filter_ |= uint64_t{1} << (o.return_linear & 63);
  pds_allowed_.clear();
  for (const PdsOpen& o : pds_open_) pds_allowed_.insert(pds_allowed_.end(), o.ranges.begin(), o.ranges.end());
  for (const PdsAnswer& a : pds_answers_) pds_allowed_.insert(pds_allowed_.end(), a.ranges.begin(), a.ranges.end());
}

}  // namespace vpc
