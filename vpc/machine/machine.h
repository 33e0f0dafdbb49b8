// The virtual PC as tests, the command line and the benchmark drive it.
//
// A Machine is a 386-class PC in real mode: 1 MB of memory (plus the 64 KB above it, mapped so
// that an access past 1 MB is reported instead of crashing), a ROM BIOS with a PCI BIOS and
// optional Virtual DMA Services, two cascaded 8259s, an 8254 timer (18.2 Hz until a program
// reprograms it), a real-time clock, a virtual PCI bus and a small DOS with a command
// interpreter. Everything runs on virtual time; nothing depends on host time, so the same inputs
// always give the same instruction counts and times.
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
#include "vpc/machine/types.h"

namespace vpc {

// The key that types character C on a US keyboard, as INT 16h returns it (scan code high,
// character low); 0 for a character no key makes.
uint16_t KeyFor(char c);
// The keys of TEXT, in which {Name} stands for a key of its own: {Esc}, {Enter}, {Tab},
// {Backspace}, {F1} to {F12}, {Up}, {Down}, {Left}, {Right}, {Home}, {End}, {PgUp}, {PgDn},
// {Ins}, {Del}, {Ctrl-A} to {Ctrl-Z}, {Ctrl-Break}; "{{" is "{" and a line end is Enter. Names
// are matched without regard to case. Nothing, with the reason in *error, when TEXT names a key
// that does not exist or holds a character that no key makes.
std::optional<std::vector<uint16_t>> ParseKeys(std::string_view text, std::string* error);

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
