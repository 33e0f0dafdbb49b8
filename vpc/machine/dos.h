// A small DOS written from what programs expect of it: memory arena, processes and their loader, files on host folders, INT 21h, the command interpreter.
//
// The memory control blocks and PSPs live in guest memory, so programs that walk them see what
// DOS sees. The command interpreter is the host (Machine::run); it has a PSP of its own, the
// parent of every program it starts. INT 21h goes through a table of handlers indexed by AH.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vpc/machine/bios.h"
#include "vpc/machine/types.h"
#include "vpc/machine/memory.h"
#include "vpc/machine/rtc.h"
#include "vpc/machine/service_call.h"

namespace vpc {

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
inline Mcb ReadMcb(const GuestMemory& m, uint16_t segment) {
  uint32_t a = uint32_t{segment} * 16;
  return Mcb{segment, m.peek8(a), m.peek16(a + 1), m.peek16(a + 3)};
}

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

// What DOS tells the machine of its programs, which the guard watches.
class DosObserver {
 public:
  virtual void program_started(uint16_t psp) = 0;
  virtual void program_ended(uint16_t psp) = 0;  // its memory is free again
  virtual void memory_changed() = 0;             // the arena changed
  virtual void vector_set(const ServiceCall& call, uint8_t vector, FarAddress after) = 0;

 protected:
  ~DosObserver() = default;
};

class Dos {
 public:
  Dos(GuestMemory& memory, Bios& bios, Rtc& rtc, const MachineConfig& config, ServiceHost& host, DosObserver& observer);
  ~Dos();
  Dos(const Dos&) = delete;
  Dos& operator=(const Dos&) = delete;

  // The arena, the command interpreter's PSP and environment, the devices.
  void boot();
  static bool Serves(uint8_t vector);  // the software interrupts that are DOS's
  ServiceResult service(ServiceCall& call);

  // ---- the command interpreter (Machine::run)
  // SET: true when COMMAND_LINE is one (its output is on the screen).
  bool shell_builtin(std::string_view command_line, ProgramResult* result);
  // Loads the program of COMMAND_LINE with its redirections; false, reported, when it cannot.
  bool start_program(std::string_view command_line, ProgramResult* result, Registers* entry);
  // The program's exit code, or DOS taking back what a program that did not end holds.
  void finish_program(ProgramResult* result);
  void show_command(std::string_view command_line);  // MachineConfig::shell_prompt
  void show_prompt();
  const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

  // ---- the test client: a process of the test's own
  uint16_t client_psp();
  FarAddress client_alloc(size_t bytes);

  // ---- observation
  uint16_t current_psp() const { return current_psp_; }
  void set_current_psp(uint16_t psp) { current_psp_ = psp; }
  // Start and end (exclusive) of every memory block a program owns, as linear addresses.
  std::vector<std::pair<uint32_t, uint32_t>> blocks_of(uint16_t psp) const;
  // DOS's way of answering: carry clear, or carry set with the error code in AX.
  void ok(ServiceCall& call) { SetFrameFlag(memory_, call, cpu_flags::kCarry, false); }
  ServiceResult fail(ServiceCall& call, uint16_t code);
  ServiceResult succeed(ServiceCall& call) {
    ok(call);
    return ServiceResult::Return;
  }

 private:
  using Function = ServiceResult (Dos::*)(ServiceCall&);
  static const std::array<Function, 256>& Functions();
  ServiceResult dispatch(ServiceCall& call);  // INT 21h by AH
  ServiceResult unsupported_function(ServiceCall& call);

  // ---- character input and output, the console, the system (dos.cc)
  ServiceResult terminate_program(ServiceCall& call);  // 00h
  ServiceResult read_echoed(ServiceCall& call);        // 01h
  ServiceResult write_character(ServiceCall& call);    // 02h
  ServiceResult direct_console(ServiceCall& call);     // 06h
  ServiceResult read_character(ServiceCall& call);     // 07h, 08h
  ServiceResult write_string(ServiceCall& call);       // 09h
  ServiceResult input_status(ServiceCall& call);       // 0Bh
  ServiceResult flush_and_read(ServiceCall& call);     // 0Ch
  ServiceResult select_drive(ServiceCall& call);       // 0Eh
  ServiceResult current_drive(ServiceCall& call);      // 19h
  ServiceResult set_dta(ServiceCall& call);            // 1Ah
  ServiceResult set_vector(ServiceCall& call);         // 25h
  ServiceResult get_date(ServiceCall& call);           // 2Ah
  ServiceResult get_time(ServiceCall& call);           // 2Ch
  ServiceResult get_dta(ServiceCall& call);            // 2Fh
  ServiceResult get_version(ServiceCall& call);        // 30h
  ServiceResult keep_resident(ServiceCall& call);      // 31h
  ServiceResult break_and_boot(ServiceCall& call);     // 33h
  ServiceResult get_vector(ServiceCall& call);         // 35h
  ServiceResult country(ServiceCall& call);            // 38h, 65h
  ServiceResult exit_program(ServiceCall& call);       // 4Ch
  ServiceResult return_code(ServiceCall& call);        // 4Dh
  ServiceResult set_psp(ServiceCall& call);            // 50h
  ServiceResult get_psp(ServiceCall& call);            // 51h, 62h
  ServiceResult extended_error(ServiceCall& call);     // 59h
  ServiceResult lead_bytes(ServiceCall& call);         // 63h
  std::array<uint8_t, 34> country_info() const;
  ServiceResult read_input(ServiceCall& call, bool echo);
  void console_output(uint16_t handle, std::string_view text);  // to the screen, as handle 1 or 2
  // Standard output and input as the character functions use them (handles 1 and 0, which a
  // redirection may have made files).
  void standard_output(std::string_view text);
  bool standard_input_is_console();
  bool standard_input_ready();
  uint8_t standard_input_byte();  // from a file: Ctrl-Z at its end
  std::string dos_string(uint16_t segment, uint16_t offset) const;  // ASCIIZ, at most 127 bytes; "?" if longer
  FarAddress current_dta() const;  // the current program's (PSP:0080 until it sets one)

  // ---- the arena (dos_memory.cc)
  ServiceResult allocate(ServiceCall& call);  // 48h
  ServiceResult release(ServiceCall& call);   // 49h
  ServiceResult resize(ServiceCall& call);    // 4Ah
  uint16_t mcb_allocate(uint16_t paragraphs, uint16_t owner, uint16_t* largest);
  bool mcb_free(uint16_t segment);
  bool mcb_resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest);
  void mcb_coalesce();
  std::optional<Mcb> find_block(uint16_t segment) const;
  void mcb_init();  // one free block from kFirstMcb to 640 KB

  // ---- processes (dos_process.cc)
  ServiceResult exec(ServiceCall& call);  // 4Bh
  ServiceResult terminate(ServiceCall& call, uint8_t code, bool resident, uint16_t keep_paragraphs);
  std::vector<std::string> environment_strings(uint16_t segment) const;
  void inherit_handles(uint16_t parent, uint16_t child);
  uint16_t create_process(const std::filesystem::path& path, const std::string& dos_path,
                          const std::vector<std::string>& variables, const ProcessArguments& arguments,
                          Registers* entry, ProcessError* error);
  void enter_process(uint16_t psp);
  void release_process(uint16_t psp);
  bool redirect(uint16_t psp, const ShellCommand& command);
  void init_psp(uint16_t psp, uint16_t top, uint16_t parent, uint16_t environment);
  void name_block(uint16_t block, const std::string& name);

  // ---- handles and files (dos_files.cc)
  struct OpenFile {
    enum class Kind : uint8_t { Free, Console, Null, Aux, Printer, Host } kind = Kind::Free;
    std::FILE* host = nullptr;
    int refs = 0;
    uint8_t drive = 2;
    bool inherit = true;  // opened without the private bit: a child gets the handle too
  };
  ServiceResult free_space(ServiceCall& call);         // 36h
  ServiceResult change_directory(ServiceCall& call);   // 3Bh
  ServiceResult open(ServiceCall& call);               // 3Ch, 3Dh
  ServiceResult close(ServiceCall& call);              // 3Eh
  ServiceResult read(ServiceCall& call);               // 3Fh
  ServiceResult write(ServiceCall& call);              // 40h
  ServiceResult remove(ServiceCall& call);             // 41h
  ServiceResult seek(ServiceCall& call);               // 42h
  ServiceResult attributes(ServiceCall& call);         // 43h
  ServiceResult ioctl(ServiceCall& call);              // 44h
  ServiceResult duplicate(ServiceCall& call);          // 45h, 46h
  ServiceResult current_directory(ServiceCall& call);  // 47h
  ServiceResult find_first(ServiceCall& call);         // 4Eh
  ServiceResult find_next(ServiceCall& call);          // 4Fh
  ServiceResult rename(ServiceCall& call);             // 56h
  ServiceResult file_time(ServiceCall& call);          // 57h
  ServiceResult commit(ServiceCall& call);             // 68h
  void init_files();
  OpenFile* file_of(uint16_t handle) { return file_of(current_psp_, handle); }
  OpenFile* file_of(uint16_t psp, uint16_t handle);
  // The byte of HANDLE in the job file table of PSP's program; *VALID when the table has it.
  uint32_t handle_slot(uint16_t psp, uint16_t handle, bool* valid) const;
  int new_handle(OpenFile file);
  int new_file_entry(OpenFile file);  // its index in the system file table, or -1
  void close_handle(uint16_t psp, uint16_t handle);
  void close_files_of(uint16_t psp);
  // Opens the DOS path NAME: CON and NUL as those devices, a file of a mounted drive with the
  // host's MODE; CREATING allows a name that does not exist yet.
  std::optional<OpenFile> open_file(const std::string& name, const char* mode, bool creating, uint16_t* error);
  std::optional<std::string> host_path(const std::string& dos_path, bool creating, std::string* device, uint16_t* error,
                                       size_t* drive = nullptr, bool directory = false);
  bool search_next(uint32_t dta);

  GuestMemory& memory_;
  Bios& bios_;
  Rtc& rtc_;
  const MachineConfig& config_;
  ServiceHost& host_;
  DosObserver& observer_;

  std::vector<std::pair<std::string, std::string>> environment_;  // the command interpreter's
  uint16_t shell_psp_ = 0;
  uint16_t current_psp_ = 0;
  uint16_t client_psp_ = 0;
  uint32_t client_next_ = 0;  // next free byte of the client's memory (linear)
  uint32_t client_end_ = 0;
  uint16_t last_return_code_ = 0;
  uint16_t last_error_ = 0;  // for 59h
  uint8_t ctrl_break_ = 0;
  bool prompt_showing_ = false;
  std::map<uint16_t, FarAddress> dta_;  // by PSP
  struct RunningProgram {
    uint16_t psp = 0;
    bool ended = false;
    bool resident = false;
    int exit_code = -1;
  };
  RunningProgram program_;  // the one the command interpreter started
  // A process started by EXEC: the parent's registers at the call, to go on with at its end.
  struct ExecFrame {
    uint16_t child;
    Registers parent;
  };
  std::vector<ExecFrame> exec_frames_;
  std::vector<std::string> search_directories_;  // of 4Eh/4Fh, by the number kept in the DTA
  std::vector<OpenFile> sft_;
};

}  // namespace vpc
