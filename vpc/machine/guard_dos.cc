// The guard's view of what a resident program may change in DOS: the vectors it sets and the memory arena it leaves.
#include <cstdio>

#include "vpc/machine/machine_impl.h"

namespace vpc {

void Guard::vector_set(const ServiceCall& call, uint8_t vector, FarAddress after) {
  if (images_.empty()) return;
  int image = image_at(GuestMemory::Linear(call.frame_cs, call.frame_ip));
  if (image < 0) return;
  if (vector_changes_.size() >= 4096) vector_changes_.erase(vector_changes_.begin(), vector_changes_.begin() + 2048);
  vector_changes_.push_back(VectorChange{images_[size_t(image)].psp, vector, memory_.vector(vector), after});
}

const std::vector<VectorChange>& Machine::vector_changes() const { return impl_->guard_.vector_changes(); }

// The chain must run from the first MCB through 'M' blocks to one 'Z' block that ends at the
// top of conventional memory, and every block that is not free must belong to a program
// whose own block (its PSP's) is still there.
std::string Machine::arena_problems() const {
  const MachineImpl& m = *impl_;
  char text[128];
  std::vector<std::pair<uint16_t, uint16_t>> blocks;  // (segment of the MCB, owner)
  for (uint32_t s = kFirstMcb;;) {
    Mcb b = ReadMcb(m.memory_, uint16_t(s));
    if (b.type != 'M' && b.type != 'Z') {
      std::snprintf(text, sizeof text, "MCB at %04X has type %02X", unsigned(s), b.type);
      return text;
    }
    blocks.emplace_back(b.segment, b.owner);
    uint32_t next = s + 1 + b.size;
    if (b.type == 'Z') {
      if (next != kArenaEnd) {
        std::snprintf(text, sizeof text, "the last block ends at %04X, not at %04X", unsigned(next), unsigned(kArenaEnd));
        return text;
      }
      break;
    }
    if (next >= kArenaEnd || blocks.size() > 0x4000) {
      std::snprintf(text, sizeof text, "MCB at %04X runs past the arena", unsigned(s));
      return text;
    }
    s = next;
  }
  for (const auto& [segment, owner] : blocks) {
    if (owner == kOwnerFree || owner < kFirstMcb) continue;  // free, or DOS's own
    bool found = false;
    for (const auto& [other, other_owner] : blocks) found |= other + 1 == owner && other_owner == owner;
    if (!found) {
      std::snprintf(text, sizeof text, "block at %04X belongs to %04X, which owns no PSP block", unsigned(segment + 1),
                    unsigned(owner));
      return text;
    }
  }
  return "";
}

std::string Machine::dangling_vectors() const {
  const MachineImpl& m = *impl_;
  std::vector<std::pair<uint32_t, uint32_t>> free_blocks;
  for (uint32_t s = kFirstMcb; s < kArenaEnd;) {
    Mcb b = ReadMcb(m.memory_, uint16_t(s));
    if (b.type != 'M' && b.type != 'Z') break;  // arena_problems() names it
    if (b.owner == kOwnerFree) free_blocks.emplace_back((s + 1) * 16, (s + 1 + b.size) * 16);
    if (b.type == 'Z') break;
    s += 1 + b.size;
  }
  std::string problems;
  for (int v = 0; v < 256; v++) {
    FarAddress target = m.vector(uint8_t(v));
    for (const auto& [begin, end] : free_blocks)
      if (target.linear() >= begin && target.linear() < end) {
        char text[64];
        std::snprintf(text, sizeof text, "vector %02Xh points into free memory (%04X:%04X)\n", v, target.segment,
                      target.offset);
        problems += text;
      }
  }
  return problems;
}

}  // namespace vpc
