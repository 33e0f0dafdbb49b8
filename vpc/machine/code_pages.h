// Which pages of guest memory hold translated code, so that stores elsewhere skip unicorn's self-modifying-code check.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace vpc {

// Unicorn 2.0.1 never marks RAM dirty, so every guest store runs its self-modifying-code
// check, which allocates and frees a page collection each time (about 120 ns a store, 20 times
// a load). code_pages.cc interposes that check: a store to a page in which no code has run
// returns at once, a store to a code page takes unicorn's own path. The block hook marks the
// pages of every block it sees; a code page written often is unmarked between slices after
// its translations are dropped, and marked again when code runs there.
class CodePages {
 public:
  static constexpr uint32_t kPageShift = 12;
  static constexpr uint32_t kPages = 0x110;  // 1 MB + 64 KB

  explicit CodePages(uc_engine* uc);
  ~CodePages();
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;

  void mark(uint32_t address, uint32_t size) {
    uint32_t first = address >> kPageShift, last = (address + size - 1) >> kPageShift;
    if (last < kPages) code_[first] = code_[last] = 1;
  }
  // Between slices: drops the translations of code pages written many times and unmarks them.
  void settle();
  // Whether the interposition is in effect (the library exports the functions it replaces).
  static bool active();

  uint64_t fast_stores = 0;   // stores that skipped the check
  uint64_t checked_stores = 0;

  // For the interposed functions.
  static CodePages* of(void* uc);
  bool any_code(uint64_t start, uint64_t end) const;
  void written(uint64_t start) {
    if ((start >> kPageShift) < kPages) {
      writes_[start >> kPageShift]++;
      generation_[start >> kPageShift]++;
    }
  }
  // A change count of the code in the pages of [ADDRESS, ADDRESS + SIZE): it moves whenever a
  // store may have changed code there (guest stores to code pages, host writes).
  uint32_t generation(uint32_t address, uint32_t size) const {
    uint32_t first = address >> kPageShift, last = (address + size - 1) >> kPageShift;
    return last < kPages ? generation_[first] + (last != first ? generation_[last] : 0) : 0;
  }
  void host_wrote(uint32_t address, uint32_t size) {
    for (uint32_t p = address >> kPageShift; p <= (address + size - 1) >> kPageShift && p < kPages; p++)
      generation_[p]++;
  }

 private:
  uc_engine* uc_;
  uint8_t code_[kPages] = {};
  uint32_t writes_[kPages] = {};
  uint32_t generation_[kPages] = {};
};

}  // namespace vpc
