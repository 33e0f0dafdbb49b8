// Inside the virtual PC: the parts of the machine and their wiring, the CPU loop on unicorn, measurement and guards.
//
// The parts keep their own state behind small interfaces: the memory (memory.h), the 8259 pair
// (pic.h), the 8254 (pit.h), the real-time clock (rtc.h), the PCI bus (pci_bus.h), the BIOS
// (bios.h) and DOS (dos.h). MachineImpl owns them, wires them (machine.cc: the ports in
// ports.cc), runs the processor (cpu_loop.cc) and holds the measurement and the guards
// (guard*.cc), which it feeds from the parts' notifications.
#pragma once

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vpc/machine/bios.h"
#include "vpc/machine/code_pages.h"
#include "vpc/machine/console.h"
#include "vpc/machine/dos.h"
#include "vpc/machine/guard.h"
#include "vpc/machine/machine.h"
#include "vpc/machine/measure.h"
#include "vpc/machine/memory.h"
#include "vpc/machine/pci_bus.h"
#include "vpc/machine/pic.h"
#include "vpc/machine/pit.h"
#include "vpc/machine/rtc.h"
#include "vpc/machine/service_call.h"
#include "vpc/machine/virtual_clock.h"

namespace vpc {

class MachineImpl : public DmaMemory, public Console::VideoMemory, public ServiceHost, public GuardCpu {
 public:
  MachineImpl(MachineConfig config);
  ~MachineImpl() override;

  // ---- DmaMemory / VideoMemory
  bool read(uint32_t address, void* data, size_t length) override;
  bool write(uint32_t address, const void* data, size_t length) override;
  uint8_t* cells() override { return ram_ + 0xB8000; }

  // ---- memory helpers (host side), as the CPU loop and the guards use them
  uint8_t* ram() { return ram_; }
  uint8_t peek8(uint32_t a) const { return memory_.peek8(a); }
  uint16_t peek16(uint32_t a) const { return memory_.peek16(a); }
  uint32_t peek32(uint32_t a) const { return memory_.peek32(a); }
  void poke8(uint32_t a, uint8_t v) { memory_.poke8(a, v); }
  void poke16(uint32_t a, uint16_t v) { memory_.poke16(a, v); }
  void poke32(uint32_t a, uint32_t v) { memory_.poke32(a, v); }
  void load_code(uint32_t a, const void* data, size_t size) { memory_.load(a, data, size); }
  static uint32_t Linear(uint16_t segment, uint16_t offset) { return GuestMemory::Linear(segment, offset); }
  FarAddress vector(uint8_t n) const { return memory_.vector(n); }
  void set_vector(uint8_t n, FarAddress a) { memory_.set_vector(n, a); }

  // ---- registers (between runs and inside the interrupt hook only)
  Registers registers() override;
  void set_registers(const Registers& r);
  void write_changed(const Registers& before, const Registers& after);
  uint32_t reg(int id);
  void set_reg(int id, uint32_t value);

  // ---- the CPU loop (cpu_loop.cc)
  struct Goal {
    VirtualTime until = kNever;  // advance(): stop when virtual time reaches it
    bool until_return = false;   // a client call: stop at its return trap
    bool until_exit = false;     // a program: stop when it ends
    // advance(): the time is up only once the processor is back in the idle loop, so that an
    // interrupt handler running at that moment completes (a real PC does not stop mid-way).
    bool until_idle = false;
  };
  // Runs from the current registers toward GOAL; false when the run ended otherwise (fault,
  // runaway, halt with interrupts disabled), which has been reported.
  bool execute(const Goal& goal);
  // Its steps: each says how the loop goes on (Next: to the stop's handling, then the limits).
  enum class Step : uint8_t { Next, Again, Done, Failed };
  uint32_t take_interrupt(uint32_t* eflags);
  Step wait_halted(uint32_t eflags, VirtualTime until);
  Step run_slice(uint32_t begin, VirtualTime until);
  Step handle_stop(const Goal& goal);
  // Whether a run that began at START (executed_so_far()) and STARTED_AT has passed the
  // configured instruction or time limit; reported when it has.
  bool over_limits(uint64_t start, VirtualTime started_at);
  void dispatch_interrupt(uint8_t vector, uint16_t return_cs, uint16_t return_ip);
  // In the ROM's `sti; hlt` loop of advance(), with nothing of an interrupt left on its stack.
  bool in_idle_loop() {
    uint16_t ip = uint16_t(reg(UC_X86_REG_EIP));
    uint16_t idle = bios_.rom().idle;
    return uint16_t(reg(UC_X86_REG_CS)) == kRomSegment && ip >= idle && ip < idle + 5 &&
           uint16_t(reg(UC_X86_REG_SS)) == kIdleStackSegment && uint16_t(reg(UC_X86_REG_ESP)) == kIdleStackTop;
  }
  void deliver_hardware_interrupt();
  void end_slice() { stop_requested_ = true; }
  void pin_changed(int line);
  std::string where(uint16_t cs, uint32_t ip) const;

  // ---- ServiceHost: what the BIOS and DOS ask of the machine
  void report(ReportKind kind, std::string text) override;
  void request_stop(StopReason reason) override;
  void jump_time(VirtualTime at) override;
  void wake() override { halted_ = false; }
  void registers_replaced() override { if_may_have_changed_ = true; }

  // ---- GuardCpu: what the guard asks of the processor
  uint16_t segment(int index) override { return sreg(index); }
  uint16_t stack_pointer() override { return uint16_t(reg(UC_X86_REG_ESP)); }
  uint8_t access_segments(uint32_t address) override;
  std::string accessor() override;

  // ---- the wiring (machine.cc)
  void connect_parts();
  // A software interrupt's service in C++: DOS's or the BIOS's, by its vector.
  ServiceResult service(ServiceCall& call) { return Dos::Serves(call.vector) ? dos_.service(call) : bios_.service(call); }

  // ---- the blocks' records (blocks.cc)
  // A REP string instruction the host can run (rep_step()): what it does to which elements.
  struct StringOp {
    enum Kind : uint8_t { None, Movs, Stos, Lods, Cmps, Scas } kind = None;
    uint8_t size = 0;        // bytes per element
    bool address32 = false;  // ECX, ESI, EDI rather than CX, SI, DI
    bool repne = false;      // F2: CMPS and SCAS go on while the elements differ
    uint8_t source = 0;      // the segment register of DS:SI (kSeg* bit index)
  };
  // One cache line a block: the lookup's fields first, then what the block hook reads.
  struct alignas(64) BlockInfo {
    uint32_t address = 0;
    uint16_t size = 0;        // bytes (a translation spans two pages at the most)
    uint16_t count = 1;       // instructions
    int32_t next = -1;        // chain of blocks at the same address
    uint32_t generation = 0;  // CodePages::generation() when the bytes were last compared
    uint32_t seen_by = 0;     // the machine that last ran it (the records are kept)
    uint32_t bytes = 0;       // offset of a copy of the code in block_bytes_
    uint32_t masks = 0;       // its instructions' segment masks: insn_masks_[masks] on
    uint16_t mask_count = 0;
    uint16_t last = 0;        // offset of the last instruction
    uint16_t far_return_pop = 0;  // RETF imm16
    uint8_t far_return = 0;   // the last instruction is RETF: its operand size (2 or 4), else 0
    bool rep_last = false;    // the last instruction is a REP string instruction
    bool stack_helper_last = false;  // the last instruction is IRET or CALL FAR, whose stack accesses
                                     // unicorn makes in a helper (the PC it reports is stale then)
    bool may_change_if = true;       // holds CLI, STI, POPF or IRET: IF may differ after it
    uint8_t segments_loaded = 0x3F;  // segment registers it may load (kSeg* bits)
    // 1, 2: a LOOP onto itself counting in CX, ECX; kMayCount: it ends in a jump that may close
    // a loop counting in memory (counting_step())
    uint8_t loop = 0;
    // The segment registers (kSeg*) of every memory access of the block, when all its
    // instructions that access memory name the same ones and make their accesses themselves
    // (not in a helper of unicorn's, which reports a stale PC); 0 when the guard must ask EIP.
    uint8_t access_mask = 0;
    StringOp string;  // a block of one REP string instruction: what it is
    // Which watched image holds the block (-1: none) while images_epoch_ is IMAGE_EPOCH, and
    // which count_range() ranges hold it while there are RANGES_KNOWN of them.
    int32_t image = -1;
    uint32_t image_epoch = ~0u;
    uint32_t ranges_known = ~0u;
    uint32_t range_bits = 0;  // of the first 32 ranges
  };
  static_assert(sizeof(BlockInfo) == 64);
  struct InsnMask {
    uint16_t offset;  // in the block
    uint8_t mask;     // segments_used()
  };
  std::vector<InsnMask> insn_masks_;
  uint8_t mask_at(uint32_t pc);  // segments_used() of the running block's instruction at PC
  BlockInfo& decode_block(uint32_t address, uint32_t size);
  uint8_t segments_used(uint32_t pc);  // bit mask over the segment registers (kSeg*)
  static int SegmentIndex(x86_reg reg);  // kSeg* bit index of a segment register, or -1
  // Segment register I (ES, CS, SS, DS, FS, GS), as the memory hooks see it: read from unicorn
  // once and kept while no block that may load segment registers runs.
  uint16_t sreg(int i) {
    if (sregs_known_ >> i & 1) return sreg_value_[i];
    static const int kIds[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
    uint16_t value = uint16_t(reg(kIds[i]));
    if (!(sregs_moving_ >> i & 1)) {
      sreg_value_[i] = value;
      sregs_known_ |= uint8_t(1u << i);
    }
    return value;
  }
  void forget_sregs() { sregs_known_ = 0; }
  uint16_t sreg_value_[6] = {};
  uint8_t sregs_known_ = 0;
  uint8_t sregs_moving_ = 0x3F;  // those the block running may load: read each time

  // ---- hooks (cpu_loop.cc); unicorn calls these through static trampolines
  void on_block(uint32_t address, uint32_t size);
  uint64_t host_step_room(uint32_t address);
  void count_host_steps(uint32_t address, uint32_t range_bits, uint16_t count, uint64_t steps, bool iterations);
  void rep_step(const BlockInfo& b, uint32_t address);
  void loop_step(const BlockInfo& b, uint32_t address);
  // A loop of one or two blocks that counts a word in memory (an empty delay loop whose counter
  // is a volatile variable), decoded from the block at its head: what one round does.
  static constexpr uint8_t kMayCount = 3;
  struct CountingLoop {
    struct Op {
      enum Kind : uint8_t { Load, Store, Add, Compare, Branch, Jump, Nop } kind;
      uint8_t size;         // bytes of the register (or memory word) it works on: 2 or 4
      bool exit_if_zero;    // Branch: the loop ends when ZF is set (else when it is clear)
      int32_t value;        // Add: the addend; Compare: the operand
    };
    std::vector<Op> ops;
    uint32_t block[2] = {}, size[2] = {};  // its blocks (the head first) and their bytes
    uint16_t count[2] = {};                // and instructions
    int blocks = 0;
    uint32_t cs_base = 0;                  // the code segment its jumps' targets are in
    int register_id = 0;                   // the counting register (UC_X86_REG_E*)
    uint8_t counter_size = 0;              // the counter: 2 or 4 bytes at its segment register
    uint8_t segment = 0;                   // (kSeg* bit index) : base register (0: none) + disp
    int base_id = 0;
    int32_t disp = 0;
    bool address32 = false;
    uint32_t access_pc = 0;                // an instruction that accesses it
    std::vector<uint8_t> bytes;            // of its blocks, in order: it holds while they do
  };
  std::unordered_map<uint32_t, CountingLoop> counting_loops_;
  const CountingLoop* counting_loop(uint32_t head, uint32_t cs_base, const BlockInfo& b);
  static bool EndsInJump(const uint8_t* code, size_t size);
  void counting_step(BlockInfo& b, uint32_t address);
  uint64_t host_steps_ = 0;  // block entries that rep_step() and loop_step() took (for tests)
  void on_interrupt(uint32_t number);
  Registers trap_registers(uint16_t cs, uint32_t eip);
  uint32_t on_in(uint32_t port, int size);
  void on_out(uint32_t port, int size, uint32_t value);
  void on_read(uint32_t address, int size);
  void on_write(uint32_t address, int size);
  bool on_invalid(uc_mem_type type, uint32_t address, int size);
  uint32_t io_read(uint16_t port, unsigned size);
  void log_io(uint16_t port, uint32_t value, int size, bool write) {
    measure_.log_io(IoAccess{clock_.now(), port, value, uint8_t(size), write, current_block_});
  }
  void io_write(uint16_t port, unsigned size, uint32_t value);

  // ---- state
  MachineConfig config_;
  // The emulator and what it knows of the code it ran: a machine takes over the one that a
  // machine destroyed before it left (cpu_loop.cc), so that it starts with its translations.
  struct Engine;
  static std::unique_ptr<Engine> TakeEngine(bool reuse);
  std::unique_ptr<Engine> engine_;
  uint32_t serial_ = 0;  // unique to this machine in the process
  GuestMemory memory_{engine_->ram};  // the engine's RAM, which it maps
  uint8_t* const ram_ = memory_.ram();
  uc_engine* uc_ = nullptr;
  CodePages* code_pages_ = nullptr;
  csh capstone_ = 0;         // instruction counts
  csh capstone_detail_ = 0;  // memory operands of watched code
  uint8_t* translated_ = nullptr;  // Engine::translated
  // Host writes of code (loading, patching, the ROM): translations made from other bytes are
  // dropped when they would run.
  void code_changed(uint32_t begin, uint32_t end);
  // A block whose translation a former machine made from other bytes: it must not run; the
  // loop drops it between runs.
  uint32_t stale_begin_ = 0, stale_end_ = 0;
  VirtualClock clock_;
  Pic pic_;
  Pit pit_{clock_};
  Rtc rtc_{clock_, CalendarTime{}};  // set to the configured time by the BIOS's POST
  PciBus pci_;
  Console console_;
  Bios bios_{memory_, console_, clock_, pci_, rtc_, config_, *this};
  Dos dos_{memory_, bios_, rtc_, config_, *this, guard_};
  Guard guard_{config_, memory_, dos_, *this, *this};
  Measurement measure_;
  std::vector<std::unique_ptr<PciFunction>> owned_devices_;
  std::vector<std::shared_ptr<void>> kept_;  // Machine::keep(): after the devices, latest first

  // Interrupt lines: each pin has a level; a line is asserted while any of its pins is.
  struct LinePin : InterruptPin {
    MachineImpl* machine;
    int line;
    bool level = false;
    LinePin(MachineImpl* m, int l) : machine(m), line(l) {}
    void set_level(bool asserted) override;
  };
  std::vector<std::unique_ptr<LinePin>> pins_;
  std::array<LinePin*, 16> test_pins_{};
  LinePin* make_pin(int line);

  // CPU loop.
  bool halted_ = false;
  bool stop_requested_ = false;
  bool slice_started_ = false;
  bool poll_if_ = false;
  bool if_may_have_changed_ = true;  // the last block could have changed IF (or a dispatch did)
  bool if_known_set_ = false;
  uint64_t slice_budget_ = 0;
  uint64_t slice_instructions_ = 0;
  StopReason stop_ = StopReason::None;
  VirtualTime time_jump_ = 0;
  uint32_t host_routine_ = 0;
  bool stopped_by_hook_ = false;
  // Unicorn 2.0.1 with a memory read hook leaves EIP at the linear address of a RETF instead of
  // the offset it popped; the next block hook notices and the loop puts the popped offset back.
  uint8_t far_return_ = 0;
  uint16_t far_return_pop_ = 0;
  bool far_return_fix_ = false;
  uint32_t far_return_ip_ = 0;
  bool check_far_return(uint32_t address);
  // at_instruction(): the boundary (in executed instructions and REP iterations) and its hook;
  // a boundary inside a block is reached by a run that ends there (unicorn's `until`).
  uint64_t boundary_at_ = 0;
  std::function<void()> boundary_hook_;
  uint32_t boundary_until_ = kNoUntil;
  static constexpr uint32_t kNoUntil = 0xFFFFFFFFu;
  uint64_t executed_so_far() const { return measure_.counts.instructions + measure_.counts.rep_iterations; }
  bool stop_for_boundary(uint32_t address, uint32_t size, uint64_t adds);
  void run_boundary_hook();
  uint32_t current_block_ = 0;
  uint32_t current_block_size_ = 0;
  // The block running (set by its block hook, before any of its accesses; blocks_ may move only
  // in a later block hook).
  const BlockInfo* current_info_ = &kNoBlock;
  static const BlockInfo kNoBlock;
  uint32_t prev_rep_ = ~0u;
  int run_depth_ = 0;
  int mem_fault_type_ = -1;
  uint32_t mem_fault_address_ = 0;

  // Host routines (Machine::host_routine): the ROM's stubs call them by number.
  std::vector<std::function<void(Registers&)>> host_routines_;

  std::vector<BlockInfo> blocks_;
  std::vector<int32_t> block_head_;
  std::vector<uint8_t> block_bytes_;
  struct Segments {
    uint8_t mask;
    uint8_t length;
    uint8_t bytes[16];
  };
  std::unordered_map<uint32_t, Segments> segment_cache_;
  struct Engine {
    uc_engine* uc = nullptr;
    uint8_t* ram = nullptr;
    std::unique_ptr<CodePages> code_pages;
    uc_context* power_on = nullptr;  // the processor as uc_open made it
    // The bytes that every live translation was made from: a translation is stale where
    // memory now differs, since the machines write memory behind the emulator's back.
    std::vector<uint8_t> translated;
    int machines = 0;
    MachineImpl* owner = nullptr;  // whose hooks it calls
    csh capstone = 0, capstone_detail = 0;
    std::vector<BlockInfo> blocks;  // the decoded blocks and segment masks, as they were left
    std::vector<int32_t> block_head;
    std::vector<uint8_t> block_bytes;
    std::vector<InsnMask> insn_masks;
    std::unordered_map<uint32_t, Segments> segment_cache;
    Engine();
    ~Engine();
  };

  // What the machine found (report()), and accesses above 1 MB reported so far.
  std::vector<Report> reports_;
  size_t suppressed_reports_ = 0;
  uint64_t high_memory_reports_ = 0;
};

}  // namespace vpc
