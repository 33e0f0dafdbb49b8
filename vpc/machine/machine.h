// The virtual PC as tests, the command line and the benchmark drive it.
//
// A Machine is a 386-class PC in real mode: 1 MB of memory (plus the 64 KB above it, mapped so
// that an access past 1 MB is reported instead of crashing), a ROM BIOS with a PCI BIOS and
// optional Virtual DMA Services, two cascaded 8259s, an 18.2 Hz timer tick, a virtual PCI bus
// and a small DOS with a command interpreter. Everything runs on virtual time; nothing depends
// on host time, so the same inputs always give the same instruction counts and times.
//
// Typical use:
//   vpc::Machine m(config);
//   auto& nic = m.emplace_device<vpc::Q7Controller>({1, 1, 0}, 11, q7_config);
//   auto r = m.run("q7 0x60");                    // exit code, resident, stdout, ...
//   vpc::Registers in = m.client_registers();
//   in.eax = 0x01FF;
//   vpc::Registers out = m.call_interrupt(0x60, in);
//   EXPECT_TRUE(m.reports().empty()) << m.reports_text();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpc/device.h"
#include "vpc/machine/console.h"
#include "vpc/machine/map_file.h"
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

// The key that types character C on a US keyboard, as INT 16h returns it (scan code high,
// character low); 0 for a character no key makes.
uint16_t KeyFor(char c);
// The keys of TEXT, in which {Name} stands for a key of its own: {Esc}, {Enter}, {Tab},
// {Backspace}, {F1} to {F12}, {Up}, {Down}, {Left}, {Right}, {Home}, {End}, {PgUp}, {PgDn},
// {Ins}, {Del}, {Ctrl-A} to {Ctrl-Z}, {Ctrl-Break}; "{{" is "{" and a line end is Enter. Names
// are matched without regard to case. Nothing, with the reason in *error, when TEXT names a key
// that does not exist or holds a character that no key makes.
std::optional<std::vector<uint16_t>> ParseKeys(std::string_view text, std::string* error);

// SET NAME=VALUE as COMMAND.COM does it on ENVIRONMENT: the name in upper case, the variable
// moved to the end, an empty value removing it. False when ASSIGNMENT has no '=' or no name.
bool SetVariable(std::vector<std::pair<std::string, std::string>>& environment, std::string_view assignment);

class MachineImpl;

class Machine {
 public:
  explicit Machine(MachineConfig config = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineConfig& config() const;

  // ---- Devices
  // A context whose interrupt pin drives line IRQ (0-15; kNoIrq for none). The line becomes
  // level-triggered (a PCI line, which several pins may share).
  DeviceContext device_context(int irq);
  // Plugs FUNCTION (not owned; it must outlive the machine) at LOCATION.
  void plug(PciLocation location, PciFunction* function);
  // Builds a device from a fresh device_context(IRQ) and the arguments, plugs and owns it.
  template <class Device, class... Args>
  Device& emplace_device(PciLocation location, int irq, Args&&... args) {
    auto device = std::make_unique<Device>(device_context(irq), std::forward<Args>(args)...);
    Device& ref = *device;
    plug(location, device.get());
    own(std::move(device));
    return ref;
  }

  // Keeps OBJECT until the machine goes. Kept objects are destroyed after the devices and before
  // the clock, the latest first: a wire and the peers attached to it, which detach from it and
  // cancel their clock events when they go, can be handed over in the order they were made.
  template <class T>
  T& keep(std::unique_ptr<T> object) {
    T& ref = *object;
    keep_object(std::shared_ptr<void>(std::move(object)));
    return ref;
  }

  // ---- DOS
  // Runs one command line ("q7 -d 0x60") to its end. The program is looked up in the
  // configured folders (NAME, NAME.COM, NAME.EXE; case does not matter). "SET NAME=VALUE"
  // (and SET alone, which lists them) changes the environment of the programs after it.
  ProgramResult run(std::string_view command_line);
  // The variables that programs started now get (MachineConfig::environment, then SET).
  const std::vector<std::pair<std::string, std::string>>& environment() const;
  // Runs command lines separated by ';' one after another; resident programs stay.
  std::vector<ProgramResult> run_all(std::string_view command_lines);

  // ---- The test client: a DOS program of the test's own (PSP, memory, stack), made on first
  // use. Calls run on its stack unless the given SS is not 0.
  uint16_t client_psp();
  // DS = ES = SS = the client's segment, SP its stack top, IF set.
  Registers client_registers();
  // Issues software interrupt VECTOR as the processor would (flags, CS, IP pushed, IF and TF
  // cleared, CS:IP from the vector table) and runs until the handler returns to the client.
  Registers call_interrupt(uint8_t vector, const Registers& in);
  // Far-calls TARGET with a return address to the client; runs until it returns (RETF).
  Registers far_call(FarAddress target, const Registers& in);
  // Work done by the last call_interrupt/far_call (innermost if nested).
  const ExecutionCounts& last_call() const;
  // Zeroed memory in the client's segment (16-byte aligned), valid for the machine's life.
  FarAddress client_alloc(size_t bytes);
  // Copies code or data to fresh client memory at offset 0 of its own paragraph, so that a
  // blob assembled at origin 0 runs where it lands.
  FarAddress place(const void* bytes, size_t size);
  // A guest routine `int TRAP; retf` that calls BODY with the registers at the call (far
  // return address on the stack) and continues with the registers BODY leaves. BODY may call
  // call_interrupt() or far_call() itself.
  FarAddress host_routine(std::function<void(Registers&)> body);

  // ---- Memory (physical addresses; FarAddress forms for convenience)
  void read(uint32_t linear, void* data, size_t size) const;
  void write(uint32_t linear, const void* data, size_t size);
  std::vector<uint8_t> read_bytes(FarAddress at, size_t size) const;
  void write_bytes(FarAddress at, const std::vector<uint8_t>& bytes);
  uint8_t read8(FarAddress at) const;
  uint16_t read16(FarAddress at) const;
  uint32_t read32(FarAddress at) const;
  void write8(FarAddress at, uint8_t value);
  void write16(FarAddress at, uint16_t value);
  void write32(FarAddress at, uint32_t value);
  std::string read_string(FarAddress at, size_t max = 256) const;  // up to a zero byte
  FarAddress vector(uint8_t number) const;
  void set_vector(uint8_t number, FarAddress handler);
  // Start and end (exclusive) of every memory block a program owns, as linear addresses.
  std::vector<std::pair<uint32_t, uint32_t>> blocks_of(uint16_t psp) const;

  // ---- Time and interrupts
  VirtualTime now() const;
  Clock& clock();
  // Lets DURATION of virtual time pass with the processor idle in a ROM `sti; hlt` loop, so
  // that pending interrupts are taken.
  void advance(VirtualTime duration);
  // An edge on line IRQ (as an ISA device would make).
  void pulse_irq(int irq);
  // A level-sensitive pin of the test's own on line IRQ (shared with any device there).
  InterruptPin& test_pin(int irq);
  uint8_t pic_mask(bool slave) const;       // the mask register
  uint8_t pic_in_service(bool slave) const;
  uint8_t pic_requests(bool slave) const;
  // The keyboard: keys queued for INT 16h (character code in the low byte, scan code high).
  void press_key(uint16_t key);
  // Each character as the key that makes it on a US keyboard ("\n" is Enter).
  void type(std::string_view text);
  // Queues KEYS when virtual time reaches AT. Until then a program that waits for a key (INT
  // 16h AH=00h, DOS console input) waits with interrupts enabled instead of being stopped.
  void type_at(VirtualTime at, std::vector<uint16_t> keys);

  // Runs HOOK once, between two guest instructions, when N more instructions have executed
  // (REP iterations counting as instructions, as in ExecutionCounts); an interrupt that it
  // raises is delivered right at that boundary when IF is set there, as the processor would.
  void at_instruction(uint64_t n, std::function<void()> hook);

  // ---- Firmware faults and state
  PciBiosFaults& pci_bios_faults();
  const std::vector<VdsLock>& vds_locks() const;  // regions locked and not yet unlocked

  // ---- Observation
  const Console& console() const;
  Console& console();
  ExecutionCounts counts() const;
  // Counts of code executed inside [BEGIN, END) (linear), for attribution to an image.
  int count_range(uint32_t begin, uint32_t end);
  uint64_t range_instructions(int range) const;
  // How often execution arrived at BEGIN by a jump, call or return (blocks run that begin
  // there): for a range that begins at a routine, the calls of it.
  uint64_t range_entries(int range) const;
  const std::vector<InterruptRecord>& interrupt_log() const;
  void clear_interrupt_log();
  const std::vector<IoAccess>& io_log() const;
  void clear_io_log();
  void set_io_log(bool on);

  // ---- Guards
  const std::vector<Report>& reports() const;
  std::string reports_text() const;  // one line each
  size_t report_count(ReportKind kind) const;
  void clear_reports();
  // Watches the program whose PSP is given (run() does this for every program it starts
  // unless guard_programs is off).
  void watch_program(uint16_t psp);
  void unwatch_program(uint16_t psp);
  // A buffer handed to the watched programs, which they may write.
  void allow_writes(uint32_t begin, uint32_t end);
  void allow_writes(FarAddress at, size_t size) { allow_writes(at.linear(), at.linear() + uint32_t(size)); }
  void clear_allowed_writes();
  // Teaches the guard the buffers of the Packet Driver Specification, for the packet driver
  // whose entry software interrupt VECTOR points at (however a caller enters it: INT, or PUSHF
  // and a far call). A watched program may write, while a call is in progress, the buffer that
  // the call hands it (get_address: ES:DI, CX bytes; send_pkt and as_send_pkt: DS:SI, CX
  // bytes); and the buffer that a receiver answers to its first upcall (ES:DI, CX bytes), from
  // that answer until the second upcall with that buffer returns. Receivers are the routines
  // that successful access_type calls registered. Nothing else of a caller is writable.
  void watch_packet_interface(uint8_t vector);
  // Vectors that watched programs set through DOS (INT 21h AH=25h), in order.
  const std::vector<VectorChange>& vector_changes() const;
  // What is wrong with DOS's memory arena (the MCB chain from the first block to the top of
  // conventional memory); empty while it is intact.
  std::string arena_problems() const;
  // Interrupt vectors that point into memory DOS holds as free (a program removed without
  // restoring them); empty when there are none.
  std::string dangling_vectors() const;
  // Tracks the lowest address written in [BEGIN, END) (a stack area); returns an id.
  int watch_stack(uint32_t begin, uint32_t end);
  // Bytes of the area used so far: END minus the lowest address written (0 if none).
  uint32_t stack_depth(int id) const;
  void reset_stack(int id);

  // ---- Symbols of a loaded program: map file of the build, segment of the program.
  static MapFile load_map(const std::string& path) { return MapFile::load(path); }

  MachineImpl& impl() { return *impl_; }

 private:
  void own(std::unique_ptr<PciFunction> device);
  void keep_object(std::shared_ptr<void> object);
  std::unique_ptr<MachineImpl> impl_;
};

}  // namespace vpc
