// Stores to pages without code skip unicorn 2.0.1's self-modifying-code check (see code_pages.h).
//
// notdirty_write() in the library calls page_collection_lock(), tb_invalidate_phys_page_fast()
// and page_collection_unlock() through its PLT for every store to RAM. The definitions below
// take their place (the executable exports them, see CMakeLists.txt): when no page of the
// range holds code they hand back a marker that the other two recognise, so nothing is
// allocated, looked up or invalidated; otherwise they forward to the library's own.
#include "vpc/machine/code_pages.h"

#include <dlfcn.h>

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

// The machines alive in this process (they are driven from one thread).
struct Entry {
  void* uc;
  CodePages* pages;
};
std::vector<Entry>& registry() {
  static std::vector<Entry> r;
  return r;
}

}  // namespace

CodePages::CodePages(uc_engine* uc) : uc_(uc) { registry().push_back(Entry{uc, this}); }

CodePages::~CodePages() {
  auto& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->pages == this) {
      r.erase(it);
      break;
    }
}

CodePages* CodePages::of(void* uc) {
  for (const Entry& e : registry())
    if (e.uc == uc) return e.pages;
  return nullptr;
}

bool CodePages::active() { return library().complete(); }

bool CodePages::any_code(uint64_t start, uint64_t end) const {
  uint64_t first = start >> kPageShift, last = end >> kPageShift;
  if (last >= kPages) return true;
  for (uint64_t p = first; p <= last; p++)
    if (code_[p]) return true;
  return false;
}

void CodePages::settle() {
  for (uint32_t p = 0; p < kPages; p++) {
    if (code_[p] && writes_[p] > 64) {
      // Drop every translation in the page first: only then may its stores skip the check.
      uc_ctl_remove_cache(uc_, uint64_t{p} << kPageShift, uint64_t{p + 1} << kPageShift);
      code_[p] = 0;
    }
    writes_[p] = 0;
  }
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
    pages->checked_stores++;
    pages->written(start);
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
