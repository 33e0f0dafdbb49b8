// Which bytes of guest memory hold translated code, so that stores elsewhere skip unicorn's self-modifying-code check.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace vpc {

// Unicorn 2.0.1 never marks RAM dirty, so every guest store runs its self-modifying-code
// check, which allocates and frees a page collection each time (about 120 ns a store, 20 times
// a load). code_pages.cc interposes that check. The block hook covers the bytes of every block
// it sees (every translation runs its block hook before any of its instructions), so:
//   - a store to bytes that no translation covers returns at once;
//   - a store to code leaves the translations in place and marks the bytes suspect: before
//     such a block runs again, decode_block() compares memory with the bytes it was translated
//     from, and a block that differs is dropped and translated again. So code that a program
//     writes back unchanged, or data written where code once ran, costs no translation, and a
//     block that changes its own next instructions runs them as they were, as a 386 runs what
//     its prefetch queue holds (unicorn's own path would abort the block, count its first
//     instructions twice and, with CS not 0, go on at a wrong address).
// A new machine on a used emulator suspects every covered byte: its memory was written
// behind the emulator's back.
class CodePages {
 public:
  static constexpr uint32_t kPageShift = 12;
  static constexpr uint32_t kPages = 0x110;  // 1 MB + 64 KB
  static constexpr uint32_t kBytes = kPages << kPageShift;

  explicit CodePages(uc_engine* uc);
  ~CodePages();
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;

  // The bytes of a translated block.
  void cover(uint32_t address, uint32_t size);
  // Whether any byte of [START, END] may belong to a translation.
  bool any_code(uint64_t start, uint64_t end) const { return Any(covered_, start, end); }
  // The translations over [START, END) are gone (unicorn dropped them, or the host had them
  // dropped after writing there).
  void uncover(uint64_t start, uint64_t end);
  // Bytes of [START, END) were written: their translations must be checked before they run.
  void suspect(uint64_t start, uint64_t end);
  bool any_suspect(uint64_t start, uint64_t end) const { return Any(suspect_, start, end); }
  void clear_suspect(uint64_t start, uint64_t end);
  void suspect_all_code() { suspect_ = covered_; }
  // Whether the interposition is in effect (the library exports the functions it replaces).
  static bool active();

  uint64_t fast_stores = 0;      // stores to bytes without code
  uint64_t deferred_stores = 0;  // stores to code, checked when it runs

  // For the interposed functions.
  static CodePages* of(void* uc);

  // A change count of the code in the pages of [ADDRESS, ADDRESS + SIZE): it moves whenever a
  // store or a host write may have changed code there or dropped its translations.
  uint32_t generation(uint32_t address, uint32_t size) const {
    uint32_t first = address >> kPageShift, last = (address + size - 1) >> kPageShift;
    return last < kPages ? generation_[first] + (last != first ? generation_[last] : 0) : 0;
  }
  void host_wrote(uint32_t address, uint32_t size) {
    for (uint32_t p = address >> kPageShift; p <= (address + size - 1) >> kPageShift && p < kPages; p++)
      generation_[p]++;
  }

 private:
  // Whether any bit of [START, END] is set; a store's few bytes take the inline way.
  static bool Any(const std::vector<uint64_t>& bits, uint64_t start, uint64_t end) {
    uint64_t word = start >> 6;
    if (word == end >> 6 && end < kBytes) return (bits[word] >> (start & 63) & (~uint64_t{0} >> (63 - (end - start)))) != 0;
    return AnyLong(bits, start, end);
  }
  static bool AnyLong(const std::vector<uint64_t>& bits, uint64_t start, uint64_t end);
  std::vector<uint64_t> covered_;  // one bit per byte
  std::vector<uint64_t> suspect_;
  uint32_t generation_[kPages] = {};
};

}  // namespace vpc
