// The records that the machine, its parts and its users share: registers and addresses, the configuration, counts, reports, results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpc/device.h"
#include "vpc/machine/rtc.h"

namespace vpc {

// FLAGS bits.
namespace cpu_flags {
constexpr uint32_t kCarry = 0x0001;
constexpr uint32_t kZero = 0x0040;
constexpr uint32_t kSign = 0x0080;
constexpr uint32_t kTrap = 0x0100;
constexpr uint32_t kInterrupt = 0x0200;
constexpr uint32_t kDirection = 0x0400;
constexpr uint32_t kOverflow = 0x0800;
}  // namespace cpu_flags

// A real-mode address.
struct FarAddress {
  uint16_t segment = 0;
  uint16_t offset = 0;
  uint32_t linear() const { return uint32_t{segment} * 16 + offset; }
  FarAddress operator+(uint16_t delta) const { return {segment, uint16_t(offset + delta)}; }
  bool operator==(const FarAddress&) const = default;
};

// The processor's registers as a test sets and reads them.
struct Registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0;
  uint32_t eip = 0;
  uint32_t eflags = 0x0202;  // bit 1 always reads 1; IF set
  uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;

  uint16_t ax() const { return uint16_t(eax); }
  uint16_t bx() const { return uint16_t(ebx); }
  uint16_t cx() const { return uint16_t(ecx); }
  uint16_t dx() const { return uint16_t(edx); }
  uint16_t si() const { return uint16_t(esi); }
  uint16_t di() const { return uint16_t(edi); }
  uint16_t bp() const { return uint16_t(ebp); }
  uint16_t sp() const { return uint16_t(esp); }
  uint8_t al() const { return uint8_t(eax); }
  uint8_t ah() const { return uint8_t(eax >> 8); }
  uint8_t bl() const { return uint8_t(ebx); }
  uint8_t bh() const { return uint8_t(ebx >> 8); }
  uint8_t cl() const { return uint8_t(ecx); }
  uint8_t ch() const { return uint8_t(ecx >> 8); }
  uint8_t dl() const { return uint8_t(edx); }
  uint8_t dh() const { return uint8_t(edx >> 8); }
  void set_ax(uint16_t v) { eax = (eax & 0xFFFF0000u) | v; }
  void set_bx(uint16_t v) { ebx = (ebx & 0xFFFF0000u) | v; }
  void set_cx(uint16_t v) { ecx = (ecx & 0xFFFF0000u) | v; }
  void set_dx(uint16_t v) { edx = (edx & 0xFFFF0000u) | v; }
  void set_si(uint16_t v) { esi = (esi & 0xFFFF0000u) | v; }
  void set_di(uint16_t v) { edi = (edi & 0xFFFF0000u) | v; }
  void set_bp(uint16_t v) { ebp = (ebp & 0xFFFF0000u) | v; }
  void set_sp(uint16_t v) { esp = (esp & 0xFFFF0000u) | v; }
  void set_al(uint8_t v) { eax = (eax & 0xFFFFFF00u) | v; }
  void set_ah(uint8_t v) { eax = (eax & 0xFFFF00FFu) | uint32_t{v} << 8; }
  void set_bl(uint8_t v) { ebx = (ebx & 0xFFFFFF00u) | v; }
  void set_bh(uint8_t v) { ebx = (ebx & 0xFFFF00FFu) | uint32_t{v} << 8; }
  void set_cl(uint8_t v) { ecx = (ecx & 0xFFFFFF00u) | v; }
  void set_ch(uint8_t v) { ecx = (ecx & 0xFFFF00FFu) | uint32_t{v} << 8; }
  void set_dl(uint8_t v) { edx = (edx & 0xFFFFFF00u) | v; }
  void set_dh(uint8_t v) { edx = (edx & 0xFFFF00FFu) | uint32_t{v} << 8; }
  bool carry() const { return eflags & cpu_flags::kCarry; }
  bool zero() const { return eflags & cpu_flags::kZero; }
  bool interrupts_enabled() const { return eflags & cpu_flags::kInterrupt; }
  void set_flag(uint32_t flag, bool on) { eflags = on ? (eflags | flag) : (eflags & ~flag); }
  bool operator==(const Registers&) const = default;
};
std::string ToString(const Registers& registers);  // one line, for failure messages

// A PCI location; bx() is the form the PCI BIOS takes in BX.
struct PciLocation {
  uint8_t bus = 0;
  uint8_t device = 0;    // 0-31
  uint8_t function = 0;  // 0-7
  uint16_t bx() const { return uint16_t(bus << 8 | device << 3 | function); }
  bool operator==(const PciLocation&) const = default;
};

constexpr int kNoIrq = -1;

enum class VdsMode : uint8_t {
  Absent,      // vector 4Bh null, bit 5 of 0040:007B clear
  Present,     // locks give the region's own physical address
  RefuseLock,  // present, but Lock DMA Region (8103h) fails with `vds_refusal_code`
};

// What the BIOS's handler of an unused hardware line does when that line fires.
enum class DefaultIrqHandler : uint8_t {
  SendEoi,   // end-of-interrupt to the 8259(s), then IRET
  MaskLine,  // set the line's bit in its 8259 mask register, end-of-interrupt, IRET
};

struct MachineConfig {
  // Virtual time that one guest instruction (and one REP iteration) takes.
  VirtualTime instruction_time = 10;
  // INT 15h AH=86h enables interrupts while it waits (as real BIOSes do); when false, virtual
  // time jumps over the wait and interrupts stay pending until the caller enables them.
  bool wait_enables_interrupts = true;
  bool timer_tick = true;              // the 8254's counter 0 drives IRQ 0 (18.2 Hz until reprogrammed)
  uint32_t boot_ticks = 0;             // BIOS tick count at power-on (0040:006C)
  // The real-time clock at power-on; the BIOS tick count then starts at its time of day and
  // boot_ticks is not used. Unset: 1 June 1996 at the time of day of boot_ticks.
  std::optional<CalendarTime> boot_time;
  bool pci_bios = true;                // false: INT 1Ah AH=B1h answers with carry set
  VdsMode vds = VdsMode::Absent;
  uint8_t vds_refusal_code = 0x01;     // "region not in contiguous memory"
  // The physical address a granted lock reports, as a memory manager that remaps memory
  // would; by default the region's own address (no paging).
  std::optional<uint32_t> vds_lock_physical;
  DefaultIrqHandler irq_default[16] = {};  // SendEoi for every line unless changed
  // Host folders searched for programs (each is also a DOS drive, C: first).
  std::vector<std::string> program_path;
  // The command interpreter shows its prompt and every command line it runs on the screen, and
  // a line end and the prompt again when the program has ended, as COMMAND.COM does; off, the
  // screen holds only what programs write.
  bool shell_prompt = false;
  // DOS environment of every program, in this order.
  std::vector<std::pair<std::string, std::string>> environment = {{"COMSPEC", "C:\\COMMAND.COM"},
                                                                  {"PATH", "C:\\"}};
  // A run, call or advance that executes more guest instructions than this stops and reports a
  // runaway (so a hung guest fails a test instead of hanging it).
  uint64_t instruction_limit = 2'000'000'000;
  // Likewise for the virtual time that passes (unset: no limit).
  std::optional<VirtualTime> time_limit;
  // Write guard: programs started with run() are watched (their own memory blocks are theirs);
  // a watched program's code may also write this many bytes below the stack pointer of the
  // context that entered it (an interrupt frame built on the caller's stack).
  bool guard_programs = true;
  uint16_t caller_stack_window = 512;
  // The buffers a watched program is given are registered by tests (allow_writes); where no
  // one can name them (the command line running arbitrary programs), this lets a watched
  // program write anywhere in the memory of the program that is running (its caller).
  bool guard_allows_caller_memory = false;
  // Reads EFLAGS at every block to find the longest run with IF clear (costs speed).
  bool track_interrupt_flag = false;
  // The iterations of REP MOVS/STOS/LODS/CMPS/SCAS, and of a LOOP onto itself, run on the
  // host in one step wherever nothing could tell (no interrupt, event, boundary, guard finding
  // or code inside them); false runs each one in the emulator, as the tests that compare the
  // two need.
  bool host_steps = true;
  // The machine takes over the emulator of one destroyed before it in this process, with the
  // translations of the code that ran there (each checked against memory before it runs
  // again); false starts a new emulator, as the tests that compare the two need.
  bool reuse_emulator = true;
};

// Counts of executed guest work. All differences of two snapshots are meaningful.
struct ExecutionCounts {
  uint64_t instructions = 0;     // a REP string instruction counts once ...
  uint64_t rep_iterations = 0;   // ... and its iterations are counted here
  uint64_t io_accesses = 0;      // IN/OUT (each element of INS/OUTS)
  uint64_t pci_bios_calls = 0;   // INT 1Ah AH=B1h
  uint64_t software_interrupts = 0;
  uint64_t hardware_interrupts = 0;
  uint64_t watched_instructions = 0;  // instructions executed inside watched program images
  uint64_t longest_if_clear = 0;      // instructions; only with track_interrupt_flag
  ExecutionCounts operator-(const ExecutionCounts& earlier) const;
};

// One hardware interrupt, from its delivery to the IRET that returned to the interrupted code.
struct InterruptRecord {
  int line = 0;
  uint8_t vector = 0;
  VirtualTime time = 0;
  bool completed = false;
  ExecutionCounts cost;  // valid when completed
};

struct IoAccess {
  VirtualTime time;
  uint16_t port;
  uint32_t value;
  uint8_t size;  // bytes
  bool write;
  uint32_t block;  // linear address of the guest code block that made the access
};

enum class ReportKind : uint8_t {
  Unsupported,     // a BIOS or DOS function the machine lacks
  CpuFault,        // divide error, invalid opcode, unmapped memory, ...
  WriteOutside,    // a watched program wrote outside its memory, buffers and stack window
  SegmentOverrun,  // a watched program's access passed offset 0xFFFF of its segment
  HighMemory,      // an access at or above 1 MB (the A20 wrap)
  DosReentry,      // INT 21h called inside a hardware interrupt
  Halted,          // HLT with interrupts disabled: the processor would never wake
  Runaway,         // instruction limit reached, or a wait that can never end
  RomWrite,        // a write into the ROM area
};
const char* ReportKindName(ReportKind kind);

struct Report {
  ReportKind kind;
  VirtualTime time;
  std::string text;  // e.g. "INT 21h AH=3Dh not supported, called from 1234:0567"
};

struct ProgramResult {
  std::string command_line;
  int exit_code = -1;       // -1: the program did not end (see the machine's reports)
  bool resident = false;    // ended with INT 21h AH=31h (or INT 27h)
  uint16_t psp = 0;         // its program segment prefix (still valid when resident)
  std::string stdout_text;  // what it wrote to standard output (handle 1, functions 02h/06h/09h)
  std::string stderr_text;  // handle 2
  std::string output;       // everything it put on the screen, in order (teletype included)
  ExecutionCounts counts;
  bool builtin = false;     // a command of the interpreter itself (SET): no program ran
};

// PCI BIOS fault injection.
struct PciBiosFault {
  uint16_t ax = 0;             // the function (B101h..B10Dh)
  int bx = -1;                 // -1: any location
  int di = -1;                 // -1: any register number
  uint8_t code = 0x87;         // returned in AH with carry set
  int count = -1;              // calls it still applies to; -1 forever
};
struct PciBiosFaults {
  bool clobber_registers = false;  // every call scrambles the registers a BIOS may change
  std::vector<PciBiosFault> errors;
};

// A vector that a watched program set through DOS.
struct VectorChange {
  uint16_t psp;  // the program whose code asked
  uint8_t vector;
  FarAddress before, after;
};

struct VdsLock {
  uint32_t physical;
  uint32_t size;
};

// SET NAME=VALUE as COMMAND.COM does it on ENVIRONMENT: the name in upper case, the variable
// moved to the end, an empty value removing it. False when ASSIGNMENT has no '=' or no name.
bool SetVariable(std::vector<std::pair<std::string, std::string>>& environment, std::string_view assignment);

}  // namespace vpc
