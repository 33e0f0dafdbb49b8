// Stores to bytes without code skip unicorn 2.0.1's self-modifying-code check (see code_pages.h).
//
// notdirty_write() in the library calls page_collection_lock(), tb_invalidate_phys_page_fast()
// and page_collection_unlock() through its PLT for every store to RAM. The definitions below
// take their place (the executable exports them, see CMakeLists.txt): when no byte of the
// range holds code they hand back a marker that the other two recognise, so nothing is
// allocated, looked up or invalidated; otherwise they forward to the library's own.
#include "vpc/machine/code_pages.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

namespace vpc {

namespace {

using LockFn = void* (*)(void*, uint64_t, uint64_t);
using UnlockFn = void (*)(void*);
using FastFn = void (*)(void*, void*, uint64_t, int, uintptr_t);

struct Library {
  LockFn lock = nullptr;
  UnlockFn unlock = nullptr;
  FastFn fast = nullptr;
  Library() {
    lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_x86_64"));
    unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_x86_64"));
    fast = reinterpret_cast<FastFn>(dlsym(RTLD_NEXT, "tb_invalidate_phys_page_fast_x86_64"));
  }
  bool complete() const { return lock && unlock && fast; }
};

Library& library() {
  static Library l;
  return l;
}

char no_code_marker;

// The engines alive in this process (they are driven from one thread), and the one asked for
// last: the store path asks for it at every store.
struct Entry {
  void* uc;
  CodePages* pages;
};
std::vector<Entry>& registry() {
  static auto* r = new std::vector<Entry>;  // never destroyed: kept engines close at exit
  return *r;
}
Entry last_asked{nullptr, nullptr};

}  // namespace

CodePages::CodePages(uc_engine* uc) : covered_(kBytes / 64), suspect_(kBytes / 64) {
  registry().push_back(Entry{uc, this});
}

CodePages::~CodePages() {
  last_asked = Entry{nullptr, nullptr};
  auto& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->pages == this) {
      r.erase(it);
      break;
    }
}

CodePages* CodePages::of(void* uc) {
  if (last_asked.uc == uc) return last_asked.pages;
  for (const Entry& e : registry())
    if (e.uc == uc) {
      last_asked = e;
      return e.pages;
    }
  return nullptr;
}

bool CodePages::active() { return library().complete(); }

// Calls SPAN(word, mask) for the words of a bit map that hold the bits of [BEGIN, END).
template <class Span>
static void ForBits(uint64_t begin, uint64_t end, Span span) {
  while (begin < end) {
    uint64_t word = begin >> 6, shift = begin & 63, count = std::min<uint64_t>(64 - shift, end - begin);
    span(word, (count == 64 ? ~uint64_t{0} : ((uint64_t{1} << count) - 1)) << shift);
    begin += count;
  }
}

void CodePages::cover(uint32_t address, uint32_t size) {
  ForBits(address, std::min<uint64_t>(uint64_t{address} + size, kBytes), [this](uint64_t w, uint64_t bits) { covered_[w] |= bits; });
}

bool CodePages::AnyLong(const std::vector<uint64_t>& bits, uint64_t start, uint64_t end) {
  if (end >= kBytes) return true;
  bool any = false;
  ForBits(start, end + 1, [&](uint64_t w, uint64_t mask) { any |= (bits[w] & mask) != 0; });
  return any;
}

void CodePages::uncover(uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, kBytes);
  if (start >= end) return;
  ForBits(start, end, [this](uint64_t w, uint64_t bits) {
    covered_[w] &= ~bits;
    suspect_[w] &= ~bits;
  });
  host_wrote(uint32_t(start), uint32_t(end - start));
}

void CodePages::suspect(uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, kBytes);
  if (start >= end) return;
  ForBits(start, end, [this](uint64_t w, uint64_t bits) { suspect_[w] |= bits & covered_[w]; });
  host_wrote(uint32_t(start), uint32_t(end - start));
}

void CodePages::clear_suspect(uint64_t start, uint64_t end) {
  ForBits(start, std::min<uint64_t>(end, kBytes), [this](uint64_t w, uint64_t bits) { suspect_[w] &= ~bits; });
}

}  // namespace vpc

extern "C" {

__attribute__((visibility("default"))) void* page_collection_lock_x86_64(void* uc, uint64_t start, uint64_t end) {
  vpc::CodePages* pages = vpc::CodePages::of(uc);
  if (pages && !pages->any_code(start, end)) {
    pages->fast_stores++;
    return &vpc::no_code_marker;
  }
  if (pages) {
    pages->deferred_stores++;
    pages->suspect(start, end + 1);
    return &vpc::no_code_marker;
  }
  return vpc::library().lock(uc, start, end);
}

__attribute__((visibility("default"))) void page_collection_unlock_x86_64(void* set) {
  if (set != &vpc::no_code_marker) vpc::library().unlock(set);
}

__attribute__((visibility("default"))) void tb_invalidate_phys_page_fast_x86_64(void* uc, void* set, uint64_t start,
                                                                                int length, uintptr_t return_address) {
  if (set != &vpc::no_code_marker) vpc::library().fast(uc, set, start, length, return_address);
}

}  // extern "C"
