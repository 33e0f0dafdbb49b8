// DOS's memory arena: the chain of memory control blocks in guest memory, and 48h, 49h, 4Ah.
#include <algorithm>

#include "vpc/machine/dos.h"
#include "vpc/machine/dos_defs.h"

namespace vpc {

using namespace dos;

// Keeps DOS's memory as a chain of blocks in guest memory, each a one-paragraph header followed by
// its data, so the header after segment s lies at s + 1 + size. Type M means another header
// follows and Z ends the chain. Allocation, freeing and resizing walk the chain from kFirstMcb and
// edit headers in place, merging neighbouring free blocks on the way, and the three services at
// the end map registers and error codes onto them.
void Dos::mcb_coalesce() {
  for (uint16_t s = kFirstMcb;;) {
    Mcb m = ReadMcb(memory_, s);
    if (m.type != 'M') return;
    uint16_t next = uint16_t(s + 1 + m.size);
    Mcb n = ReadMcb(memory_, next);
    if (m.owner == kOwnerFree && n.owner == kOwnerFree && (n.type == 'M' || n.type == 'Z')) {
      memory_.poke8(uint32_t{s} * 16, n.type);
      memory_.poke16(uint32_t{s} * 16 + 3, uint16_t(m.size + 1 + n.size));
      continue;
    }
    s = next;
  }
}

namespace {

void WriteMcb(GuestMemory& m, uint16_t segment, uint8_t type, uint16_t owner, uint16_t size) {
  uint32_t a = uint32_t{segment} * 16;
  m.poke8(a, type);
  m.poke16(a + 1, owner);
  m.poke16(a + 3, size);
  for (int i = 5; i < 16; i++) m.poke8(a + i, 0);
}

// Splits the block at SEGMENT (an MCB) so that it keeps PARAGRAPHS; the rest becomes free.
void SplitMcb(GuestMemory& m, const Mcb& block, uint16_t paragraphs) {
  if (block.size <= paragraphs) return;
  uint16_t rest = uint16_t(block.segment + 1 + paragraphs);
  WriteMcb(m, rest, block.type, kOwnerFree, uint16_t(block.size - paragraphs - 1));
  m.poke8(uint32_t{block.segment} * 16, 'M');
  m.poke16(uint32_t{block.segment} * 16 + 3, paragraphs);
}

}  // namespace

void Dos::mcb_init() { WriteMcb(memory_, kFirstMcb, 'Z', kOwnerFree, uint16_t(kArenaEnd - kFirstMcb - 1)); }

// First fit. Returns the data segment, or 0 with the largest free size in LARGEST. Every block
// passed over is smaller than PARAGRAPHS, hence at most 0xFFFE, so 0xFFFF can only mean a damaged
// chain.
uint16_t Dos::mcb_allocate(uint16_t paragraphs, uint16_t owner, uint16_t* largest) {
  mcb_coalesce();
  *largest = 0;
  for (uint16_t s = kFirstMcb;;) {
    Mcb m = ReadMcb(memory_, s);
    if (m.type != 'M' && m.type != 'Z') {
      *largest = 0xFFFF;  // the arena is damaged
      return 0;
    }
    if (m.owner == kOwnerFree) {
      if (m.size >= paragraphs) {
        SplitMcb(memory_, m, paragraphs);
        memory_.poke16(uint32_t{s} * 16 + 1, owner);
        observer_.memory_changed();
        return uint16_t(s + 1);
      }
      *largest = std::max(*largest, m.size);
    }
    if (m.type == 'Z') return 0;
    s = uint16_t(s + 1 + m.size);
  }
}

// The MCB of the block at SEGMENT if it is one of the arena's blocks.
std::optional<Mcb> Dos::find_block(uint16_t segment) const {
  for (uint16_t s = kFirstMcb;;) {
    Mcb b = ReadMcb(memory_, s);
    if (b.type != 'M' && b.type != 'Z') return std::nullopt;
    if (s + 1 == segment) return b;
    // Segments rise along the chain, so once past SEGMENT it cannot be the start of a block.
    if (b.type == 'Z' || s + 1 > segment) return std::nullopt;
    s = uint16_t(s + 1 + b.size);
  }
}

bool Dos::mcb_free(uint16_t segment) {
  auto block = find_block(segment);
  if (!block || block->owner == kOwnerFree) return false;
  memory_.poke16(uint32_t{block->segment} * 16 + 1, kOwnerFree);
  mcb_coalesce();
  observer_.memory_changed();
  return true;
}

bool Dos::mcb_resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest) {
  // Merging first means that growth has just one free neighbour to consider.
  mcb_coalesce();
  auto block = find_block(segment);
  *largest = 0;
  if (!block) return false;
  if (paragraphs > block->size && block->type == 'M') {
    Mcb next = ReadMcb(memory_, uint16_t(block->segment + 1 + block->size));
    if (next.owner == kOwnerFree) {
      // The neighbour's header becomes usable too: 4 joined with 10 gives 15, and a request for 8
      // then splits off a free 6.
      uint32_t joined = uint32_t{block->size} + 1 + next.size;
      if (joined < paragraphs) {
        *largest = uint16_t(joined);
        return false;
      }
      memory_.poke8(uint32_t{block->segment} * 16, next.type);
      memory_.poke16(uint32_t{block->segment} * 16 + 3, uint16_t(joined));
      // SplitMcb works from this copy, not from guest memory, so it must match the joined header.
      block->size = uint16_t(joined);
      block->type = next.type;
    }
  }
  if (paragraphs > block->size) {
    *largest = block->size;
    return false;
  }
  SplitMcb(memory_, *block, paragraphs);
  // After shrinking, the split-off rest may border a free block.
  mcb_coalesce();
  observer_.memory_changed();
  return true;
}

// Linear start and exclusive end of each block's data, collected first so that the caller can free
// blocks while going through the list.
std::vector<std::pair<uint32_t, uint32_t>> Dos::blocks_of(uint16_t psp) const {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (uint16_t s = kFirstMcb;;) {
    Mcb b = ReadMcb(memory_, s);
    if (b.type != 'M' && b.type != 'Z') break;
    if (b.owner == psp && psp != kOwnerFree)
      blocks.emplace_back(uint32_t(s + 1) * 16, uint32_t(s + 1 + b.size) * 16);
    if (b.type == 'Z') break;
    s = uint16_t(s + 1 + b.size);
  }
  return blocks;
}

// ---- 48h, 49h, 4Ah

ServiceResult Dos::allocate(ServiceCall& call) {
  Registers& r = call.r;
  uint16_t largest;
  uint16_t segment = mcb_allocate(r.bx(), current_psp_, &largest);
  if (!segment) {
    fail(call, largest == 0xFFFF ? kErrArenaDestroyed : kErrNoMemory);
    if (largest != 0xFFFF) r.set_bx(largest);
    return ServiceResult::Return;
  }
  r.set_ax(segment);
  ok(call);
  return ServiceResult::Return;
}

ServiceResult Dos::release(ServiceCall& call) {
  if (!mcb_free(call.r.es)) return fail(call, kErrInvalidBlock);
  ok(call);
  return ServiceResult::Return;
}

ServiceResult Dos::resize(ServiceCall& call) {
  Registers& r = call.r;
  uint16_t largest;
  if (mcb_resize(r.es, r.bx(), &largest)) {
    // A failed resize leaves the block in place, so a second lookup tells a bad segment from a
    // lack of memory.
    ok(call);
  } else if (!find_block(r.es)) {
    fail(call, kErrInvalidBlock);
  } else {
    fail(call, kErrNoMemory);
    r.set_bx(largest);
  }
  return ServiceResult::Return;
}

}  // namespace vpc
