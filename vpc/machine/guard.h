// The guard: which memory a watched program may write, the accesses that pass the end of their segment, the packet interface's buffers, the vectors programs set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vpc/machine/dos.h"
#include "vpc/machine/memory.h"
#include "vpc/machine/service_call.h"
#include "vpc/machine/types.h"

namespace vpc {

// Segment register bits (kSeg* masks; bit index i is ES, CS, SS, DS, FS, GS in that order).
constexpr uint8_t kSegEs = 1, kSegCs = 2, kSegSs = 4, kSegDs = 8, kSegFs = 16, kSegGs = 32;

// What the guard asks of the processor about the access it judges, or the block that enters a
// program: asked only where the addresses alone do not decide, as the answers cost register reads.
class GuardCpu {
 public:
  virtual uint16_t segment(int index) = 0;  // ES, CS, SS, DS, FS, GS by bit index
  virtual uint16_t stack_pointer() = 0;
  virtual Registers registers() = 0;
  // The segment registers (kSeg* bits) through which the instruction making the access at
  // ADDRESS addresses memory; 0 when that instruction is not known.
  virtual uint8_t access_segments(uint32_t address) = 0;
  // CS:IP of the instruction making the access, for a report.
  virtual std::string accessor() = 0;

 protected:
  ~GuardCpu() = default;
};

class Guard : public DosObserver {
 public:
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  Guard(const MachineConfig& config, const GuestMemory& memory, const Dos& dos, ServiceHost& host, GuardCpu& cpu)
      : config_(config), memory_(memory), dos_(dos), host_(host), cpu_(cpu) {}

  // ---- the programs watched and their images (their memory blocks, by the arena)
  void watch(uint16_t psp);
  void unwatch(uint16_t psp);
  struct Image {
    uint16_t psp;
    Ranges ranges;
    uint32_t window_begin, window_end;  // its PSP's 64 KB segment, where tiny-model code works
    bool operator==(const Image&) const = default;
  };
  const std::vector<Image>& images() const { return images_; }
  // Moves whenever the images are recomputed: a block's record of its image is good while it stays.
  uint32_t images_epoch() const { return images_epoch_; }
  int image_at(uint32_t address) const {
    for (size_t i = 0; i < images_.size(); i++)
      for (const auto& [b, e] : images_[i].ranges)
        if (address >= b && address < e) return int(i);
    return -1;
  }
  // The image running (-1: none), as the processor says at each block; entering one opens a
  // window below the stack pointer of the context that entered it.
  int current_image() const { return current_image_; }
  void set_current_image(int image) {
    if (image >= 0 && image != current_image_) entered(image);
    current_image_ = image;
  }

  // ---- what a watched program may write besides its own memory
  void allow_writes(uint32_t begin, uint32_t end) { allowed_.emplace_back(begin, end); }
  void clear_allowed_writes() { allowed_.clear(); }

  // ---- the checks: an access by the running image's code (memory hooks), and whether an
  // access to [BEGIN, END) by an instruction that uses the segment registers of MASK, at
  // SEGMENTS (ES, CS, SS, DS, FS, GS), would pass them without a finding
  void check_access(uint32_t address, int size, bool write);
  bool passes(uint32_t begin, uint32_t end, uint8_t mask, const uint16_t segments[6], bool write) const;

  // ---- the packet interface (watch_packet_interface): a call or upcall that begins at a
  // block of the entry or of a receiver, and ends at its return address with SS:SP above its frame
  void watch_packet_interface(uint8_t vector) { pds_vector_ = vector; }
  bool pds_watched() const { return pds_vector_ >= 0; }
  bool pds_begins_at(uint32_t address) const {
    return pds_vector_ >= 0 && (address == memory_.vector_linear(uint8_t(pds_vector_)) || pds_receiver(address));
  }
  void pds_block(uint32_t address);
  // The cheap test first: one bit per value of a return address's low six bits.
  bool pds_may_return(uint32_t address) const { return pds_return_filter_ >> (address & 63) & 1; }
  bool pds_returns_at(uint32_t address) const;
  void pds_returned(uint32_t address);

  // ---- a run: its end closes what the guest left open (windows, calls) and forgets the
  // programs that freed their memory
  void run_began() { running_ = true; }
  void run_ended();

  // ---- DosObserver
  void program_started(uint16_t psp) override;
  void program_ended(uint16_t psp) override;
  void memory_changed() override;
  void vector_set(const ServiceCall& call, uint8_t vector, FarAddress after) override;
  const std::vector<VectorChange>& vector_changes() const { return vector_changes_; }

 private:
  bool write_allowed(const Image& image, uint32_t begin, uint32_t end, bool own) const;
  void entered(int image);
  void recompute_images();
  void pds_recompute();
  bool pds_receiver(uint32_t address) const {
    return !pds_receiver_marks_.empty() && (pds_receiver_marks_[address >> 6] >> (address & 63) & 1);
  }

  const MachineConfig& config_;
  const GuestMemory& memory_;
  const Dos& dos_;
  ServiceHost& host_;
  GuardCpu& cpu_;
  bool running_ = false;

  std::vector<uint16_t> watched_psps_;
  std::vector<Image> images_;
  uint32_t images_epoch_ = 0;
  int current_image_ = -1;
  Ranges allowed_;
  Ranges stack_windows_;

  struct PdsOpen {
    enum Kind : uint8_t { Call, FirstUpcall, SecondUpcall } kind;
    uint32_t return_linear;
    uint16_t ss, sp;      // SS:SP at entry (the return address on top)
    uint16_t length;      // first upcall: CX, the size of the buffer asked for
    uint32_t receiver;    // access_type: the receiver to register when it succeeds
    uint32_t answer;      // second upcall: the buffer (linear DS:SI) whose allowance it ends
    Ranges ranges;        // a call: the buffer it hands over, writable until it returns
  };
  struct PdsAnswer {
    uint32_t start;
    Ranges ranges;
  };
  int pds_vector_ = -1;
  std::vector<uint64_t> pds_receiver_marks_;  // one bit per linear address: a receiver's entry
  std::vector<PdsOpen> pds_open_;
  std::vector<PdsAnswer> pds_answers_;
  Ranges pds_allowed_;  // the open calls' buffers and the live answers
  uint64_t pds_return_filter_ = 0;
  std::vector<VectorChange> vector_changes_;
};

}  // namespace vpc
