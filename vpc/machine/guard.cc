// The write guard and the segment-overrun check over the watched programs' images.
#include "vpc/machine/guard.h"

#include <algorithm>
#include <cstdio>

namespace vpc {

namespace {

bool Inside(const Guard::Ranges& ranges, uint32_t begin, uint32_t end) {
  for (const auto& [b, e] : ranges)
    if (begin >= b && end <= e) return true;
  return false;
}

// Whether the bytes [BEGIN, END) lie at offsets 0 to FFFFh of the segment at BASE.
bool SegmentHolds(uint32_t base, uint32_t begin, uint32_t end) {
  uint32_t offset = begin - base;  // below the base: a huge offset
  return uint64_t{offset} + (end - begin) - 1 <= 0xFFFF;
}

// Inside the program's own memory and its PSP's segment: nothing to judge (the common case,
// decided without asking the processor for registers; an access through another segment
// register that happens to land here goes unjudged).
bool OwnWindow(const Guard::Image& image, uint32_t begin, uint32_t end, bool* own) {
  *own = Inside(image.ranges, begin, end);
  return *own && begin >= image.window_begin && end <= image.window_end;
}

}  // namespace

bool Guard::write_allowed(const Image& image, uint32_t begin, uint32_t end, bool own) const {
  if (own || Inside(allowed_, begin, end) || Inside(pds_allowed_, begin, end) || Inside(stack_windows_, begin, end) ||
      (begin >= kVideoBegin && end <= kVideoEnd))
    return true;
  return config_.guard_allows_caller_memory && dos_.current_psp() != image.psp &&
         Inside(dos_.blocks_of(dos_.current_psp()), begin, end);
}

void Guard::check_access(uint32_t address, int size, bool write) {
  const Image& image = images_[current_image_];
  uint32_t end = address + uint32_t(size);
  bool own;
  if (OwnWindow(image, address, end, &own)) return;
  if (uint8_t mask = cpu_.access_segments(address)) {
    bool fits = false;
    for (int i = 0; i < 6 && !fits; i++)
      fits = (mask >> i & 1) && SegmentHolds(uint32_t{cpu_.segment(i)} * 16, address, end);
    if (!fits) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "%s of %d bytes at %05X by %s passes offset FFFFh of its segment (a real processor faults)",
                    write ? "write" : "read", size, address, cpu_.accessor().c_str());
      host_.report(ReportKind::SegmentOverrun, text);
    }
  }
  if (!write || write_allowed(image, address, end, own)) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "write of %d bytes at %05X by %s (program %04X) outside its memory, its buffers and its caller's stack",
                size, address, cpu_.accessor().c_str(), image.psp);
  host_.report(ReportKind::WriteOutside, text);
}

bool Guard::passes(uint32_t begin, uint32_t end, uint8_t mask, const uint16_t segments[6], bool write) const {
  const Image& image = images_[current_image_];
  bool own;
  if (OwnWindow(image, begin, end, &own)) return true;
  // One segment register of the instruction's holds them all: no access passes the end of
  // its segment (two registers sharing the range between them are left to check_access).
  bool fits = mask == 0;
  for (int i = 0; i < 6 && !fits; i++)
    fits = (mask >> i & 1) && SegmentHolds(uint32_t{segments[i]} * 16, begin, end);
  return fits && (!write || write_allowed(image, begin, end, own));
}

void Guard::entered(int image) {
  // The context that entered the program: its interrupt or call frame may be built on that
  // context's stack, just below its stack pointer.
  uint16_t ss = cpu_.segment(2);
  uint16_t sp = cpu_.stack_pointer();
  uint32_t top = GuestMemory::Linear(ss, sp);
  if (Inside(images_[size_t(image)].ranges, top, top + 1)) return;
  uint32_t window = config_.caller_stack_window;
  uint32_t base = uint32_t{ss} * 16;
  Ranges add;
  uint32_t high = std::min<uint32_t>(uint32_t{sp} + 6, 0x10000);
  if (sp >= window) {
    add.emplace_back(base + sp - window, base + high);
  } else {
    add.emplace_back(base, base + high);
    add.emplace_back(base + 0x10000 - (window - sp), base + 0x10000);
  }
  for (auto& w : add)
    if (std::find(stack_windows_.begin(), stack_windows_.end(), w) == stack_windows_.end()) stack_windows_.push_back(w);
}

void Guard::recompute_images() {
  std::vector<Image> before = std::move(images_);
  images_.clear();
  for (uint16_t psp : watched_psps_) {
    Image image{psp, dos_.blocks_of(psp), uint32_t{psp} * 16, uint32_t{psp} * 16 + 0x10000};
    if (image.ranges.empty() && running_) {
      // A resident program that gives its memory back (its removal) runs on in it until it
      // returns: its memory stays its own until then.
      for (const auto& old : before)
        if (old.psp == psp) image = old;
    }
    if (!image.ranges.empty()) images_.push_back(std::move(image));
  }
  if (images_ != before) images_epoch_++;  // the blocks' records of their image are out of date
  current_image_ = -1;
}

void Guard::watch(uint16_t psp) {
  if (std::find(watched_psps_.begin(), watched_psps_.end(), psp) == watched_psps_.end()) watched_psps_.push_back(psp);
  recompute_images();
}

void Guard::unwatch(uint16_t psp) {
  watched_psps_.erase(std::remove(watched_psps_.begin(), watched_psps_.end(), psp), watched_psps_.end());
  recompute_images();
}

void Guard::program_started(uint16_t psp) {
  if (!config_.guard_programs) return;
  watched_psps_.push_back(psp);
  recompute_images();
}

void Guard::program_ended(uint16_t psp) { unwatch(psp); }

void Guard::memory_changed() {
  if (!watched_psps_.empty()) recompute_images();
}

void Guard::run_ended() {
  running_ = false;
  stack_windows_.clear();
  pds_open_.clear();
  pds_answers_.clear();
  pds_recompute();
  if (watched_psps_.empty()) return;
  // Programs that freed their memory are gone.
  watched_psps_.erase(std::remove_if(watched_psps_.begin(), watched_psps_.end(),
                                     [this](uint16_t psp) { return dos_.blocks_of(psp).empty(); }),
                      watched_psps_.end());
  recompute_images();
}

}  // namespace vpc
