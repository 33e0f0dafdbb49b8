// Which bytes of guest memory hold translated code, so that stores elsewhere skip unicorn's self-modifying-code check.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

namespace vpc {

// Unicorn 2.0.1 never marks RAM dirty, so every guest store runs its self-modifying-code
// check, which allocates and frees a page collection each time (about 120 ns a store, 20 times
// a load). code_pages.cc interposes that check: a store to bytes that no translation covers
// returns at once, a store to code takes unicorn's own path, which drops the translations it
// hits. The block hook covers the bytes of every block it sees (every translation runs its
// block hook before anything else); stores and host writes that drop translations uncover the
// bytes they wrote, so that data next to code, or where code once ran, stores at full speed.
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
  bool any_code(uint64_t start, uint64_t end) const;
  // The translations over [START, END) are gone (unicorn dropped them, or the host had them
  // dropped after writing there).
  void uncover(uint64_t start, uint64_t end);
  // Whether the interposition is in effect (the library exports the functions it replaces).
  static bool active();

  uint64_t fast_stores = 0;   // stores that skipped the check
  uint64_t checked_stores = 0;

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
  std::vector<uint64_t> covered_;  // one bit per byte
  uint32_t generation_[kPages] = {};
};

}  // namespace vpc
