// Inside the virtual PC: the CPU loop on unicorn, memory, firmware traps, DOS, measurement and guards.
//
// The pieces share one state record (MachineImpl) in the procedural shape of the rest of the
// project; cpu_loop.cc runs the processor, firmware.cc holds the ROM and BIOS services, dos.cc
// the DOS kernel, guard.cc the measurement and the write guard.
#pragma once

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vpc/machine/code_pages.h"
#include "vpc/machine/console.h"
#include "vpc/machine/machine.h"
#include "vpc/machine/pci_bus.h"
#include "vpc/machine/pic.h"
#include "vpc/machine/pit.h"
#include "vpc/machine/rtc.h"
#include "vpc/machine/virtual_clock.h"

namespace vpc {

// Physical memory map.
constexpr uint32_t kConventionalEnd = 0xA0000;
constexpr uint32_t kVideoBegin = 0xA0000;
constexpr uint32_t kVideoEnd = 0xC0000;
constexpr uint32_t kRomBase = 0xF0000;
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint32_t kHighMemory = 0x100000;
constexpr uint32_t kMemorySize = 0x110000;  // 1 MB and the 64 KB above it (FFFF:0010..FFFF:FFFF)

// Low memory used by the machine itself.
constexpr uint32_t kBiosData = 0x400;
constexpr uint16_t kIdleStackSegment = 0x0060;  // 0x600..0xFFF: the idle loop's stack
constexpr uint16_t kIdleStackTop = 0x0A00;
constexpr uint16_t kFirstMcb = 0x0100;

// The DOS memory arena: a chain of memory control blocks from kFirstMcb, each the paragraph
// before the block it describes ('M' one of the chain, 'Z' the last), ending at 640 KB.
constexpr uint16_t kArenaEnd = kConventionalEnd / 16;  // a segment
constexpr uint16_t kOwnerFree = 0x0000;
struct Mcb {
  uint16_t segment;  // of the MCB itself
  uint8_t type;
  uint16_t owner;
  uint16_t size;  // paragraphs, the MCB not counted
};

// The private software interrupt of the ROM's entry stubs: `int kTrapVector` in the ROM
// segment calls the C++ service of that stub.
constexpr uint8_t kTrapVector = 0xF8;

// What a trap at a given ROM address means.
enum TrapId : uint16_t {
  kTrapNone = 0,
  kTrapReturn,       // a call of the test client has returned
  kTrapProgramEnd,   // INT 22h target of the programs the command interpreter starts
  kTrapTimerTick,    // inside the ROM's INT 8 handler: the tick count
  kTrapWaitCheck,    // INT 15h AH=86h: has the wait ended?
  kTrapCpmCall,      // PSP:0005
  kTrapService,      // + vector: the BIOS or DOS service of that software interrupt
  kTrapHost = 0x1000,  // + index: a host routine
};

// A BIOS or DOS service call seen from C++: the registers at the trap and the IRET frame on
// the caller's stack.
struct ServiceCall {
  uint8_t vector = 0;
  Registers r;
  Registers entry;     // as they were at the trap
  uint16_t frame_ss = 0, frame_sp = 0;  // the frame (IP, CS, FLAGS) on the caller's stack
  uint16_t frame_ip = 0, frame_cs = 0;
  uint32_t frame_at(int k) const { return uint32_t{frame_ss} * 16 + uint16_t(frame_sp + k); }
};

enum class ServiceResult : uint8_t {
  Return,  // on to the stub's IRET
  Retry,   // wait with interrupts enabled (`sti; hlt`), then call the service again
  Stopped, // the service ended the run (the program ended, a fault, ...)
};

// Why a program could not be loaded.
enum class ProcessError : uint8_t { None, BadFormat, ComTooBig, NoMemoryForEnvironment, NoMemory };

// What a new process is handed: the command tail (at most 126 bytes) and the two FCBs.
struct ProcessArguments {
  std::string tail;
  std::array<std::array<uint8_t, 16>, 2> fcbs{};
};

// A command line as the command interpreter takes it apart: the program, its tail, and the
// files its standard input and output are redirected to (<FILE, >FILE, >>FILE).
struct ShellCommand {
  std::string program;
  std::string tail;  // from the blank after the program's name, the redirections taken out
  std::string input, output;
  bool append = false;
};
// False, with the message COMMAND.COM shows in *PROBLEM (empty for an empty line), when the
// line names no program or a redirection names no file.
bool ParseShellCommand(std::string_view line, ShellCommand* command, std::string* problem);

enum class StopReason : uint8_t { None, Return, ProgramExit, HostRoutine, TimeJump, Fault, Runaway };

class MachineImpl : public DmaMemory, public Console::VideoMemory {
 public:
  MachineImpl(MachineConfig config);
  ~MachineImpl() override;

  // ---- DmaMemory / VideoMemory
  bool read(uint32_t address, void* data, size_t length) override;
  bool write(uint32_t address, const void* data, size_t length) override;
  uint8_t* cells() override { return ram_ + 0xB8000; }

  // ---- memory helpers (host side)
  uint8_t* ram() { return ram_; }
  uint8_t peek8(uint32_t a) const { return ram_[a % kMemorySize]; }
  uint16_t peek16(uint32_t a) const { return uint16_t(peek8(a) | peek8(a + 1) << 8); }
  uint32_t peek32(uint32_t a) const { return peek16(a) | uint32_t(peek16(a + 2)) << 16; }
  void poke8(uint32_t a, uint8_t v) { ram_[a % kMemorySize] = v; }
  void poke16(uint32_t a, uint16_t v) { poke8(a, uint8_t(v)); poke8(a + 1, uint8_t(v >> 8)); }
  void poke32(uint32_t a, uint32_t v) { poke16(a, uint16_t(v)); poke16(a + 2, uint16_t(v >> 16)); }
  // Code written from the host must not run from stale translations.
  void load_code(uint32_t a, const void* data, size_t size);
  static uint32_t Linear(uint16_t segment, uint16_t offset) { return uint32_t{segment} * 16 + offset; }
  FarAddress vector(uint8_t n) const { return {peek16(n * 4 + 2), peek16(n * 4)}; }
  void set_vector(uint8_t n, FarAddress a) { poke16(n * 4, a.offset); poke16(n * 4 + 2, a.segment); }

  // ---- registers (between runs and inside the interrupt hook only)
  Registers registers();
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
  // Whether a run that began at START (executed_so_far()) and STARTED_AT has passed the
  // configured instruction or time limit; reported when it has.
  bool over_limits(uint64_t start, VirtualTime started_at);
  void dispatch_interrupt(uint8_t vector, uint16_t return_cs, uint16_t return_ip);
  // In the ROM's `sti; hlt` loop of advance(), with nothing of an interrupt left on its stack.
  bool in_idle_loop() {
    uint16_t ip = uint16_t(reg(UC_X86_REG_EIP));
    return uint16_t(reg(UC_X86_REG_CS)) == kRomSegment && ip >= rom_idle_ && ip < rom_idle_ + 5 &&
           uint16_t(reg(UC_X86_REG_SS)) == kIdleStackSegment && uint16_t(reg(UC_X86_REG_ESP)) == kIdleStackTop;
  }
  void deliver_hardware_interrupt();
  void request_stop(StopReason reason);
  void end_slice() { stop_requested_ = true; }
  void wake() { halted_ = false; }
  void pin_changed(int line);
  void report(ReportKind kind, std::string text);
  std::string where(uint16_t cs, uint32_t ip) const;

  // ---- firmware (firmware.cc)
  void build_rom();
  void init_bios_data();
  void start_timer();
  ServiceResult service(ServiceCall& call);
  ServiceResult bios_video(ServiceCall& call);
  ServiceResult bios_wait_services(ServiceCall& call);  // INT 15h
  ServiceResult bios_keyboard(ServiceCall& call);
  ServiceResult bios_time_and_pci(ServiceCall& call);  // INT 1Ah
  ServiceResult pci_bios(ServiceCall& call);
  ServiceResult vds(ServiceCall& call);
  void timer_tick_service();
  bool wait_check(ServiceCall& call);
  void unsupported(const ServiceCall& call, const char* what);
  void set_frame_flag(ServiceCall& call, uint32_t flag, bool on);
  void console_write(ConsoleSource source, std::string_view text);
  void sync_cursor();
  // DOS's way of answering: carry clear, or carry set with the error code in AX.
  void dos_ok(ServiceCall& call) { set_frame_flag(call, cpu_flags::kCarry, false); }
  ServiceResult dos_fail(ServiceCall& call, uint16_t code) {
    last_error_ = code;
    call.r.set_ax(code);
    set_frame_flag(call, cpu_flags::kCarry, true);
    return ServiceResult::Return;
  }
  bool key_available() const;
  // Whether the queued keys hold a line end within their first MAX keys (or MAX keys).
  bool line_queued(size_t max) const;
  ServiceResult wait_for_key(const ServiceCall& call, const std::string& function);
  int keys_pending_ = 0;  // key events of type_at() still to come
  uint16_t peek_key() const;
  uint16_t take_key();
  void refill_key_buffer();
  uint16_t rom_retry_target(uint8_t vector) const { return rom_retry_[vector]; }

  // ---- DOS (dos.cc)
  void dos_boot();
  ServiceResult dos_service(ServiceCall& call);  // INT 21h
  ServiceResult dos_terminate(ServiceCall& call, uint8_t code, bool resident, uint16_t keep_paragraphs);
  bool shell_builtin(std::string_view command_line, ProgramResult* result);
  bool start_program(std::string_view command_line, ProgramResult* result);
  std::vector<std::string> environment_strings(uint16_t segment) const;
  void inherit_handles(uint16_t parent, uint16_t child);
  uint16_t create_process(const std::filesystem::path& path, const std::string& dos_path,
                          const std::vector<std::string>& variables, const ProcessArguments& arguments,
                          Registers* entry, ProcessError* error);
  void enter_process(uint16_t psp);
  void release_process(uint16_t psp);
  bool redirect(uint16_t psp, const ShellCommand& command);
  ServiceResult dos_exec(ServiceCall& call);
  ServiceResult dos_country(ServiceCall& call);  // 38h and 65h
  std::array<uint8_t, 34> country_info() const;
  uint16_t last_error_ = 0;  // for 59h
  // A process started by EXEC: the parent's registers at the call, to go on with at its end.
  struct ExecFrame {
    uint16_t child;
    Registers parent;
  };
  std::vector<ExecFrame> exec_frames_;
  void finish_program(ProgramResult* result);
  uint16_t mcb_allocate(uint16_t paragraphs, uint16_t owner, uint16_t* largest);
  bool mcb_free(uint16_t segment);
  bool mcb_resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest);
  void mcb_coalesce();
  std::vector<std::pair<uint32_t, uint32_t>> blocks_of(uint16_t psp) const;
  uint16_t create_client();
  void dos_output(uint16_t handle, std::string_view text);  // to the console, as handle 1 or 2
  // Standard output and input as the character functions use them (handles 1 and 0, which a
  // redirection may have made files).
  void standard_output(std::string_view text);
  bool standard_input_is_console();
  bool standard_input_ready();
  uint8_t standard_input_byte();  // from a file: Ctrl-Z at its end
  std::string dos_string(uint16_t segment, uint16_t offset) const;  // ASCIIZ, at most 127 bytes; "?" if longer
  // The command interpreter's part of the screen (MachineConfig::shell_prompt).
  void shell_command(std::string_view command_line);
  void shell_prompt();
  bool prompt_showing_ = false;
  // Handles and files (dos_files.cc).
  struct OpenFile {
    enum class Kind : uint8_t { Free, Console, Null, Aux, Printer, Host } kind = Kind::Free;
    std::FILE* host = nullptr;
    int refs = 0;
    uint8_t drive = 2;
    bool inherit = true;  // opened without the private bit: a child gets the handle too
  };
  void init_files();
  ServiceResult dos_file_service(ServiceCall& call);
  OpenFile* file_of(uint16_t handle) { return file_of(current_psp_, handle); }
  OpenFile* file_of(uint16_t psp, uint16_t handle);
  // The byte of HANDLE in the job file table of PSP's program; *VALID when the table has it.
  uint32_t handle_slot(uint16_t psp, uint16_t handle, bool* valid) const;
  int new_handle(OpenFile file);
  int new_file_entry(OpenFile file);  // its index in the system file table, or -1
  // Opens the DOS path NAME: CON and NUL as those devices, a file of a mounted drive with the
  // host's MODE; CREATING allows a name that does not exist yet.
  std::optional<OpenFile> open_file(const std::string& name, const char* mode, bool creating, uint16_t* error);
  void close_handle(uint16_t psp, uint16_t handle);
  void close_files_of(uint16_t psp);
  std::optional<std::string> host_path(const std::string& dos_path, bool creating, std::string* device, uint16_t* error,
                                       size_t* drive = nullptr, bool directory = false);
  bool find_next(uint32_t dta);
  std::vector<std::string> search_directories_;  // of 4Eh/4Fh, by the number kept in the DTA
  std::vector<OpenFile> sft_;
  void memory_changed();  // MCBs changed: the guard recomputes program images

  // ---- measurement and guard (guard.cc)
  struct BlockInfo {
    uint32_t address;
    uint32_t size;
    uint32_t bytes;      // offset of a copy of the code in block_bytes_
    uint16_t count;      // instructions
    uint16_t last;       // offset of the last instruction
    bool rep_last;       // the last instruction is a REP string instruction
    int32_t next;        // chain of blocks at the same address
    uint8_t far_return;  // the last instruction is RETF: its operand size (2 or 4), else 0
    uint16_t far_return_pop;  // RETF imm16
    bool stack_helper_last;   // the last instruction is IRET or CALL FAR, whose stack accesses
                              // unicorn makes in a helper (the PC it reports is stale then)
    uint32_t generation;      // CodePages::generation() when the bytes were last compared
    bool may_change_if;          // holds CLI, STI, POPF or IRET: IF may differ after it
  };
  const BlockInfo& decode_block(uint32_t address, uint32_t size);
  uint8_t segments_used(uint32_t pc);  // bit mask over the segment registers (kSeg*)
  void check_access(uint32_t address, int size, bool write);
  void entered_watched(int image);
  void recompute_images();
  void forget_freed_images();  // at the end of a run: programs that freed their memory are gone
  int image_at(uint32_t address) const {
    for (size_t i = 0; i < images_.size(); i++)
      for (const auto& [b, e] : images_[i].ranges)
        if (address >= b && address < e) return int(i);
    return -1;
  }

  // ---- hooks (cpu_loop.cc); unicorn calls these through static trampolines
  void on_block(uint32_t address, uint32_t size);
  void on_interrupt(uint32_t number);
  uint32_t on_in(uint32_t port, int size);
  void on_out(uint32_t port, int size, uint32_t value);
  void on_read(uint32_t address, int size);
  void on_write(uint32_t address, int size);
  bool on_invalid(uc_mem_type type, uint32_t address, int size);
  uint32_t io_read(uint16_t port, unsigned size);
  void log_io(uint16_t port, uint32_t value, int size, bool write);
  static constexpr size_t kIoLogLimit = 1 << 20;
  void io_write(uint16_t port, unsigned size, uint32_t value);

  // ---- state
  MachineConfig config_;
  uc_engine* uc_ = nullptr;
  std::unique_ptr<CodePages> code_pages_;
  csh capstone_ = 0;         // instruction counts
  csh capstone_detail_ = 0;  // memory operands of watched code
  uint8_t* ram_ = nullptr;
  VirtualClock clock_;
  Pic pic_;
  Pit pit_{clock_};
  Rtc rtc_{clock_, CalendarTime{}};  // set to the configured time by init_bios_data()
  PciBus pci_;
  Console console_;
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
  uint64_t executed_so_far() const { return counts_.instructions + counts_.rep_iterations; }
  bool stop_for_boundary(uint32_t address, uint32_t size, uint64_t adds);
  void run_boundary_hook();
  uint32_t current_block_ = 0;
  uint32_t current_block_size_ = 0;
  bool current_block_stack_helper_ = false;
  uint32_t prev_rep_ = ~0u;
  int run_depth_ = 0;
  int mem_fault_type_ = -1;
  uint32_t mem_fault_address_ = 0;

  // ROM.
  std::vector<uint16_t> trap_at_;  // ROM offset following `int kTrapVector` -> TrapId
  std::array<uint16_t, 256> rom_service_{};  // ROM offset of each vector's service stub
  std::array<uint16_t, 256> rom_retry_{};    // its `sti; hlt; jmp stub` sequence
  uint16_t rom_return_ = 0, rom_idle_ = 0, rom_program_end_ = 0, rom_iret_ = 0, rom_cpm_ = 0;
  uint16_t rom_wait_loop_ = 0;
  uint16_t rom_dbcs_table_ = 0;  // DOS's lead-byte table (63h): empty
  uint16_t rom_case_map_ = 0;    // the country's case map routine: a RETF
  uint16_t rom_host_ = 0;
  static constexpr int kHostRoutines = 512;
  std::vector<std::function<void(Registers&)>> host_routines_;

  // BIOS.
  std::deque<uint16_t> key_overflow_;
  std::map<uint32_t, VirtualTime> waits_;  // INT 15h waits by their frame address
  PciBiosFaults pci_faults_;
  std::vector<VdsLock> vds_locks_;

  // DOS.
  std::vector<std::pair<std::string, std::string>> environment_;  // the command interpreter's
  uint16_t shell_psp_ = 0;
  uint16_t current_psp_ = 0;
  uint16_t client_psp_ = 0;
  uint32_t client_next_ = 0;   // next free byte of the client's memory (linear)
  uint32_t client_end_ = 0;
  uint16_t last_return_code_ = 0;
  uint8_t ctrl_break_ = 0;
  std::map<uint16_t, FarAddress> dta_;  // by PSP
  FarAddress current_dta() const;  // the current program's (PSP:0080 until it sets one)
  struct RunningProgram {
    uint16_t psp = 0;
    bool ended = false;
    bool resident = false;
    int exit_code = -1;
  };
  RunningProgram program_;

  // Measurement.
  ExecutionCounts counts_;
  uint64_t if_clear_run_ = 0;
  std::vector<ExecutionCounts> call_stack_;  // counts at the start of each open client call
  ExecutionCounts last_call_;
  struct OpenInterrupt {
    size_t record;
    uint32_t return_linear;
    uint16_t ss;
    uint16_t sp;
    ExecutionCounts start;
  };
  std::vector<OpenInterrupt> open_interrupts_;
  std::vector<InterruptRecord> interrupt_log_;
  struct Range {
    uint32_t begin, end;
    uint64_t instructions = 0;
    uint64_t entries = 0;  // blocks run that begin at `begin`
  };
  std::vector<Range> ranges_;
  std::vector<IoAccess> io_log_;
  bool io_log_on_ = true;
  std::vector<BlockInfo> blocks_;
  std::vector<int32_t> block_head_;
  std::vector<uint8_t> block_bytes_;
  struct Segments {
    uint8_t mask;
    uint8_t length;
    uint8_t bytes[16];
  };
  std::unordered_map<uint32_t, Segments> segment_cache_;

  // Guard.
  struct Image {
    uint16_t psp;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint32_t window_begin, window_end;  // its PSP's 64 KB segment, where tiny-model code works
  };
  std::vector<uint16_t> watched_psps_;
  std::vector<Image> images_;
  int current_image_ = -1;
  std::vector<std::pair<uint32_t, uint32_t>> allowed_;
  std::vector<std::pair<uint32_t, uint32_t>> stack_windows_;
  struct StackWatch {
    uint32_t begin, end, low;
  };
  std::vector<StackWatch> stacks_;
  std::vector<Report> reports_;
  size_t suppressed_reports_ = 0;

  // The Packet Driver Specification's buffers (guard_pds.cc). A call or upcall in progress
  // ends at the block of its return address with SS:SP just above its frame.
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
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
  void pds_block(uint32_t address);
  void pds_returned(uint32_t address);
  void pds_recompute();
  bool pds_receiver(uint32_t address) const {
    return !pds_receiver_marks_.empty() && (pds_receiver_marks_[address >> 6] >> (address & 63) & 1);
  }
  std::vector<VectorChange> vector_changes_;
  void note_vector_change(const ServiceCall& call, uint8_t vector, FarAddress after);
  uint64_t high_memory_reports_ = 0;
};

inline Mcb ReadMcb(const MachineImpl& m, uint16_t segment) {
  uint32_t a = uint32_t{segment} * 16;
  return Mcb{segment, m.peek8(a), m.peek16(a + 1), m.peek16(a + 3)};
}

// "INT 21h AH=3Dh": a function as reports name it.
std::string FunctionName(uint8_t vector, const char* reg, unsigned value, int digits);

// Segment register bits of segments_used().
constexpr uint8_t kSegEs = 1, kSegCs = 2, kSegSs = 4, kSegDs = 8, kSegFs = 16, kSegGs = 32;

}  // namespace vpc
