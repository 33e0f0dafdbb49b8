// The processor on unicorn: memory, the slice loop, interrupt delivery through the vector table, the port hooks.
//
// Unicorn 2.0.1 rules this file keeps (each has a canary test in tests/machine):
//   - No code hook is ever installed (with one, EIP reads as a linear address when CS is not
//     0); slices end from the block hook, whose uc_emu_stop leaves that block unexecuted and
//     EIP correct.
//   - CS:IP changes only in the interrupt hook or between runs.
//   - The interrupt hook neither consults the vector table nor pushes anything: dispatch is
//     done here, as the processor does it.
//   - HLT ends uc_emu_start; the loop then lets virtual time pass.
//   - In memory hooks EIP reads as the linear address of the accessing instruction.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vpc/machine/machine_impl.h"

namespace vpc {

namespace {

constexpr uint64_t kMaxSlice = 1'000'000;  // instructions

const int kRegisterIds[16] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                              UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP,
                              UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_DS,
                              UC_X86_REG_ES,  UC_X86_REG_FS,  UC_X86_REG_GS,  UC_X86_REG_SS};

// The registers of R in the order of kRegisterIds.
std::array<uint32_t, 16> InIdOrder(const Registers& r) {
  return {r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eip, r.eflags, r.cs, r.ds, r.es, r.fs, r.gs, r.ss};
}

// Unicorn calls these; they must not throw. Their argument is the engine, which serves one
// machine at a time.
MachineImpl& Owner(void* engine) { return *static_cast<MachineImpl::Engine*>(engine)->owner; }
void BlockHook(uc_engine*, uint64_t address, uint32_t size, void* engine) {
  Owner(engine).on_block(uint32_t(address), size);
}
void InterruptHook(uc_engine*, uint32_t number, void* engine) { Owner(engine).on_interrupt(number); }
uint32_t InHook(uc_engine*, uint32_t port, int size, void* engine) { return Owner(engine).on_in(port, size); }
void OutHook(uc_engine*, uint32_t port, int size, uint32_t value, void* engine) {
  Owner(engine).on_out(port, size, value);
}
void ReadHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* engine) {
  Owner(engine).on_read(uint32_t(address), size);
}
void WriteHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* engine) {
  Owner(engine).on_write(uint32_t(address), size);
}
bool InvalidHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* engine) {
  return Owner(engine).on_invalid(type, uint32_t(address), size);
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// Engines that machines have left, for the next ones. An engine serves a bounded number of
// machines: its translation buffer (1 GB in unicorn 2.0.1) keeps the code of translations
// that were dropped, and must never fill.
constexpr int kMachinesPerEngine = 128;
constexpr size_t kIdleEngines = 4;
std::vector<std::unique_ptr<MachineImpl::Engine>>& IdleEngines() {
  static std::vector<std::unique_ptr<MachineImpl::Engine>> idle;
  return idle;
}
uint64_t next_serial = 0;

}  // namespace

MachineImpl::Engine::Engine() : translated(kMemorySize, 0), block_head(kMemorySize, -1) {
  ram = static_cast<uint8_t*>(std::aligned_alloc(4096, kMemorySize));
  Check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), "uc_open");
  code_pages = std::make_unique<CodePages>(uc);
  Check(uc_mem_map_ptr(uc, 0, kRomBase, UC_PROT_ALL, ram), "map RAM");
  Check(uc_mem_map_ptr(uc, kRomBase, kHighMemory - kRomBase, UC_PROT_READ | UC_PROT_EXEC, ram + kRomBase), "map ROM");
  Check(uc_mem_map_ptr(uc, kHighMemory, kMemorySize - kHighMemory, UC_PROT_ALL, ram + kHighMemory), "map HMA");
  uc_hook hook;
  Check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, (void*)BlockHook, this, 1, 0), "block hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INTR, (void*)InterruptHook, this, 1, 0), "interrupt hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, (void*)InHook, this, 1, 0, UC_X86_INS_IN), "IN hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, (void*)OutHook, this, 1, 0, UC_X86_INS_OUT), "OUT hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ, (void*)ReadHook, this, 1, 0), "read hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, (void*)WriteHook, this, 1, 0), "write hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, (void*)InvalidHook, this, 1, 0), "invalid hook");
  Check(uc_context_alloc(uc, &power_on), "context");
  Check(uc_context_save(uc, power_on), "context");
  if (cs_open(CS_ARCH_X86, CS_MODE_16, &capstone) != CS_ERR_OK ||
      cs_open(CS_ARCH_X86, CS_MODE_16, &capstone_detail) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open the x86 16-bit decoder");
  cs_option(capstone_detail, CS_OPT_DETAIL, CS_OPT_ON);
}

MachineImpl::Engine::~Engine() {
  code_pages.reset();
  if (power_on) uc_context_free(power_on);
  if (uc) uc_close(uc);
  if (capstone) cs_close(&capstone);
  if (capstone_detail) cs_close(&capstone_detail);
  std::free(ram);
}

std::unique_ptr<MachineImpl::Engine> MachineImpl::TakeEngine(bool reuse) {
  auto& engines = IdleEngines();
  if (!reuse || engines.empty()) return std::make_unique<Engine>();
  std::unique_ptr<Engine> engine = std::move(engines.back());
  engines.pop_back();
  Check(uc_context_restore(engine->uc, engine->power_on), "context");
  engine->code_pages->suspect_all_code();
  return engine;
}

// Behind the emulator's back, memory_ starts cleared: translations of the former machine's
// code stay until a block finds that memory no longer holds the bytes they were made from.
MachineImpl::MachineImpl(MachineConfig config)
    : config_(std::move(config)), engine_(TakeEngine(config_.reuse_emulator)) {
  engine_->owner = this;
  engine_->machines++;
  serial_ = ++next_serial;
  uc_ = engine_->uc;
  translated_ = engine_->translated.data();
  code_pages_ = engine_->code_pages.get();
  capstone_ = engine_->capstone;
  capstone_detail_ = engine_->capstone_detail;
  blocks_ = std::move(engine_->blocks);
  block_head_ = std::move(engine_->block_head);
  block_bytes_ = std::move(engine_->block_bytes);
  insn_masks_ = std::move(engine_->insn_masks);
  segment_cache_ = std::move(engine_->segment_cache);
  console_.attach(this);

  clock_.on_schedule = [this](VirtualTime at) {
    if (run_depth_ == 0) return;
    VirtualTime now = clock_.now();
    if (at <= now) {
      end_slice();
    } else {
      uint64_t left = (at - now + config_.instruction_time - 1) / config_.instruction_time;
      if (slice_instructions_ + left < slice_budget_) slice_budget_ = slice_instructions_ + left;
    }
  };
  pic_.on_change = [this] {
    if (run_depth_ > 0 && pic_.interrupt_pending()) end_slice();
  };

  connect_parts();
  Registers idle;
  idle.cs = kRomSegment;
  idle.eip = bios_.rom().idle;
  idle.ss = kIdleStackSegment;
  idle.esp = kIdleStackTop;
  set_registers(idle);
}

MachineImpl::~MachineImpl() {
  // Devices may cancel their events on destruction; they go before the clock does, and before
  // what was kept with them (a wire they detach from).
  owned_devices_.clear();
  while (!kept_.empty()) kept_.pop_back();
  // A translation that stops at a boundary not reached would stop the next machine there.
  if (boundary_until_ != kNoUntil) {
    uc_ctl_remove_cache(uc_, boundary_until_, boundary_until_ + 1);
    code_pages_->uncover(boundary_until_, boundary_until_ + 1);
  }
  engine_->owner = nullptr;
  engine_->blocks = std::move(blocks_);
  engine_->block_head = std::move(block_head_);
  engine_->block_bytes = std::move(block_bytes_);
  engine_->insn_masks = std::move(insn_masks_);
  engine_->segment_cache = std::move(segment_cache_);
  auto& engines = IdleEngines();
  if (config_.reuse_emulator && engine_->machines < kMachinesPerEngine && engines.size() < kIdleEngines)
    engines.push_back(std::move(engine_));
}

// ---- memory

bool MachineImpl::read(uint32_t address, void* data, size_t length) {
  if (uint64_t{address} + length > kMemorySize) return false;
  std::memcpy(data, ram_ + address, length);
  return true;
}

bool MachineImpl::write(uint32_t address, const void* data, size_t length) {
  uint64_t end = uint64_t{address} + length;
  if (end > kMemorySize || (address < kHighMemory && end > kRomBase)) return false;
  // Through unicorn, so that code overwritten by a bus master is translated again.
  bool ok = uc_mem_write(uc_, address, data, length) == UC_ERR_OK;
  code_pages_->uncover(address, end);
  return ok;
}

// As a guest store does: the translations there are checked against memory when they run.
void MachineImpl::code_changed(uint32_t begin, uint32_t end) { code_pages_->suspect(begin, end); }

// ---- registers

// Registers from VALUES in the order of kRegisterIds.
static Registers FromIdOrder(const uint64_t values[16]) {
  Registers r;
  r.eax = uint32_t(values[0]);
  r.ebx = uint32_t(values[1]);
  r.ecx = uint32_t(values[2]);
  r.edx = uint32_t(values[3]);
  r.esi = uint32_t(values[4]);
  r.edi = uint32_t(values[5]);
  r.ebp = uint32_t(values[6]);
  r.esp = uint32_t(values[7]);
  r.eip = uint32_t(values[8]);
  r.eflags = uint32_t(values[9]);
  r.cs = uint16_t(values[10]);
  r.ds = uint16_t(values[11]);
  r.es = uint16_t(values[12]);
  r.fs = uint16_t(values[13]);
  r.gs = uint16_t(values[14]);
  r.ss = uint16_t(values[15]);
  return r;
}

Registers MachineImpl::registers() {
  uint64_t values[16] = {};
  void* pointers[16];
  for (int i = 0; i < 16; i++) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kRegisterIds), pointers, 16);
  return FromIdOrder(values);
}

void MachineImpl::set_registers(const Registers& r) {
  Registers written = r;
  written.eflags |= 0x2u;
  std::array<uint32_t, 16> in_order = InIdOrder(written);
  uint64_t values[16];
  void* pointers[16];
  for (int i = 0; i < 16; i++) {
    values[i] = in_order[i];
    pointers[i] = &values[i];
  }
  uc_reg_write_batch(uc_, const_cast<int*>(kRegisterIds), pointers, 16);
}

void MachineImpl::write_changed(const Registers& before, const Registers& after) {
  std::array<uint32_t, 16> b = InIdOrder(before), a = InIdOrder(after);
  int ids[16];
  uint64_t values[16];
  void* pointers[16];
  int n = 0;
  for (int i = 0; i < 16; i++) {
    if (a[i] == b[i]) continue;
    ids[n] = kRegisterIds[i];
    values[n] = a[i];
    pointers[n] = &values[n];
    n++;
  }
  if (n) uc_reg_write_batch(uc_, ids, pointers, n);
}

uint32_t MachineImpl::reg(int id) {
  uint64_t value = 0;
  uc_reg_read(uc_, id, &value);
  return uint32_t(value);
}

void MachineImpl::set_reg(int id, uint32_t value) {
  uint64_t v = value;
  uc_reg_write(uc_, id, &v);
}

// ---- reports

std::string MachineImpl::where(uint16_t cs, uint32_t ip) const { return Where(cs, ip); }

void MachineImpl::report(ReportKind kind, std::string text) {
  size_t same = 0;
  for (const auto& r : reports_) same += r.kind == kind;
  if (same >= 32) {
    suppressed_reports_++;
    return;
  }
  reports_.push_back(Report{kind, clock_.now(), std::move(text)});
}

// ---- interrupts

void MachineImpl::LinePin::set_level(bool asserted) {
  if (asserted == level) return;
  level = asserted;
  machine->pin_changed(line);
}

MachineImpl::LinePin* MachineImpl::make_pin(int line) {
  pins_.push_back(std::make_unique<LinePin>(this, line));
  if (line >= 0) pic_.set_level_triggered(line, true);
  return pins_.back().get();
}

void MachineImpl::pin_changed(int line) {
  if (line < 0) return;
  bool asserted = false;
  for (const auto& pin : pins_) asserted |= pin->line == line && pin->level;
  pic_.set_input(line, asserted);
}

void MachineImpl::dispatch_interrupt(uint8_t number, uint16_t return_cs, uint16_t return_ip) {
  int read_ids[3] = {UC_X86_REG_EFLAGS, UC_X86_REG_SS, UC_X86_REG_ESP};
  uint64_t state[3] = {};
  void* read_to[3] = {&state[0], &state[1], &state[2]};
  uc_reg_read_batch(uc_, read_ids, read_to, 3);
  uint32_t eflags = uint32_t(state[0]), esp = uint32_t(state[2]);
  uint16_t ss = uint16_t(state[1]), sp = uint16_t(esp);
  poke16(Linear(ss, uint16_t(sp - 2)), uint16_t(eflags));
  poke16(Linear(ss, uint16_t(sp - 4)), return_cs);
  poke16(Linear(ss, uint16_t(sp - 6)), return_ip);
  if_may_have_changed_ = true;
  FarAddress handler = vector(number);
  int write_ids[4] = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_EIP};
  uint64_t values[4] = {(esp & 0xFFFF0000u) | uint16_t(sp - 6), eflags & ~(cpu_flags::kInterrupt | cpu_flags::kTrap),
                        handler.segment, handler.offset};
  void* written[4] = {&values[0], &values[1], &values[2], &values[3]};
  uc_reg_write_batch(uc_, write_ids, written, 4);
}

void MachineImpl::deliver_hardware_interrupt() {
  int line;
  uint8_t vector = pic_.acknowledge(&line);
  if (line < 0) return;
  Registers r = registers();
  measure_.interrupt_delivered(line, vector, clock_.now(), Linear(r.cs, uint16_t(r.eip)), r.ss, r.sp());
  halted_ = false;
  dispatch_interrupt(vector, r.cs, uint16_t(r.eip));
}

void MachineImpl::request_stop(StopReason reason) {
  stop_ = reason;
  stopped_by_hook_ = true;
  uc_emu_stop(uc_);
}

// ---- the loop

bool MachineImpl::execute(const Goal& goal) {
  if (run_depth_++ == 0) guard_.run_began();
  const uint64_t start = executed_so_far();
  const VirtualTime started_at = clock_.now();
  bool ok = true;
  for (;;) {
    clock_.run_due();
    // Past the goal's time only the return to the idle loop is awaited.
    bool time_up = clock_.now() >= goal.until;
    if (time_up && (!goal.until_idle || in_idle_loop())) break;
    const VirtualTime until = time_up ? kNever : goal.until;
    if (boundary_hook_ && boundary_until_ == kNoUntil && executed_so_far() >= boundary_at_) run_boundary_hook();
    uint32_t eflags;
    uint32_t begin = take_interrupt(&eflags);
    Step step = halted_ ? wait_halted(eflags, until) : run_slice(begin, until);
    if (step == Step::Next) step = handle_stop(goal);
    if (step == Step::Again) continue;
    if (step == Step::Done) break;
    if (step == Step::Failed || over_limits(start, started_at)) {
      ok = false;
      break;
    }
  }
  if (--run_depth_ == 0) guard_.run_ended();
  return ok;
}

// IF and CS:IP as the next slice finds them: an interrupt the 8259s let through is taken
// first. Returns the linear address where the processor goes on.
uint32_t MachineImpl::take_interrupt(uint32_t* eflags) {
  int ids[3] = {UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_EIP};
  uint64_t state[3] = {};
  void* to[3] = {&state[0], &state[1], &state[2]};
  uc_reg_read_batch(uc_, ids, to, 3);
  *eflags = uint32_t(state[0]);
  if ((*eflags & cpu_flags::kInterrupt) && pic_.interrupt_pending()) {
    deliver_hardware_interrupt();
    uc_reg_read_batch(uc_, ids, to, 3);
  }
  return Linear(uint16_t(state[1]), uint16_t(state[2]));
}

// After HLT: virtual time passes to the next event (or UNTIL), which may wake the processor.
MachineImpl::Step MachineImpl::wait_halted(uint32_t eflags, VirtualTime until) {
  if (!(eflags & cpu_flags::kInterrupt)) {
    Registers r = registers();
    report(ReportKind::Halted, "HLT with interrupts disabled at " + where(r.cs, r.eip - 1));
    return Step::Failed;
  }
  // The BIOS wait's loop (STI; HLT): an interrupt taken between the two (a processor would
  // take it in the HLT) may run past the wait's end, whose wake then came before the HLT.
  // A wait that is over ends the HLT of its own loop all the same.
  if (bios_.wait_over(registers())) {
    halted_ = false;
    return Step::Again;
  }
  VirtualTime next = std::min(clock_.next_event(), until);
  if (next == kNever) {
    report(ReportKind::Runaway, "the processor halted and nothing is left to wake it");
    return Step::Failed;
  }
  clock_.set(next);
  return Step::Again;
}

// One slice from BEGIN: the emulator runs until the block hook stops it (its budget ends at
// the next event or UNTIL), or HLT, a fault or an at_instruction() boundary ends it.
MachineImpl::Step MachineImpl::run_slice(uint32_t begin, VirtualTime until) {
  const VirtualTime step = config_.instruction_time ? config_.instruction_time : 1;
  poll_if_ = pic_.interrupt_pending();  // a request waits for IF: look at IF every block
  VirtualTime next = std::min(clock_.next_event(), until);
  uint64_t budget = kMaxSlice;
  if (next != kNever) budget = std::min(budget, std::max<uint64_t>(1, (next - clock_.now() + step - 1) / step));
  slice_budget_ = budget;
  slice_instructions_ = 0;
  if_may_have_changed_ = true;  // registers may have been set between runs
  slice_started_ = false;
  stop_requested_ = false;
  stopped_by_hook_ = false;
  stop_ = StopReason::None;
  mem_fault_type_ = -1;
  forget_sregs();  // registers may have been set between runs
  uc_err err = uc_emu_start(uc_, begin, boundary_until_, 0, 0);
  poll_if_ = false;
  if (stale_end_) {
    // The block did not run; translated again from memory, it runs in the next slice.
    uc_ctl_remove_cache(uc_, stale_begin_, stale_end_);
    code_pages_->uncover(stale_begin_, stale_end_);
    stale_begin_ = stale_end_ = 0;
  }
  if (err != UC_ERR_OK && far_return_ && (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT)) {
    // The wrong address after a RETF was not even mapped: the same repair.
    check_far_return(~0u);
    err = UC_ERR_OK;
  }
  if (far_return_fix_) {
    far_return_fix_ = false;
    set_reg(UC_X86_REG_EIP, far_return_ip_);
    return Step::Again;
  }
  if (err != UC_ERR_OK) {
    Registers r = registers();
    std::string text = std::string(uc_strerror(err)) + " at " + where(r.cs, r.eip);
    if (mem_fault_type_ >= 0) {
      char detail[64];
      std::snprintf(detail, sizeof detail, " (address %05X)", mem_fault_address_);
      text += detail;
    }
    report(mem_fault_type_ == UC_MEM_WRITE_PROT ? ReportKind::RomWrite : ReportKind::CpuFault, text);
    return Step::Failed;
  }
  if (!stopped_by_hook_ && boundary_until_ != kNoUntil &&
      Linear(uint16_t(reg(UC_X86_REG_CS)), uint16_t(reg(UC_X86_REG_EIP))) == boundary_until_) {
    // The run ended at the boundary of at_instruction(). The translation that stops there
    // must not stop later runs.
    uc_ctl_remove_cache(uc_, boundary_until_, boundary_until_ + 1);
    boundary_until_ = kNoUntil;
    return Step::Again;
  }
  if (!stopped_by_hook_) {
    // The emulator ends a run by itself only at HLT (or at a boundary, above).
    Registers r = registers();
    if (peek8(Linear(r.cs, uint16_t(r.eip - 1))) != 0xF4) {
      report(ReportKind::CpuFault, "the emulator stopped at " + where(r.cs, r.eip) + " for no known reason");
      return Step::Failed;
    }
    halted_ = true;
  }
  return Step::Next;
}

// What the stop that ended the slice asks for: the goal reached, a host routine, a jump of time.
MachineImpl::Step MachineImpl::handle_stop(const Goal& goal) {
  switch (stop_) {
    case StopReason::None: break;
    case StopReason::Return:
      if (goal.until_return) return Step::Done;
      break;
    case StopReason::ProgramExit:
      if (goal.until_exit) return Step::Done;
      break;
    case StopReason::HostRoutine: {
      Registers r = registers();
      auto body = host_routines_[host_routine_];
      body(r);
      set_registers(r);
      break;
    }
    case StopReason::TimeJump:
      while (clock_.next_event() <= time_jump_) {
        clock_.set(clock_.next_event());
        clock_.run_due();
      }
      clock_.set(time_jump_);
      break;
    case StopReason::Fault:
    case StopReason::Runaway:
      return Step::Failed;
  }
  return Step::Next;
}

// ---- hooks

// After a RETF: the block that follows must start at the popped CS:IP. If it does not, this
// block does not run; the loop sets EIP to the popped offset and starts again.
bool MachineImpl::check_far_return(uint32_t address) {
  uint8_t operand = far_return_;
  far_return_ = 0;
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
  uint16_t frame = uint16_t(sp - far_return_pop_ - 2 * operand);
  uint32_t ip = operand == 4 ? peek32(Linear(ss, frame)) : peek16(Linear(ss, frame));
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  if (Linear(cs, uint16_t(ip)) == address) return true;
  far_return_fix_ = true;
  far_return_ip_ = ip;
  stopped_by_hook_ = true;
  uc_emu_stop(uc_);
  return false;
}

void MachineImpl::on_block(uint32_t address, uint32_t size) {
  // Translated, whether or not it runs now: decoding covers its bytes.
  BlockInfo& b = decode_block(address, size);
  sregs_moving_ = b.segments_loaded;
  sregs_known_ &= uint8_t(~sregs_moving_);
  if (far_return_ && !check_far_return(address)) return;
  // An interrupt has returned once its return address is reached, whether or not that block
  // runs in this slice (a stale one does not): the next interrupt may be taken right there,
  // before it.
  if (measure_.interrupt_returns_at(address)) measure_.interrupt_returned(sreg(2), uint16_t(reg(UC_X86_REG_ESP)));
  // Likewise a packet-interface call or upcall has returned when its return address is reached.
  if (guard_.pds_may_return(address)) guard_.pds_returned(address);
  if (stale_end_) {
    stopped_by_hook_ = true;
    uc_emu_stop(uc_);
    return;
  }
  bool iteration = b.count == 1 && b.rep_last && prev_rep_ == address;
  // The return trap of a client call is the machine's own instruction, not the callee's.
  uint64_t executed = iteration || address == kRomBase + bios_.rom().client_return ? 0 : b.count;
  if (boundary_hook_ && boundary_until_ == kNoUntil && stop_for_boundary(address, size, iteration ? 1 : executed))
    return;
  // IF changes only through CLI, STI, POPF, IRET (and the dispatches, which say so): EFLAGS is read
  // only after a block that may have set it.
  if ((poll_if_ || config_.track_interrupt_flag) && if_may_have_changed_) {
    if_known_set_ = reg(UC_X86_REG_EFLAGS) & cpu_flags::kInterrupt;
    if_may_have_changed_ = false;
  }
  if (slice_started_) {
    if (stop_requested_ || slice_instructions_ + b.count > slice_budget_ || (poll_if_ && if_known_set_)) {
      stopped_by_hook_ = true;
      uc_emu_stop(uc_);  // this block does not run; the next slice starts with it
      return;
    }
  }
  slice_started_ = true;
  if (b.may_change_if) if_may_have_changed_ = true;
  if (iteration)
    measure_.counts.rep_iterations++;
  else
    measure_.counts.instructions += executed;
  slice_instructions_ += b.count;
  clock_.add(b.count * config_.instruction_time);
  prev_rep_ = b.rep_last ? address + b.last : ~0u;
  far_return_ = b.far_return;
  far_return_pop_ = b.far_return_pop;
  current_block_ = address;
  current_block_size_ = size;
  current_info_ = &b;
  if (guard_.pds_begins_at(address)) guard_.pds_block(address);

  // Which image and which counted ranges hold the block: looked up once per change of them.
  const bool cached = b.size != 0;  // not the stand-in for blocks outside memory
  int image = -1;
  if (!guard_.images().empty()) {
    if (!cached || b.image_epoch != guard_.images_epoch()) {
      b.image = guard_.image_at(address);
      b.image_epoch = guard_.images_epoch();
    }
    image = b.image;
  }
  if (image >= 0) measure_.counts.watched_instructions += executed;
  guard_.set_current_image(image);
  if (!iteration && measure_.range_count()) {
    if (!cached || measure_.range_count() > Measurement::kBitRanges) {
      measure_.count_in_all_ranges(address, executed);
    } else {
      if (b.ranges_known != uint32_t(measure_.range_count())) {
        b.range_bits = measure_.ranges_at(address);
        b.ranges_known = uint32_t(measure_.range_count());
      }
      measure_.count_in_ranges(b.range_bits, address, executed, 1);
    }
  }
  if (config_.track_interrupt_flag) {
    if (if_known_set_)
      measure_.interrupts_enabled();
    else
      measure_.ran_with_interrupts_disabled(b.count);
  }
  if (!config_.host_steps) return;
  if (b.string.kind != StringOp::None) rep_step(b, address);
  if (b.loop == kMayCount)
    counting_step(b, address);
  else if (b.loop)
    loop_step(b, address);
}

// A block that passes the boundary of at_instruction() does not run now: the loop either runs
// the hook first (the boundary is at its start) or runs it up to the boundary.
bool MachineImpl::stop_for_boundary(uint32_t address, uint32_t size, uint64_t adds) {
  uint64_t done = executed_so_far();
  if (done + adds <= boundary_at_) return false;
  uint64_t j = done < boundary_at_ ? boundary_at_ - done : 0;
  if (j > 0) {
    cs_insn* insn = nullptr;
    size_t n = cs_disasm(capstone_, ram_ + address, size, address, j + 1, &insn);
    if (n > j) boundary_until_ = uint32_t(insn[j].address);
    if (insn) cs_free(insn, n);
    if (boundary_until_ == kNoUntil) return false;  // cannot stop inside: at the block's end then
    // The translation of this block runs past the boundary: translated again, it stops there.
    uc_ctl_remove_cache(uc_, boundary_until_, boundary_until_ + 1);
  }
  stopped_by_hook_ = true;
  uc_emu_stop(uc_);
  return true;
}

void MachineImpl::run_boundary_hook() {
  std::function<void()> hook = std::move(boundary_hook_);
  boundary_hook_ = nullptr;
  hook();
}

void Machine::at_instruction(uint64_t n, std::function<void()> hook) {
  impl_->boundary_at_ = impl_->executed_so_far() + n;
  impl_->boundary_hook_ = std::move(hook);
  impl_->boundary_until_ = MachineImpl::kNoUntil;
}

// The registers at a ROM trap, the segment registers from the guard's cache where it has them
// (the stub's block loads none but CS), which keeps what it reads.
Registers MachineImpl::trap_registers(uint16_t cs, uint32_t eip) {
  // kRegisterIds positions 11 to 15 hold DS, ES, FS, GS, SS: their kSeg* bit indices.
  static const int kSegmentAt[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 3, 0, 4, 5, 2};
  uint64_t values[16] = {};
  values[8] = eip;
  values[10] = cs;
  int ids[16];
  void* pointers[16];
  int n = 0;
  for (int i = 0; i < 16; i++) {
    int segment = kSegmentAt[i];
    if (i == 8 || i == 10) continue;
    if (segment >= 0 && (sregs_known_ >> segment & 1)) {
      values[i] = sreg_value_[segment];
      continue;
    }
    ids[n] = kRegisterIds[i];
    pointers[n++] = &values[i];
  }
  uc_reg_read_batch(uc_, ids, pointers, n);
  for (int i = 11; i < 16; i++) {
    int segment = kSegmentAt[i];
    sreg_value_[segment] = uint16_t(values[i]);
    if (!(sregs_moving_ >> segment & 1)) sregs_known_ |= uint8_t(1u << segment);
  }
  return FromIdOrder(values);
}

void MachineImpl::on_interrupt(uint32_t number) {
  int ids[2] = {UC_X86_REG_CS, UC_X86_REG_EIP};
  uint64_t at[2] = {};
  void* to[2] = {&at[0], &at[1]};
  uc_reg_read_batch(uc_, ids, to, 2);
  uint16_t cs = uint16_t(at[0]);
  uint32_t eip = uint32_t(at[1]);
  if (number == kTrapVector && cs == kRomSegment) {
    uint16_t id = bios_.trap_at(eip);
    if (id != kTrapNone) {
      struct Forget {  // the service may change them, or run the guest itself
        MachineImpl* m;
        ~Forget() { m->forget_sregs(); }
      } forget{this};
      if (id == kTrapReturn) {
        request_stop(StopReason::Return);
      } else if (id == kTrapProgramEnd) {
        request_stop(StopReason::ProgramExit);
      } else if (id == kTrapTimerTick) {
        bios_.timer_tick();
      } else if (id >= kTrapHost) {
        host_routine_ = id - kTrapHost;
        request_stop(StopReason::HostRoutine);
      } else {
        ServiceCall call;
        call.r = trap_registers(cs, eip);
        call.entry = call.r;
        call.frame_ss = call.r.ss;
        call.frame_sp = call.r.sp();
        call.frame_ip = peek16(call.frame_at(0));
        call.frame_cs = peek16(call.frame_at(2));
        if (id == kTrapWaitCheck) {
          call.vector = 0x15;
          if (!bios_.wait_check(call)) call.r.eip = bios_.rom().wait_loop;
          write_changed(call.entry, call.r);
          return;
        }
        if (id == kTrapCpmCall) {
          ReportUnsupported(memory_, *this, call, "the CP/M-style call at PSP:0005");
          return;
        }
        call.vector = uint8_t(id - kTrapService);
        ServiceResult result = service(call);
        if (result == ServiceResult::Retry) call.r.eip = bios_.rom().retry[call.vector];
        write_changed(call.entry, call.r);
      }
      return;
    }
  }
  measure_.counts.software_interrupts++;
  sregs_known_ &= uint8_t(~kSegCs);  // the dispatch loads CS
  if (vector(uint8_t(number)) == FarAddress{}) {
    // A real PC would run the vector table as code; the machine names the call and goes on
    // after it with carry set, as it does for every function it lacks.
    char what[80];
    std::snprintf(what, sizeof what, "INT %02Xh AH=%02Xh has no handler (its vector is 0000:0000), called from ",
                  number & 0xFF, (reg(UC_X86_REG_EAX) >> 8) & 0xFF);
    report(ReportKind::Unsupported, what + where(cs, eip - 2));
    set_reg(UC_X86_REG_EFLAGS, reg(UC_X86_REG_EFLAGS) | cpu_flags::kCarry);
    return;
  }
  if (number == 0x21 && measure_.in_interrupt())
    report(ReportKind::DosReentry, "INT 21h called inside a hardware interrupt, from " + where(cs, eip - 2));
  dispatch_interrupt(uint8_t(number), cs, uint16_t(eip));
}

uint32_t MachineImpl::on_in(uint32_t port, int size) {
  measure_.counts.io_accesses++;
  uint32_t value = io_read(uint16_t(port), unsigned(size));
  log_io(uint16_t(port), value, size, false);
  return value;
}

void MachineImpl::on_out(uint32_t port, int size, uint32_t value) {
  measure_.counts.io_accesses++;
  if (size < 4) value &= (1u << (8 * size)) - 1;
  log_io(uint16_t(port), value, size, true);
  io_write(uint16_t(port), unsigned(size), value);
}

void MachineImpl::on_read(uint32_t address, int size) {
  if (address + uint32_t(size) > kHighMemory && high_memory_reports_++ < 8) {
    char text[96];
    std::snprintf(text, sizeof text, "read of %d bytes at %06X, above 1 MB (the A20 wrap)", size, address);
    report(ReportKind::HighMemory, text);
  }
  if (guard_.current_image() >= 0) guard_.check_access(address, size, false);
}

void MachineImpl::on_write(uint32_t address, int size) {
  if (address + uint32_t(size) > kHighMemory && address < kMemorySize && high_memory_reports_++ < 8) {
    char text[96];
    std::snprintf(text, sizeof text, "write of %d bytes at %06X, above 1 MB (the A20 wrap)", size, address);
    report(ReportKind::HighMemory, text);
  }
  measure_.written(address);
  if (guard_.current_image() >= 0) guard_.check_access(address, size, true);
}

bool MachineImpl::on_invalid(uc_mem_type type, uint32_t address, int) {
  mem_fault_type_ = int(type);
  mem_fault_address_ = address;
  return false;
}

}  // namespace vpc
