// The public face of the virtual PC: runs programs, calls into the guest for tests, lets time pass.
#include "vpc/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "vpc/machine/machine_impl.h"

namespace vpc {

std::string ToString(const Registers& r) {
  char text[256];
  // The text is at most 175 characters, so the 256 bytes always hold it. EIP and ESP are printed
  // in full, the flags only as their low 16 bits.
  std::snprintf(text, sizeof text,
                "eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X "
                "cs:eip=%04X:%08X ds=%04X es=%04X fs=%04X gs=%04X ss=%04X flags=%04X",
                r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.cs, r.eip, r.ds, r.es, r.fs,
                r.gs, r.ss, r.eflags & 0xFFFF);
  return text;
}

// The switch has no default, so that a compiler can warn when a new kind is missing here; a value
// that is none of the enumerators falls through to "?".
const char* ReportKindName(ReportKind kind) {
  switch (kind) {
    case ReportKind::Unsupported: return "unsupported";
    case ReportKind::CpuFault: return "cpu fault";
    case ReportKind::WriteOutside: return "write outside";
    case ReportKind::SegmentOverrun: return "segment overrun";
    case ReportKind::HighMemory: return "high memory";
    case ReportKind::DosReentry: return "DOS reentry";
    case ReportKind::Halted: return "halted";
    case ReportKind::Runaway: return "runaway";
    case ReportKind::RomWrite: return "ROM write";
  }
  return "?";
}

// E must be the earlier snapshot of the same running totals: run() takes one before the program
// and subtracts it from the totals after it.
ExecutionCounts ExecutionCounts::operator-(const ExecutionCounts& e) const {
  ExecutionCounts d;
  d.instructions = instructions - e.instructions;
  d.rep_iterations = rep_iterations - e.rep_iterations;
  d.io_accesses = io_accesses - e.io_accesses;
  d.pci_bios_calls = pci_bios_calls - e.pci_bios_calls;
  d.software_interrupts = software_interrupts - e.software_interrupts;
  d.hardware_interrupts = hardware_interrupts - e.hardware_interrupts;
  d.watched_instructions = watched_instructions - e.watched_instructions;
  d.longest_if_clear = longest_if_clear;  // a maximum, not a sum: the later one's
  return d;
}

Machine::Machine(MachineConfig config) : impl_(std::make_unique<MachineImpl>(std::move(config))) {}
// Defined here and not in the header because the unique_ptr needs the complete MachineImpl to
// delete it.
Machine::~Machine() = default;

const MachineConfig& Machine::config() const { return impl_->config_; }

// ---- devices

DeviceContext Machine::device_context(int irq) {
  // kNoIrq passes for a device without an interrupt line; the others are 0 to 15, the inputs of
  // the two interrupt controllers.
  if (irq != kNoIrq && (irq < 0 || irq > 15)) throw std::invalid_argument("interrupt line out of range");
  // The context points into this machine, so a device must not use it after the machine is gone.
  return DeviceContext{&impl_->clock_, impl_.get(), impl_->make_pin(irq)};
}

void Machine::plug(PciLocation location, PciFunction* function) {
  // PCI gives the device number five bits and the function number three.
  if (location.device > 31 || location.function > 7) throw std::invalid_argument("bad PCI location");
  impl_->pci_.plug(location.bx(), function);
}

// This only keeps the device alive; it answers at no PCI location until plug() is called with its
// pointer.
void Machine::own(std::unique_ptr<PciFunction> device) { impl_->owned_devices_.push_back(std::move(device)); }
void Machine::keep_object(std::shared_ptr<void> object) { impl_->kept_.push_back(std::move(object)); }

// ---- programs

ProgramResult Machine::run(std::string_view command_line) {
  MachineImpl& m = *impl_;
  ProgramResult result;
  result.command_line = std::string(command_line);
  if (m.config_.shell_prompt) m.dos_.show_command(command_line);
  // The consoles keep growing from run to run, so the lengths before the program mark where its
  // own output begins. They are taken after show_command(), which keeps the echoed command line
  // out of the result.
  size_t transcript_start = m.console_.transcript_text().size();
  size_t stdout_start = m.console_.stdout_text().size();
  size_t stderr_start = m.console_.stderr_text().size();
  ExecutionCounts start = m.measure_.counts;
  Registers saved = m.registers();
  Registers entry;
  // A shell builtin fills the result by itself and short-circuits the test, so nothing is loaded.
  // When start_program() fails, the guest does not run either, but the counts, output and
  // registers below are still settled.
  if (!m.dos_.shell_builtin(command_line, &result) && m.dos_.start_program(command_line, &result, &entry)) {
    m.set_registers(entry);
    m.halted_ = false;
    MachineImpl::Goal goal;
    goal.until_exit = true;
    m.execute(goal);
    m.dos_.finish_program(&result);
  }
  m.set_registers(saved);
  m.halted_ = false;
  result.counts = m.measure_.counts - start;
  result.output = m.console_.transcript_text().substr(transcript_start);
  result.stdout_text = m.console_.stdout_text().substr(stdout_start);
  result.stderr_text = m.console_.stderr_text().substr(stderr_start);
  // Shown after the output has been cut out, so the new prompt is not part of the result.
  if (m.config_.shell_prompt) m.dos_.show_prompt();
  return result;
}

const std::vector<std::pair<std::string, std::string>>& Machine::environment() const { return impl_->dos_.environment(); }

std::vector<ProgramResult> Machine::run_all(std::string_view command_lines) {
  std::vector<ProgramResult> results;
  size_t p = 0;
  // P may equal the size, for an empty last command, and the step past the end then stops the
  // loop. "a;;b" gives two results, since blank commands are skipped. A semicolon always
  // separates; there is no quoting.
  while (p <= command_lines.size()) {
    size_t q = command_lines.find(';', p);
    if (q == std::string_view::npos) q = command_lines.size();
    std::string_view line = command_lines.substr(p, q - p);
    if (line.find_first_not_of(" \t") != std::string_view::npos) results.push_back(run(line));
    p = q + 1;
  }
  return results;
}

// ---- the wiring of the parts

// As the board and POST connect them: counter 0 of the 8254 drives IRQ 0, code written by a
// part reaches the processor's translation cache, the PCI BIOS's calls are counted, and the
// BIOS and DOS start.
void MachineImpl::connect_parts() {
  // The hooks are set before the ROM is built and DOS boots, so that what those steps report
  // already reaches them. code_changed() takes an end address, one past the last byte, hence the
  // sum.
  memory_.on_code_written = [this](uint32_t address, size_t size) { code_changed(address, uint32_t(address + size)); };
  bios_.on_pci_bios_call = [this] { measure_.counts.pci_bios_calls++; };
  bios_.build_rom();
  bios_.init_data();
  dos_.boot();
  if (config_.timer_tick)
    pit_.connect_irq0([this] {
      // The line is lowered again at once so that the next tick makes a new rising edge.
      pic_.set_input(0, true);  // the timer's output is an edge
      pic_.set_input(0, false);
    });
}

// The clock is not moved here: the time is noted and the processor asked to stop, and the jump is
// left to whoever handles that stop. The time must be stored before the request.
void MachineImpl::jump_time(VirtualTime at) {
  time_jump_ = at;
  request_stop(StopReason::TimeJump);
}

// Both limits count from the START values the caller took, not from power-on, and reaching a limit
// exactly is still allowed. The instruction limit is tested first, so it names the cause when both
// are passed. A time limit that is not set is not tested.
bool MachineImpl::over_limits(uint64_t start, VirtualTime started_at) {
  std::string what;
  if (executed_so_far() - start > config_.instruction_limit)
    what = "more than " + std::to_string(config_.instruction_limit) + " instructions";
  else if (config_.time_limit && clock_.now() - started_at > *config_.time_limit) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", double(*config_.time_limit) / kSecond);
    what = std::string("more than ") + seconds + " s of virtual time";
  } else {
    return false;
  }
  Registers r = registers();
  report(ReportKind::Runaway, what + " without finishing; at " + where(r.cs, r.eip));
  return true;
}

// ---- the test client

uint16_t Machine::client_psp() { return impl_->dos_.client_psp(); }

// A stack near the top of the client's own segment, with DS and ES on the same segment. Flags
// 0x0202 are the interrupt flag and bit 1, which is always set on x86.
Registers Machine::client_registers() {
  Registers r;
  r.ds = r.es = r.ss = client_psp();
  r.esp = 0xFFF0;
  r.eflags = 0x0202;
  return r;
}

// Calls guest code as if from a stub in ROM: the return address on the guest's stack is
// client_return, and execution goes on until the call comes back there. Registers, halt state and
// current PSP are then put back, so a call may be made in the middle of other work; changes to
// memory and the time spent remain.
static Registers ClientCall(MachineImpl& m, bool interrupt, uint8_t vector, FarAddress target, const Registers& in) {
  uint16_t client = m.dos_.client_psp();
  const uint16_t client_return = m.bios_.rom().client_return;
  Registers saved = m.registers();
  bool saved_halted = m.halted_;
  uint16_t saved_psp = m.dos_.current_psp();
  Registers r = in;
  // SS of 0 means that the caller gave no stack: the client's is used, from offset 0xFFF0, with
  // the upper half of ESP kept.
  if (r.ss == 0) {
    r.ss = client;
    r.esp = (r.esp & 0xFFFF0000u) | 0xFFF0;
  }
  r.cs = kRomSegment;
  r.eip = client_return;
  m.set_registers(r);
  if (interrupt) {
    // The report does not stop the call; it goes on as asked.
    if (vector == 0x21 && m.measure_.in_interrupt())
      m.report(ReportKind::DosReentry, "INT 21h called by the test client inside a hardware interrupt");
    m.measure_.counts.software_interrupts++;
    m.dispatch_interrupt(vector, kRomSegment, client_return);
  } else {
    // The frame a far CALL pushes: with SP 0xFFF0, the offset goes to 0xFFEC and the segment to
    // 0xFFEE, and SP becomes 0xFFEC. The 16-bit arithmetic wraps within the segment as a 16-bit
    // stack does.
    uint16_t sp = uint16_t(r.esp - 4);
    m.poke16(MachineImpl::Linear(r.ss, sp), client_return);
    m.poke16(MachineImpl::Linear(r.ss, uint16_t(sp + 2)), kRomSegment);
    m.set_reg(UC_X86_REG_ESP, (r.esp & 0xFFFF0000u) | sp);
    m.set_reg(UC_X86_REG_CS, target.segment);
    m.set_reg(UC_X86_REG_EIP, target.offset);
  }
  m.halted_ = false;
  m.dos_.set_current_psp(client);
  m.measure_.call_began();
  MachineImpl::Goal goal;
  goal.until_return = true;
  m.execute(goal);
  // Read before the saved registers are restored, since these are what the called code returns.
  Registers out = m.registers();
  m.measure_.call_ended();
  m.set_registers(saved);
  m.halted_ = saved_halted;
  m.dos_.set_current_psp(saved_psp);
  return out;
}

Registers Machine::call_interrupt(uint8_t vector, const Registers& in) {
  return ClientCall(*impl_, true, vector, {}, in);
}

Registers Machine::far_call(FarAddress target, const Registers& in) { return ClientCall(*impl_, false, 0, target, in); }

const ExecutionCounts& Machine::last_call() const { return impl_->measure_.last_call(); }

FarAddress Machine::client_alloc(size_t bytes) { return impl_->dos_.client_alloc(bytes); }

FarAddress Machine::place(const void* bytes, size_t size) {
  FarAddress at = client_alloc(size);
  // The routine gets a segment of its own starting at offset 0: a block at 1234:0010 becomes
  // 1235:0000. This is the same byte only if the block starts on a 16-byte boundary.
  FarAddress own{uint16_t(at.linear() / 16), 0};
  impl_->load_code(own.linear(), bytes, size);
  return own;
}

FarAddress Machine::host_routine(std::function<void(Registers&)> body) {
  MachineImpl& m = *impl_;
  if (m.host_routines_.size() >= size_t(Bios::kHostRoutines)) throw std::runtime_error("too many host routines");
  m.host_routines_.push_back(std::move(body));
  // Each routine has a 3-byte entry in the ROM, in order of registration: the third one is at host
  // + 6. Entries are not given back, so kHostRoutines bounds the calls over the machine's life.
  return FarAddress{kRomSegment, uint16_t(m.bios_.rom().host + 3 * (m.host_routines_.size() - 1))};
}

// ---- memory

void Machine::read(uint32_t linear, void* data, size_t size) const {
  if (!impl_->read(linear, data, size)) throw std::out_of_range("read outside guest memory");
}

void Machine::write(uint32_t linear, const void* data, size_t size) {
  // Added in 64 bits, since an address near 4 GB plus the size would wrap in 32 bits and pass the
  // test.
  if (uint64_t{linear} + size > kMemorySize) throw std::out_of_range("write outside guest memory");
  impl_->load_code(linear, data, size);
}

std::vector<uint8_t> Machine::read_bytes(FarAddress at, size_t size) const {
  std::vector<uint8_t> bytes(size);
  // The index is cut to 16 bits, so a read of more than 64 KB starts again from AT.
  for (size_t i = 0; i < size; i++) bytes[i] = impl_->peek8((at + uint16_t(i)).linear());
  return bytes;
}

void Machine::write_bytes(FarAddress at, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) impl_->poke8((at + uint16_t(i)).linear(), bytes[i]);
  // Told once after the last byte is in place, so that translations of old code in this range are
  // dropped. write8(), write16() and write32() come through here too and may therefore patch code.
  impl_->memory_.code_written(at.linear(), bytes.size());
}

uint8_t Machine::read8(FarAddress at) const { return impl_->peek8(at.linear()); }
uint16_t Machine::read16(FarAddress at) const {
  return uint16_t(read8(at) | read8(at + 1) << 8);
}
// The high word is widened before the shift; as a plain int, a set bit 15 would be shifted into
// the sign.
uint32_t Machine::read32(FarAddress at) const { return read16(at) | uint32_t(read16(at + 2)) << 16; }
void Machine::write8(FarAddress at, uint8_t value) { write_bytes(at, {value}); }
void Machine::write16(FarAddress at, uint16_t value) { write_bytes(at, {uint8_t(value), uint8_t(value >> 8)}); }
void Machine::write32(FarAddress at, uint32_t value) {
  write_bytes(at, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

// Stops at a zero byte or after MAX characters; the result does not tell which.
std::string Machine::read_string(FarAddress at, size_t max) const {
  std::string s;
  for (size_t i = 0; i < max; i++) {
    char c = char(read8(at + uint16_t(i)));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

FarAddress Machine::vector(uint8_t number) const { return impl_->vector(number); }
void Machine::set_vector(uint8_t number, FarAddress handler) { impl_->set_vector(number, handler); }
std::vector<std::pair<uint32_t, uint32_t>> Machine::blocks_of(uint16_t psp) const { return impl_->dos_.blocks_of(psp); }

// ---- time and interrupts

VirtualTime Machine::now() const { return impl_->clock_.now(); }
Clock& Machine::clock() { return impl_->clock_; }

// Time passes by running the ROM's idle code, with interrupts enabled, until the clock reaches the
// goal, so the guest's handlers run as they would while a program waits. The idle code has its own
// stack, which keeps interrupt frames off the interrupted program's.
void Machine::advance(VirtualTime duration) {
  MachineImpl& m = *impl_;
  Registers saved = m.registers();
  bool saved_halted = m.halted_;
  Registers idle;
  idle.cs = kRomSegment;
  idle.eip = m.bios_.rom().idle;
  idle.ss = kIdleStackSegment;
  idle.esp = kIdleStackTop;
  idle.eflags = 0x0202;
  m.set_registers(idle);
  m.halted_ = false;
  MachineImpl::Goal goal;
  goal.until = m.clock_.now() + duration;
  goal.until_idle = true;
  m.execute(goal);
  m.set_registers(saved);
  m.halted_ = saved_halted;
}

void Machine::pulse_irq(int irq) {
  // Raised and lowered, so that each call makes one rising edge. Left high, the line could give no
  // further edge.
  impl_->pic_.set_input(irq, true);
  impl_->pic_.set_input(irq, false);
}

InterruptPin& Machine::test_pin(int irq) {
  MachineImpl& m = *impl_;
  // The pin is made on first use and kept, so later calls for the same line return the same one.
  // IRQ indexes the array directly and must be a valid line.
  if (!m.test_pins_[irq]) m.test_pins_[irq] = m.make_pin(irq);
  return *m.test_pins_[irq];
}

uint8_t Machine::pic_mask(bool slave) const { return impl_->pic_.mask(slave); }
uint8_t Machine::pic_in_service(bool slave) const { return impl_->pic_.in_service(slave); }
uint8_t Machine::pic_requests(bool slave) const { return impl_->pic_.requests(slave); }

void Machine::press_key(uint16_t key) { impl_->bios_.press_key(key); }

void Machine::type(std::string_view text) {
  // A character no key makes is sent with scan code 0, so byte 0xE9 becomes 0x00E9; ParseKeys()
  // refuses such a character instead.
  for (char c : text) press_key(KeyFor(c) ? KeyFor(c) : uint8_t(c));
}

void Machine::type_at(VirtualTime at, std::vector<uint16_t> keys) { impl_->bios_.type_at(at, std::move(keys)); }

// ---- firmware

PciBiosFaults& Machine::pci_bios_faults() { return impl_->bios_.pci_faults(); }
const std::vector<VdsLock>& Machine::vds_locks() const { return impl_->bios_.vds_locks(); }

// ---- observation

const Console& Machine::console() const { return impl_->console_; }
Console& Machine::console() { return impl_->console_; }
// A copy, so a test can keep it and subtract it from a later one.
ExecutionCounts Machine::counts() const { return impl_->measure_.counts; }

// The number returned is what range_instructions() and range_entries() take. With more than
// kBitRanges ranges, counting_step() leaves its loops to the emulator, which makes long delay
// loops slower.
int Machine::count_range(uint32_t begin, uint32_t end) {
  return impl_->measure_.add_range(begin, end);
}
uint64_t Machine::range_instructions(int range) const { return impl_->measure_.range(range).instructions; }
uint64_t Machine::range_entries(int range) const { return impl_->measure_.range(range).entries; }

const std::vector<InterruptRecord>& Machine::interrupt_log() const { return impl_->measure_.interrupt_log(); }
void Machine::clear_interrupt_log() {
  impl_->measure_.clear_interrupt_log();
}
const std::vector<IoAccess>& Machine::io_log() const { return impl_->measure_.io_log(); }
void Machine::clear_io_log() { impl_->measure_.clear_io_log(); }
void Machine::set_io_log(bool on) { impl_->measure_.set_io_log(on); }

// ---- guards

const std::vector<Report>& Machine::reports() const { return impl_->reports_; }

std::string Machine::reports_text() const {
  std::string text;
  for (const auto& r : impl_->reports_) {
    char when[32];
    std::snprintf(when, sizeof when, "[%.6f s] ", double(r.time) / kSecond);
    text += when + std::string(ReportKindName(r.kind)) + ": " + r.text + "\n";
  }
  if (impl_->suppressed_reports_) text += std::to_string(impl_->suppressed_reports_) + " more reports suppressed\n";
  return text;
}

// Counts only the reports kept in the list; suppressed ones have no kind recorded here and are
// left out.
size_t Machine::report_count(ReportKind kind) const {
  size_t n = 0;
  for (const auto& r : impl_->reports_) n += r.kind == kind;
  return n;
}

void Machine::clear_reports() {
  impl_->reports_.clear();
  // The counters go with the list, or the next reports_text() would still mention reports
  // suppressed before the clearing.
  impl_->suppressed_reports_ = 0;
  impl_->high_memory_reports_ = 0;
}

void Machine::watch_program(uint16_t psp) { impl_->guard_.watch(psp); }
void Machine::unwatch_program(uint16_t psp) { impl_->guard_.unwatch(psp); }
void Machine::allow_writes(uint32_t begin, uint32_t end) { impl_->guard_.allow_writes(begin, end); }
void Machine::clear_allowed_writes() { impl_->guard_.clear_allowed_writes(); }
void Machine::watch_packet_interface(uint8_t vector) { impl_->guard_.watch_packet_interface(vector); }

// Returns the id for stack_depth() and reset_stack(). While a range is watched, rep_step() leaves
// REP stores that touch it to the emulator.
int Machine::watch_stack(uint32_t begin, uint32_t end) { return impl_->measure_.watch_stack(begin, end); }
uint32_t Machine::stack_depth(int id) const { return impl_->measure_.stack_depth(id); }
void Machine::reset_stack(int id) { impl_->measure_.reset_stack(id); }

}  // namespace vpc
