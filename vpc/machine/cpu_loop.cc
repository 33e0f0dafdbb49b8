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

// Unicorn calls these; they must not throw.
void BlockHook(uc_engine*, uint64_t address, uint32_t size, void* machine) {
  static_cast<MachineImpl*>(machine)->on_block(uint32_t(address), size);
}
void InterruptHook(uc_engine*, uint32_t number, void* machine) {
  static_cast<MachineImpl*>(machine)->on_interrupt(number);
}
uint32_t InHook(uc_engine*, uint32_t port, int size, void* machine) {
  return static_cast<MachineImpl*>(machine)->on_in(port, size);
}
void OutHook(uc_engine*, uint32_t port, int size, uint32_t value, void* machine) {
  static_cast<MachineImpl*>(machine)->on_out(port, size, value);
}
void ReadHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* machine) {
  static_cast<MachineImpl*>(machine)->on_read(uint32_t(address), size);
}
void WriteHook(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* machine) {
  static_cast<MachineImpl*>(machine)->on_write(uint32_t(address), size);
}
bool InvalidHook(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* machine) {
  return static_cast<MachineImpl*>(machine)->on_invalid(type, uint32_t(address), size);
}

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

MachineImpl::MachineImpl(MachineConfig config) : config_(std::move(config)) {
  Check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "uc_open");
  code_pages_ = std::make_unique<CodePages>(uc_);
  Check(uc_mem_map_ptr(uc_, 0, kRomBase, UC_PROT_ALL, ram_), "map RAM");
  Check(uc_mem_map_ptr(uc_, kRomBase, kHighMemory - kRomBase, UC_PROT_READ | UC_PROT_EXEC, ram_ + kRomBase), "map ROM");
  Check(uc_mem_map_ptr(uc_, kHighMemory, kMemorySize - kHighMemory, UC_PROT_ALL, ram_ + kHighMemory), "map HMA");
  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, (void*)BlockHook, this, 1, 0), "block hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, (void*)InterruptHook, this, 1, 0), "interrupt hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, (void*)InHook, this, 1, 0, UC_X86_INS_IN), "IN hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, (void*)OutHook, this, 1, 0, UC_X86_INS_OUT), "OUT hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, (void*)ReadHook, this, 1, 0), "read hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, (void*)WriteHook, this, 1, 0), "write hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, (void*)InvalidHook, this, 1, 0), "invalid hook");
  if (cs_open(CS_ARCH_X86, CS_MODE_16, &capstone_) != CS_ERR_OK ||
      cs_open(CS_ARCH_X86, CS_MODE_16, &capstone_detail_) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open the x86 16-bit decoder");
  cs_option(capstone_detail_, CS_OPT_DETAIL, CS_OPT_ON);
  block_head_.assign(kMemorySize, -1);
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
  code_pages_.reset();
  if (uc_) uc_close(uc_);
  if (capstone_) cs_close(&capstone_);
  if (capstone_detail_) cs_close(&capstone_detail_);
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
  code_pages_->host_wrote(address, uint32_t(length));
  return uc_mem_write(uc_, address, data, length) == UC_ERR_OK;
}

// ---- registers

Registers MachineImpl::registers() {
  uint64_t values[16] = {};
  void* pointers[16];
  for (int i = 0; i < 16; i++) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kRegisterIds), pointers, 16);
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
  for (int i = 0; i < 16; i++)
    if (a[i] != b[i]) set_reg(kRegisterIds[i], a[i]);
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
  uint32_t eflags = reg(UC_X86_REG_EFLAGS);
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint32_t esp = reg(UC_X86_REG_ESP);
  uint16_t sp = uint16_t(esp);
  poke16(Linear(ss, uint16_t(sp - 2)), uint16_t(eflags));
  poke16(Linear(ss, uint16_t(sp - 4)), return_cs);
  poke16(Linear(ss, uint16_t(sp - 6)), return_ip);
  set_reg(UC_X86_REG_ESP, (esp & 0xFFFF0000u) | uint16_t(sp - 6));
  set_reg(UC_X86_REG_EFLAGS, eflags & ~(cpu_flags::kInterrupt | cpu_flags::kTrap));
  if_may_have_changed_ = true;
  FarAddress handler = vector(number);
  set_reg(UC_X86_REG_CS, handler.segment);
  set_reg(UC_X86_REG_EIP, handler.offset);
}

void MachineImpl::deliver_hardware_interrupt() {
  int line;
  uint8_t vector = pic_.acknowledge(&line);
  if (line < 0) return;
  counts_.hardware_interrupts++;
  Registers r = registers();
  interrupt_log_.push_back(InterruptRecord{line, vector, clock_.now(), false, {}});
  open_interrupts_.push_back(OpenInterrupt{interrupt_log_.size() - 1, Linear(r.cs, uint16_t(r.eip)),
                                           r.ss, r.sp(), counts_});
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
  run_depth_++;
  const uint64_t start = counts_.instructions + counts_.rep_iterations;
  const VirtualTime started_at = clock_.now();
  const VirtualTime step = config_.instruction_time ? config_.instruction_time : 1;
  bool ok = true;
  for (;;) {
    clock_.run_due();
    // Past the goal's time only the return to the idle loop is awaited.
    bool time_up = clock_.now() >= goal.until;
    if (time_up && (!goal.until_idle || in_idle_loop())) break;
    const VirtualTime until = time_up ? kNever : goal.until;
    if (boundary_hook_ && boundary_until_ == kNoUntil && executed_so_far() >= boundary_at_) run_boundary_hook();
    uint32_t eflags = reg(UC_X86_REG_EFLAGS);
    if ((eflags & cpu_flags::kInterrupt) && pic_.interrupt_pending()) deliver_hardware_interrupt();
    if (halted_) {
      if (!(eflags & cpu_flags::kInterrupt)) {
        Registers r = registers();
        report(ReportKind::Halted, "HLT with interrupts disabled at " + where(r.cs, r.eip - 1));
        ok = false;
        break;
      }
      // The BIOS wait's loop (STI; HLT): an interrupt taken between the two (a processor would
      // take it in the HLT) may run past the wait's end, whose wake then came before the HLT.
      // A wait that is over ends the HLT of its own loop all the same.
      if (bios_.wait_over(registers())) {
        halted_ = false;
        continue;
      }
      VirtualTime next = std::min(clock_.next_event(), until);
      if (next == kNever) {
        report(ReportKind::Runaway, "the processor halted and nothing is left to wake it");
        ok = false;
        break;
      }
      clock_.set(next);
      continue;
    }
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
    uint32_t begin = Linear(uint16_t(reg(UC_X86_REG_CS)), uint16_t(reg(UC_X86_REG_EIP)));
    uc_err err = uc_emu_start(uc_, begin, boundary_until_, 0, 0);
    poll_if_ = false;
    code_pages_->settle();
    if (err != UC_ERR_OK && far_return_ && (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT)) {
      // The wrong address after a RETF was not even mapped: the same repair.
      check_far_return(~0u);
      err = UC_ERR_OK;
    }
    if (far_return_fix_) {
      far_return_fix_ = false;
      set_reg(UC_X86_REG_EIP, far_return_ip_);
      continue;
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
      ok = false;
      break;
    }
    if (!stopped_by_hook_ && boundary_until_ != kNoUntil &&
        Linear(uint16_t(reg(UC_X86_REG_CS)), uint16_t(reg(UC_X86_REG_EIP))) == boundary_until_) {
      // The run ended at the boundary of at_instruction(). The translation that stops there
      // must not stop later runs.
      uc_ctl_remove_cache(uc_, boundary_until_, boundary_until_ + 1);
      boundary_until_ = kNoUntil;
      continue;
    }
    if (!stopped_by_hook_) {
      // The emulator ends a run by itself only at HLT (or at a boundary, above).
      Registers r = registers();
      if (peek8(Linear(r.cs, uint16_t(r.eip - 1))) != 0xF4) {
        report(ReportKind::CpuFault, "the emulator stopped at " + where(r.cs, r.eip) + " for no known reason");
        ok = false;
        break;
      }
      halted_ = true;
    }
    bool done = false;
    switch (stop_) {
      case StopReason::None: break;
      case StopReason::Return: done = goal.until_return; break;
      case StopReason::ProgramExit: done = goal.until_exit; break;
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
        ok = false;
        done = true;
        break;
    }
    if (done) break;
    if (over_limits(start, started_at)) {
      ok = false;
      break;
    }
  }
  if (--run_depth_ == 0) {
    stack_windows_.clear();
    pds_open_.clear();
    pds_answers_.clear();
    pds_allowed_.clear();
    if (!watched_psps_.empty()) forget_freed_images();
  }
  return ok;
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
  code_pages_->mark(address, size);  // translated, whether or not it runs now
  if (far_return_ && !check_far_return(address)) return;
  const BlockInfo& b = decode_block(address, size);
  // An interrupt has returned once its return address is reached, whether or not that block
  // runs in this slice: the next interrupt may be taken right there, before it.
  if (!open_interrupts_.empty() && address == open_interrupts_.back().return_linear) {
    OpenInterrupt& o = open_interrupts_.back();
    if (uint16_t(reg(UC_X86_REG_SS)) == o.ss && uint16_t(reg(UC_X86_REG_ESP)) == o.sp) {
      InterruptRecord& record = interrupt_log_[o.record];
      record.cost = counts_ - o.start;
      record.completed = true;
      open_interrupts_.pop_back();
    }
  }
  // Likewise a packet-interface call or upcall has returned when its return address is reached.
  if (!pds_open_.empty()) pds_returned(address);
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
    counts_.rep_iterations++;
  else
    counts_.instructions += executed;
  slice_instructions_ += b.count;
  clock_.add(b.count * config_.instruction_time);
  prev_rep_ = b.rep_last ? address + b.last : ~0u;
  far_return_ = b.far_return;
  far_return_pop_ = b.far_return_pop;
  current_block_ = address;
  current_block_size_ = size;
  current_block_stack_helper_ = b.stack_helper_last;
  if (pds_vector_ >= 0 && (address == vector(uint8_t(pds_vector_)).linear() || pds_receiver(address)))
    pds_block(address);

  int image = images_.empty() ? -1 : image_at(address);
  if (image >= 0) {
    counts_.watched_instructions += executed;
    if (image != current_image_) entered_watched(image);
  }
  current_image_ = image;
  for (auto& range : ranges_) {
    if (address >= range.begin && address < range.end) range.instructions += executed;
    if (address == range.begin && !iteration) range.entries++;
  }
  if (config_.track_interrupt_flag) {
    if (if_known_set_) {
      if_clear_run_ = 0;
    } else {
      if_clear_run_ += b.count;
      if (if_clear_run_ > counts_.longest_if_clear) counts_.longest_if_clear = if_clear_run_;
    }
  }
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

void MachineImpl::on_interrupt(uint32_t number) {
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  uint32_t eip = reg(UC_X86_REG_EIP);
  if (number == kTrapVector && cs == kRomSegment) {
    uint16_t id = bios_.trap_at(eip);
    if (id != kTrapNone) {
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
        call.r = registers();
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
  counts_.software_interrupts++;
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
  if (number == 0x21 && !open_interrupts_.empty())
    report(ReportKind::DosReentry, "INT 21h called inside a hardware interrupt, from " + where(cs, eip - 2));
  dispatch_interrupt(uint8_t(number), cs, uint16_t(eip));
}

void MachineImpl::log_io(uint16_t port, uint32_t value, int size, bool write) {
  if (!io_log_on_) return;
  // A long run keeps the most recent accesses only.
  if (io_log_.size() >= kIoLogLimit) io_log_.erase(io_log_.begin(), io_log_.begin() + kIoLogLimit / 2);
  io_log_.push_back(IoAccess{clock_.now(), port, value, uint8_t(size), write, current_block_});
}

uint32_t MachineImpl::on_in(uint32_t port, int size) {
  counts_.io_accesses++;
  uint32_t value = io_read(uint16_t(port), unsigned(size));
  log_io(uint16_t(port), value, size, false);
  return value;
}

void MachineImpl::on_out(uint32_t port, int size, uint32_t value) {
  counts_.io_accesses++;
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
  if (current_image_ >= 0) check_access(address, size, false);
}

void MachineImpl::on_write(uint32_t address, int size) {
  if (address + uint32_t(size) > kHighMemory && address < kMemorySize && high_memory_reports_++ < 8) {
    char text[96];
    std::snprintf(text, sizeof text, "write of %d bytes at %06X, above 1 MB (the A20 wrap)", size, address);
    report(ReportKind::HighMemory, text);
  }
  for (auto& stack : stacks_)
    if (address >= stack.begin && address < stack.end && address < stack.low) stack.low = address;
  if (current_image_ >= 0) check_access(address, size, true);
}

bool MachineImpl::on_invalid(uc_mem_type type, uint32_t address, int) {
  mem_fault_type_ = int(type);
  mem_fault_address_ = address;
  return false;
}

}  // namespace vpc
