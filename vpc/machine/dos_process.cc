// DOS's processes: the loader's steps, EXEC and the end of a program, the command interpreter's redirections, the test client.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "vpc/machine/dos.h"
#include "vpc/machine/dos_defs.h"

namespace vpc {

using namespace dos;

namespace {

constexpr uint16_t kClientParagraphs = 0x1000;
constexpr uint16_t kClientStackTop = 0xFFF0;
constexpr uint16_t kClientStackSize = 0x0800;

// A blank FCB with the name of a command-line argument, as COMMAND.COM parses it.
void FillFcb(uint8_t* fcb, const std::string& argument) {
  std::memset(fcb, 0, 16);
  std::memset(fcb + 1, ' ', 11);
  std::string a = Upper(argument);
  size_t p = 0;
  if (a.size() >= 2 && a[1] == ':' && std::isalpha(static_cast<unsigned char>(a[0]))) {
    fcb[0] = uint8_t(a[0] - 'A' + 1);
    p = 2;
  }
  for (int i = 0; i < 8 && p < a.size() && a[p] != '.'; i++, p++) fcb[1 + i] = uint8_t(a[p] == '*' ? '?' : a[p]);
  while (p < a.size() && a[p] != '.') p++;
  if (p < a.size()) p++;
  for (int i = 0; i < 3 && p < a.size(); i++, p++) fcb[9 + i] = uint8_t(a[p] == '*' ? '?' : a[p]);
}

}  // namespace

// A PSP as DOS makes one: the INT 20h and CP/M entries, the vectors that the program's end
// puts back, the parent, a job file table with the standard devices, no arguments.
void Dos::init_psp(uint16_t psp, uint16_t top, uint16_t parent, uint16_t environment) {
  GuestMemory& m = memory_;
  uint16_t cpm_offset = bios_.rom().cpm;
  uint32_t a = uint32_t{psp} * 16;
  for (int i = 0; i < 256; i++) m.poke8(a + i, 0);
  m.poke8(a, 0xCD);  // INT 20h
  m.poke8(a + 1, 0x20);
  m.poke16(a + kPspTopOfMemory, top);
  m.poke8(a + kPspCpmCall, 0x9A);  // CALL FAR to the CP/M-style entry
  m.poke16(a + kPspCpmCall + 1, cpm_offset);
  m.poke16(a + kPspCpmCall + 3, kRomSegment);
  for (uint8_t v : {0x22, 0x23, 0x24}) {
    FarAddress saved = m.vector(v);
    m.poke16(a + kPspTerminate + (v - 0x22) * 4, saved.offset);
    m.poke16(a + kPspTerminate + (v - 0x22) * 4 + 2, saved.segment);
  }
  m.poke16(a + kPspParent, parent);
  const uint8_t handles[20] = {1, 1, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 20; i++) m.poke8(a + kPspHandles + i, handles[i]);
  m.poke16(a + kPspEnvironment, environment);
  m.poke16(a + kPspHandleCount, 20);
  m.poke16(a + kPspHandlePointer, kPspHandles);
  m.poke16(a + kPspHandlePointer + 2, psp);
  m.poke8(a + 0x50, 0xCD);  // INT 21h; RETF
  m.poke8(a + 0x51, 0x21);
  m.poke8(a + 0x52, 0xCB);
  std::memset(m.ram() + a + kPspFcb1 + 1, ' ', 11);
  std::memset(m.ram() + a + kPspFcb2 + 1, ' ', 11);
  m.poke8(a + kPspTail, 0);
  m.poke8(a + kPspTail + 1, 0x0D);
}

void Dos::name_block(uint16_t block, const std::string& name) {
  uint32_t a = uint32_t(block - 1) * 16 + 8;
  for (int i = 0; i < 8; i++) memory_.poke8(a + i, i < int(name.size()) ? uint8_t(name[i]) : 0);
}

// Finds PROGRAM in the configured folders: as given, then with .COM and .EXE.
static std::optional<std::filesystem::path> FindProgram(const std::vector<std::string>& folders,
                                                        const std::string& program, int* drive) {
  namespace fs = std::filesystem;
  if (program.find('/') != std::string::npos) {
    *drive = 0;
    if (fs::is_regular_file(program)) return fs::path(program);
    for (const char* ext : {".com", ".exe", ".COM", ".EXE"})
      if (fs::is_regular_file(program + ext)) return fs::path(program + ext);
    return std::nullopt;
  }
  std::string wanted = Upper(program);
  bool has_extension = wanted.find('.') != std::string::npos;
  for (size_t i = 0; i < folders.size(); i++) {
    std::error_code ec;
    for (const std::string& candidate : {wanted, wanted + ".COM", wanted + ".EXE"}) {
      if (has_extension && candidate != wanted) continue;
      for (const auto& entry : fs::directory_iterator(folders[i], ec))
        if (entry.is_regular_file() && Upper(entry.path().filename().string()) == candidate) {
          *drive = int(i);
          return entry.path();
        }
    }
  }
  return std::nullopt;
}

// ---- processes: the loader's steps

namespace {

// A program file as the loader sees it. DOS goes by the first two bytes, not by the name.
struct ProgramImage {
  std::vector<uint8_t> bytes;
  bool exe = false;
  uint32_t header = 0;     // the MZ header with its relocation table, not loaded
  uint32_t load_size = 0;  // the bytes that are loaded
  uint32_t min_extra = 0, max_extra = 0xFFFF;  // paragraphs the program asks for beyond them
  uint16_t word(size_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
};

ProcessError ReadImage(const std::filesystem::path& path, ProgramImage* image) {
  std::ifstream file(path, std::ios::binary);
  image->bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  const std::vector<uint8_t>& b = image->bytes;
  image->exe = b.size() >= 28 && ((b[0] == 'M' && b[1] == 'Z') || (b[0] == 'Z' && b[1] == 'M'));
  image->load_size = uint32_t(b.size());
  if (image->exe) {
    image->header = uint32_t{image->word(8)} * 16;
    uint32_t total = uint32_t{image->word(4)} * 512 - (image->word(2) ? 512 - (image->word(2) & 511) : 0);
    // A header that claims more than the file holds: DOS refuses to load it.
    if (image->word(4) == 0 || image->header > total || image->header > b.size()) return ProcessError::BadFormat;
    image->load_size = std::min<uint32_t>(total, uint32_t(b.size())) - image->header;
    image->min_extra = image->word(10);
    image->max_extra = image->word(12);
  } else if (b.size() > 0x10000 - 0x100 - 2) {
    return ProcessError::ComTooBig;  // it, its PSP and the word of its stack share one segment
  }
  return ProcessError::None;
}

// The environment block: the variables, an empty one, the word 1 and the program's path.
std::vector<uint8_t> EnvironmentBlock(const std::vector<std::string>& variables, const std::string& dos_path) {
  std::vector<uint8_t> block;
  for (const std::string& variable : variables) {
    block.insert(block.end(), variable.begin(), variable.end());
    block.push_back(0);
  }
  if (block.empty()) block.push_back(0);
  block.push_back(0);
  block.push_back(1);
  block.push_back(0);
  block.insert(block.end(), dos_path.begin(), dos_path.end());
  block.push_back(0);
  return block;
}

// The first two arguments of a command tail as COMMAND.COM parses them into FCBs.
ProcessArguments ArgumentsOf(const std::string& tail) {
  ProcessArguments a;
  a.tail = tail.substr(0, 126);
  std::vector<std::string> words;
  for (size_t p = 0; (p = a.tail.find_first_not_of(" \t", p)) != std::string::npos && words.size() < 2;) {
    size_t q = a.tail.find_first_of(" \t", p);
    words.push_back(a.tail.substr(p, q == std::string::npos ? std::string::npos : q - p));
    p = q;
  }
  for (size_t i = 0; i < 2; i++) FillFcb(a.fcbs[i].data(), i < words.size() ? words[i] : "");
  return a;
}

}  // namespace

// The variables of the environment block at SEGMENT (up to the empty one that ends them).
std::vector<std::string> Dos::environment_strings(uint16_t segment) const {
  std::vector<std::string> variables;
  std::string current;
  for (uint32_t a = uint32_t{segment} * 16, end = a + 0x8000; a < end; a++) {
    char c = char(memory_.peek8(a));
    if (c) {
      current.push_back(c);
    } else if (current.empty()) {
      break;
    } else {
      variables.push_back(std::move(current));
      current.clear();
    }
  }
  return variables;
}

// Copies the parent's handles into the child's job file table, as DOS does for every file not
// opened as private to its process.
void Dos::inherit_handles(uint16_t parent, uint16_t child) {
  bool valid;
  for (uint16_t h = 0; h < 20; h++) {
    uint32_t slot = handle_slot(child, h, &valid);
    uint8_t index = 0xFF;
    if (OpenFile* f = parent ? file_of(parent, h) : nullptr; f && f->inherit) {
      index = memory_.peek8(handle_slot(parent, h, &valid));
      f->refs++;
    }
    memory_.poke8(slot, index);
  }
}

// Makes the process of the program file at PATH (DOS_PATH as it names itself) a child of the
// current one: its environment block, its memory (a .COM program the largest block, an .EXE
// what its header asks for if that fits), its PSP with the inherited handles, the command tail
// and FCBs, and the image, relocated. Returns its PSP and sets its registers at entry, or
// returns 0 with the reason in *ERROR.
uint16_t Dos::create_process(const std::filesystem::path& path, const std::string& dos_path,
                                     const std::vector<std::string>& variables, const ProcessArguments& arguments,
                                     Registers* entry, ProcessError* error) {
  ProgramImage image;
  *error = ReadImage(path, &image);
  if (*error != ProcessError::None) return 0;

  std::vector<uint8_t> env = EnvironmentBlock(variables, dos_path);
  uint16_t largest;
  uint16_t env_segment = mcb_allocate(uint16_t((env.size() + 15) / 16), kOwnerDos, &largest);
  if (!env_segment) {
    *error = ProcessError::NoMemoryForEnvironment;
    return 0;
  }
  memory_.load(uint32_t{env_segment} * 16, env.data(), env.size());

  mcb_allocate(0xFFFF, 0, &largest);
  uint32_t need = image.exe ? 0x10 + (image.load_size + 15) / 16 + image.min_extra
                            : 0x10 + (image.load_size + 0x100 + 15) / 16;
  uint32_t want = image.exe ? std::min<uint32_t>(0xFFFF, 0x10 + (image.load_size + 15) / 16 + image.max_extra) : largest;
  uint16_t paragraphs = uint16_t(std::min<uint32_t>(want, largest));
  uint16_t psp = largest >= need ? mcb_allocate(paragraphs, kOwnerDos, &largest) : 0;
  if (!psp) {
    mcb_free(env_segment);
    *error = ProcessError::NoMemory;
    return 0;
  }
  std::string file_name = dos_path.substr(dos_path.find_last_of("\\:") + 1);
  memory_.poke16(uint32_t(env_segment - 1) * 16 + 1, psp);
  memory_.poke16(uint32_t(psp - 1) * 16 + 1, psp);
  name_block(psp, file_name.substr(0, file_name.find('.')));

  init_psp(psp, uint16_t(psp + paragraphs), current_psp_, env_segment);
  inherit_handles(current_psp_, psp);
  uint32_t a = uint32_t{psp} * 16;
  memory_.poke8(a + kPspTail, uint8_t(arguments.tail.size()));
  for (size_t i = 0; i < arguments.tail.size(); i++) memory_.poke8(a + kPspTail + 1 + uint32_t(i), uint8_t(arguments.tail[i]));
  memory_.poke8(a + kPspTail + 1 + uint32_t(arguments.tail.size()), 0x0D);
  memory_.load(a + kPspFcb1, arguments.fcbs[0].data(), 16);
  memory_.load(a + kPspFcb2, arguments.fcbs[1].data(), 16);

  Registers r;
  r.ds = r.es = psp;
  r.eflags = 0x0202;
  if (image.exe) {
    uint16_t start = uint16_t(psp + 0x10);
    memory_.load(uint32_t{start} * 16, image.bytes.data() + image.header, image.load_size);
    for (uint16_t i = 0, table = image.word(24); i < image.word(6) && table + 4u * i + 3 < image.bytes.size(); i++) {
      uint16_t offset = image.word(table + 4u * i), segment = image.word(table + 4u * i + 2);
      uint32_t at = GuestMemory::Linear(uint16_t(start + segment), offset);
      memory_.poke16(at, uint16_t(memory_.peek16(at) + start));
    }
    memory_.code_written(uint32_t{start} * 16, image.load_size);
    r.ss = uint16_t(start + image.word(14));
    r.esp = image.word(16);
    r.cs = uint16_t(start + image.word(22));
    r.eip = image.word(20);
  } else {
    memory_.load(a + 0x100, image.bytes.data(), image.bytes.size());
    uint32_t bytes = uint32_t{paragraphs} * 16;
    uint16_t sp = uint16_t(bytes >= 0x10000 ? 0xFFFE : bytes - 2);
    memory_.poke16(a + sp, 0);  // RET from the program's main level reaches INT 20h at PSP:0000
    r.cs = r.ss = psp;
    r.eip = 0x100;
    r.esp = sp;
    r.esi = 0x100;
    r.edi = sp;
  }
  // What DOS leaves in the other registers at a program's start.
  r.eax = 0;
  r.ebx = 0;
  r.ecx = 0x00FF;
  r.edx = psp;
  r.ebp = 0x091C;
  *entry = r;
  return psp;
}

// The program becomes the current process.
void Dos::enter_process(uint16_t psp) {
  current_psp_ = psp;
  dta_[psp] = FarAddress{psp, 0x80};
  observer_.program_started(psp);
}

// Gives back what an ended (not resident) process holds: its files and its memory.
void Dos::release_process(uint16_t psp) {
  close_files_of(psp);
  for (const auto& [begin, end] : blocks_of(psp)) mcb_free(uint16_t(begin / 16));
  observer_.program_ended(psp);
}

bool Dos::start_program(std::string_view command_line, ProgramResult* result, Registers* entry_out) {
  ShellCommand command;
  std::string problem;
  if (!ParseShellCommand(command_line, &command, &problem)) {
    if (!problem.empty()) bios_.console_write(ConsoleSource::DosStdout, problem + "\r\n");
    host_.report(ReportKind::Unsupported, problem.empty() ? "empty command line" : "a redirection without a file name");
    return false;
  }
  const std::string& name = command.program;
  int drive = 0;
  auto path = FindProgram(config_.program_path, name, &drive);
  if (!path) {
    bios_.console_write(ConsoleSource::DosStdout, "Bad command or file name\r\n");
    host_.report(ReportKind::Unsupported, "program not found: " + name);
    return false;
  }
  std::string file_name = Upper(path->filename().string());
  std::string dos_path = std::string(1, char('C' + drive)) + ":\\" + file_name;
  std::vector<std::string> variables;
  for (const auto& [key, value] : environment_) variables.push_back(key + "=" + value);

  Registers entry;
  ProcessError error;
  uint16_t psp = create_process(*path, dos_path, variables, ArgumentsOf(command.tail), &entry, &error);
  switch (error) {
    case ProcessError::None: break;
    case ProcessError::BadFormat:
      bios_.console_write(ConsoleSource::DosStdout, "Error in EXE file\r\n");
      host_.report(ReportKind::Unsupported, "malformed MZ header in " + file_name + " (header or image larger than the file)");
      return false;
    case ProcessError::ComTooBig:
      bios_.console_write(ConsoleSource::DosStdout, "Program too big to fit in memory\r\n");
      host_.report(ReportKind::Runaway, "no memory for " + name + ": a .COM program of more than 65278 bytes");
      return false;
    case ProcessError::NoMemoryForEnvironment:
      bios_.console_write(ConsoleSource::DosStdout, "Insufficient memory\r\n");
      host_.report(ReportKind::Runaway, "no memory for the environment of " + name);
      return false;
    case ProcessError::NoMemory:
      bios_.console_write(ConsoleSource::DosStdout, "Program too big to fit in memory\r\n");
      host_.report(ReportKind::Runaway, "no memory for " + name);
      return false;
  }
  if (!redirect(psp, command)) {
    release_process(psp);
    return false;
  }
  memory_.set_vector(0x22, FarAddress{kRomSegment, bios_.rom().program_end});
  uint32_t a = uint32_t{psp} * 16;
  memory_.poke16(a + kPspTerminate, bios_.rom().program_end);
  memory_.poke16(a + kPspTerminate + 2, kRomSegment);
  *entry_out = entry;
  program_ = RunningProgram{psp, false, false, -1};
  result->psp = psp;
  enter_process(psp);
  return true;
}

// ---- the command interpreter's redirections

bool ParseShellCommand(std::string_view text, ShellCommand* command, std::string* problem) {
  problem->clear();
  std::string line(text), rest;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '<' && line[i] != '>') {
      rest.push_back(line[i++]);
      continue;
    }
    bool output = line[i] == '>';
    bool append = output && i + 1 < line.size() && line[i + 1] == '>';
    i = line.find_first_not_of(" \t", i + (append ? 2 : 1));
    size_t end = i == std::string::npos ? i : line.find_first_of(" \t<>", i);
    std::string file = i == std::string::npos ? "" : line.substr(i, end == std::string::npos ? end : end - i);
    if (file.empty()) {
      *problem = "Syntax error";
      return false;
    }
    (output ? command->output : command->input) = file;
    if (output) command->append = append;
    i = end == std::string::npos ? line.size() : end;
  }
  size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = rest.find_first_of(" \t", begin);
  command->program = rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  command->tail = end == std::string::npos ? "" : rest.substr(end);
  return true;
}

// Points handles 0 and 1 of the new process PSP at the files of COMMAND's redirections.
bool Dos::redirect(uint16_t psp, const ShellCommand& command) {
  auto assign = [&](uint16_t handle, const OpenFile& file) {
    int index = new_file_entry(file);
    if (index < 0) return false;
    bool valid;
    close_handle(psp, handle);
    memory_.poke8(handle_slot(psp, handle, &valid), uint8_t(index));
    return true;
  };
  uint16_t error = kErrFileNotFound;
  if (!command.input.empty()) {
    auto file = open_file(command.input, "rb", false, &error);
    if (!file || !assign(0, *file)) {
      bios_.console_write(ConsoleSource::DosStdout, "File not found\r\n");
      host_.report(ReportKind::Unsupported, "no file " + command.input + " to redirect the input from");
      return false;
    }
  }
  if (!command.output.empty()) {
    std::optional<OpenFile> file;
    if (command.append && (file = open_file(command.output, "r+b", false, &error)) && file->host)
      std::fseek(file->host, 0, SEEK_END);
    if (!file) file = open_file(command.output, "w+b", true, &error);
    if (!file || !assign(1, *file)) {
      bios_.console_write(ConsoleSource::DosStdout, "File creation error\r\n");
      host_.report(ReportKind::Unsupported, "cannot create " + command.output + " to redirect the output to");
      return false;
    }
  }
  return true;
}

// ---- EXEC (4Bh): a program started by another, which goes on when it ends

ServiceResult Dos::exec(ServiceCall& call) {
  Registers& r = call.r;
  uint8_t function = r.al();
  if (function != 0x00 && function != 0x01) {
    ReportUnsupported(memory_, host_, call, FunctionName(0x21, "AX", r.ax(), 4));
    return fail(call, kErrInvalidFunction);
  }
  std::string device;
  uint16_t error = kErrFileNotFound;
  size_t drive = 0;
  std::string name = dos_string(r.ds, r.dx());
  auto path = host_path(name, false, &device, &error, &drive);
  if (!path) return fail(call, error);
  if (!device.empty() || std::filesystem::is_directory(*path)) return fail(call, kErrAccessDenied);
  std::string dos_path = Upper(name);
  if (dos_path.size() < 2 || dos_path[1] != ':') dos_path = std::string(1, char('C' + drive)) + ":" + dos_path;

  const uint32_t block = GuestMemory::Linear(r.es, r.bx());
  uint16_t env = memory_.peek16(block);
  ProcessArguments arguments;
  FarAddress tail{memory_.peek16(block + 4), memory_.peek16(block + 2)};
  for (uint8_t i = 0, n = std::min<uint8_t>(memory_.peek8(tail.linear()), 126); i < n; i++)
    arguments.tail.push_back(char(memory_.peek8((tail + uint16_t(1 + i)).linear())));
  for (int k = 0; k < 2; k++) {
    FarAddress fcb{memory_.peek16(block + 8 + 4 * k), memory_.peek16(block + 6 + 4 * k)};
    for (uint16_t i = 0; i < 16; i++) arguments.fcbs[k][i] = memory_.peek8((fcb + i).linear());
  }
  std::vector<std::string> variables = environment_strings(env ? env : memory_.peek16(uint32_t{current_psp_} * 16 + kPspEnvironment));

  Registers entry;
  ProcessError failure;
  uint16_t child = create_process(*path, dos_path, variables, arguments, &entry, &failure);
  if (!child) return fail(call, failure == ProcessError::BadFormat ? kErrBadFormat : kErrNoMemory);

  // The child ends at the parent's return address, with the parent's stack (kept in the
  // parent's PSP) and registers, as DOS does it.
  uint16_t parent = current_psp_;
  uint32_t p = uint32_t{parent} * 16;
  memory_.poke16(p + kPspSavedStack, call.frame_sp);
  memory_.poke16(p + kPspSavedStack + 2, call.frame_ss);
  uint32_t c = uint32_t{child} * 16;
  memory_.poke16(c + kPspTerminate, call.frame_ip);
  memory_.poke16(c + kPspTerminate + 2, call.frame_cs);
  memory_.set_vector(0x22, FarAddress{call.frame_cs, call.frame_ip});
  exec_frames_.push_back(ExecFrame{child, call.entry});
  enter_process(child);
  ok(call);
  if (function == 0x01) {
    // Loaded, not started: its entry in the parameter block, the AX it would get on its stack.
    entry.esp = uint16_t(entry.esp - 2);
    memory_.poke16(GuestMemory::Linear(entry.ss, uint16_t(entry.esp)), entry.ax());
    memory_.poke16(block + 0x0E, uint16_t(entry.esp));
    memory_.poke16(block + 0x10, entry.ss);
    memory_.poke16(block + 0x12, uint16_t(entry.eip));
    memory_.poke16(block + 0x14, entry.cs);
    return ServiceResult::Return;
  }
  call.r = entry;
  host_.registers_replaced();
  return ServiceResult::Return;
}

ServiceResult Dos::terminate(ServiceCall& call, uint8_t code, bool resident, uint16_t keep) {
  uint16_t psp = current_psp_;
  if (psp == shell_psp_ || psp == client_psp_) {
    ReportUnsupported(memory_, host_, call, "ending the command interpreter or the test client");
    host_.request_stop(StopReason::Fault);
    return ServiceResult::Stopped;
  }
  uint32_t a = uint32_t{psp} * 16;
  for (uint8_t v : {0x22, 0x23, 0x24})
    memory_.set_vector(v, FarAddress{memory_.peek16(a + kPspTerminate + (v - 0x22) * 4 + 2), memory_.peek16(a + kPspTerminate + (v - 0x22) * 4)});
  if (resident) {
    uint16_t largest;
    mcb_resize(psp, std::max<uint16_t>(keep, 6), &largest);
  } else {
    release_process(psp);
  }
  last_return_code_ = uint16_t((resident ? 0x0300 : 0) | code);
  current_psp_ = memory_.peek16(a + kPspParent);
  auto frame = std::find_if(exec_frames_.begin(), exec_frames_.end(), [psp](const ExecFrame& f) { return f.child == psp; });
  if (frame != exec_frames_.end()) {
    // Back in the parent: its registers at the EXEC, its stack, and through an IRET to the
    // terminate address.
    Registers back = frame->parent;
    exec_frames_.erase(frame);
    uint32_t p = uint32_t{current_psp_} * 16;
    back.ss = memory_.peek16(p + kPspSavedStack + 2);
    back.esp = (back.esp & 0xFFFF0000u) | memory_.peek16(p + kPspSavedStack);
    uint32_t frame_at = GuestMemory::Linear(back.ss, uint16_t(back.esp));
    FarAddress resume = memory_.vector(0x22);
    memory_.poke16(frame_at, resume.offset);
    memory_.poke16(frame_at + 2, resume.segment);
    memory_.poke16(frame_at + 4, uint16_t(memory_.peek16(frame_at + 4) & ~cpu_flags::kCarry));
    back.cs = kRomSegment;
    back.eip = bios_.rom().iret;
    call.r = back;
    host_.registers_replaced();
    return ServiceResult::Return;
  }
  if (psp == program_.psp) program_ = RunningProgram{psp, true, resident, code};
  host_.request_stop(StopReason::ProgramExit);
  return ServiceResult::Stopped;
}

void Dos::finish_program(ProgramResult* result) {
  result->exit_code = program_.ended ? program_.exit_code : -1;
  result->resident = program_.ended && program_.resident;
  if (!program_.ended && program_.psp) {
    // It crashed or ran away: DOS takes its files and memory back as after Ctrl-C, and those
    // of the programs it started.
    for (auto frame = exec_frames_.rbegin(); frame != exec_frames_.rend(); ++frame) release_process(frame->child);
    release_process(program_.psp);
    current_psp_ = shell_psp_;
  }
  exec_frames_.clear();  // and a program loaded but never started is its parent's to free
  program_ = RunningProgram{};
}

uint16_t Dos::client_psp() {
  if (client_psp_) return client_psp_;
  uint16_t largest;
  uint16_t psp = mcb_allocate(kClientParagraphs, kOwnerDos, &largest);
  if (!psp) throw std::runtime_error("no memory for the test client");
  memory_.poke16(uint32_t(psp - 1) * 16 + 1, psp);
  name_block(psp, "CLIENT");
  init_psp(psp, uint16_t(psp + kClientParagraphs), shell_psp_, 0);
  client_psp_ = psp;
  client_next_ = uint32_t{psp} * 16 + 0x100;
  client_end_ = uint32_t{psp} * 16 + kClientStackTop - kClientStackSize;
  dta_[psp] = FarAddress{psp, 0x80};
  return psp;
}

FarAddress Dos::client_alloc(size_t bytes) {
  client_psp();
  uint32_t at = (client_next_ + 15) & ~15u;
  if (at + bytes > client_end_) throw std::runtime_error("the test client's memory is full");
  client_next_ = uint32_t(at + bytes);
  std::memset(memory_.ram() + at, 0, bytes);
  return FarAddress{client_psp_, uint16_t(at - uint32_t{client_psp_} * 16)};
}

}  // namespace vpc
