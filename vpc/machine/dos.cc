// A small DOS written from what programs expect of it: memory arena, PSP and environment, .COM and MZ .EXE loader, INT 21h.
//
// The memory control blocks live in guest memory, so programs that walk the arena see what
// DOS sees. The command interpreter is the host (Machine::run); it has a PSP of its own, the
// parent of every program it starts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vpc/machine/dos_defs.h"
#include "vpc/machine/machine_impl.h"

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

// ---- the arena

void MachineImpl::mcb_coalesce() {
  for (uint16_t s = kFirstMcb;;) {
    Mcb m = ReadMcb(*this, s);
    if (m.type != 'M') return;
    uint16_t next = uint16_t(s + 1 + m.size);
    Mcb n = ReadMcb(*this, next);
    if (m.owner == kOwnerFree && n.owner == kOwnerFree && (n.type == 'M' || n.type == 'Z')) {
      poke8(uint32_t{s} * 16, n.type);
      poke16(uint32_t{s} * 16 + 3, uint16_t(m.size + 1 + n.size));
      continue;
    }
    s = next;
  }
}

static void WriteMcb(MachineImpl& m, uint16_t segment, uint8_t type, uint16_t owner, uint16_t size) {
  uint32_t a = uint32_t{segment} * 16;
  m.poke8(a, type);
  m.poke16(a + 1, owner);
  m.poke16(a + 3, size);
  for (int i = 5; i < 16; i++) m.poke8(a + i, 0);
}

// Splits the block at SEGMENT (an MCB) so that it keeps PARAGRAPHS; the rest becomes free.
static void SplitMcb(MachineImpl& m, const Mcb& block, uint16_t paragraphs) {
  if (block.size <= paragraphs) return;
  uint16_t rest = uint16_t(block.segment + 1 + paragraphs);
  WriteMcb(m, rest, block.type, kOwnerFree, uint16_t(block.size - paragraphs - 1));
  m.poke8(uint32_t{block.segment} * 16, 'M');
  m.poke16(uint32_t{block.segment} * 16 + 3, paragraphs);
}

uint16_t MachineImpl::mcb_allocate(uint16_t paragraphs, uint16_t owner, uint16_t* largest) {
  mcb_coalesce();
  *largest = 0;
  for (uint16_t s = kFirstMcb;;) {
    Mcb m = ReadMcb(*this, s);
    if (m.type != 'M' && m.type != 'Z') {
      *largest = 0xFFFF;  // the arena is damaged
      return 0;
    }
    if (m.owner == kOwnerFree) {
      if (m.size >= paragraphs) {
        SplitMcb(*this, m, paragraphs);
        poke16(uint32_t{s} * 16 + 1, owner);
        memory_changed();
        return uint16_t(s + 1);
      }
      *largest = std::max(*largest, m.size);
    }
    if (m.type == 'Z') return 0;
    s = uint16_t(s + 1 + m.size);
  }
}

// The MCB of the block at SEGMENT if it is one of the arena's blocks.
static std::optional<Mcb> FindBlock(const MachineImpl& m, uint16_t segment) {
  for (uint16_t s = kFirstMcb;;) {
    Mcb b = ReadMcb(m, s);
    if (b.type != 'M' && b.type != 'Z') return std::nullopt;
    if (s + 1 == segment) return b;
    if (b.type == 'Z' || s + 1 > segment) return std::nullopt;
    s = uint16_t(s + 1 + b.size);
  }
}

bool MachineImpl::mcb_free(uint16_t segment) {
  auto block = FindBlock(*this, segment);
  if (!block || block->owner == kOwnerFree) return false;
  poke16(uint32_t{block->segment} * 16 + 1, kOwnerFree);
  mcb_coalesce();
  memory_changed();
  return true;
}

bool MachineImpl::mcb_resize(uint16_t segment, uint16_t paragraphs, uint16_t* largest) {
  mcb_coalesce();
  auto block = FindBlock(*this, segment);
  *largest = 0;
  if (!block) return false;
  if (paragraphs > block->size && block->type == 'M') {
    Mcb next = ReadMcb(*this, uint16_t(block->segment + 1 + block->size));
    if (next.owner == kOwnerFree) {
      uint32_t joined = uint32_t{block->size} + 1 + next.size;
      if (joined < paragraphs) {
        *largest = uint16_t(joined);
        return false;
      }
      poke8(uint32_t{block->segment} * 16, next.type);
      poke16(uint32_t{block->segment} * 16 + 3, uint16_t(joined));
      block->size = uint16_t(joined);
      block->type = next.type;
    }
  }
  if (paragraphs > block->size) {
    *largest = block->size;
    return false;
  }
  SplitMcb(*this, *block, paragraphs);
  mcb_coalesce();
  memory_changed();
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> MachineImpl::blocks_of(uint16_t psp) const {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  for (uint16_t s = kFirstMcb;;) {
    Mcb b = ReadMcb(*this, s);
    if (b.type != 'M' && b.type != 'Z') break;
    if (b.owner == psp && psp != kOwnerFree)
      blocks.emplace_back(uint32_t(s + 1) * 16, uint32_t(s + 1 + b.size) * 16);
    if (b.type == 'Z') break;
    s = uint16_t(s + 1 + b.size);
  }
  return blocks;
}

void MachineImpl::memory_changed() {
  if (!watched_psps_.empty()) recompute_images();
}

// ---- processes

static void InitPsp(MachineImpl& m, uint16_t psp, uint16_t top, uint16_t parent, uint16_t environment,
                    uint16_t cpm_offset) {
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

static void NameBlock(MachineImpl& m, uint16_t block, const std::string& name) {
  uint32_t a = uint32_t(block - 1) * 16 + 8;
  for (int i = 0; i < 8; i++) m.poke8(a + i, i < int(name.size()) ? uint8_t(name[i]) : 0);
}

void MachineImpl::dos_boot() {
  WriteMcb(*this, kFirstMcb, 'Z', kOwnerFree, uint16_t(kArenaEnd - kFirstMcb - 1));
  uint16_t largest;
  // The command interpreter: a small environment and a PSP that is its own parent.
  uint16_t env = mcb_allocate(2, kOwnerDos, &largest);
  uint16_t psp = mcb_allocate(0x10, kOwnerDos, &largest);
  shell_psp_ = psp;
  poke16(uint32_t(env - 1) * 16 + 1, psp);
  poke16(uint32_t(psp - 1) * 16 + 1, psp);
  NameBlock(*this, psp, "COMMAND");
  InitPsp(*this, psp, uint16_t(psp + 0x10), psp, env, rom_cpm_);
  const char comspec[] = "COMSPEC=C:\\COMMAND.COM";
  load_code(uint32_t{env} * 16, comspec, sizeof comspec);  // followed by the zero byte ending the list
  current_psp_ = psp;
  environment_ = config_.environment;
  init_files();
}

bool SetVariable(std::vector<std::pair<std::string, std::string>>& environment, std::string_view assignment) {
  size_t equals = assignment.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  std::string name = Upper(std::string(assignment.substr(0, equals)));
  std::string value(assignment.substr(equals + 1));
  std::erase_if(environment, [&](const auto& variable) { return variable.first == name; });
  if (!value.empty()) environment.emplace_back(name, value);
  return true;
}

// The commands that COMMAND.COM carries out itself: SET, with no argument the list of variables.
bool MachineImpl::shell_builtin(std::string_view command_line, ProgramResult* result) {
  std::string line(command_line);
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = line.find_first_of(" \t", begin);
  if (Upper(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin)) != "SET") return false;
  size_t argument = end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", end);
  result->builtin = true;
  result->exit_code = 0;
  if (argument == std::string::npos) {
    for (const auto& [name, value] : environment_) dos_output(1, name + "=" + value + "\r\n");
  } else if (!SetVariable(environment_, std::string_view(line).substr(argument))) {
    dos_output(1, "Syntax error\r\n");
  }
  return true;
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
std::vector<std::string> MachineImpl::environment_strings(uint16_t segment) const {
  std::vector<std::string> variables;
  std::string current;
  for (uint32_t a = uint32_t{segment} * 16, end = a + 0x8000; a < end; a++) {
    char c = char(peek8(a));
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
void MachineImpl::inherit_handles(uint16_t parent, uint16_t child) {
  bool valid;
  for (uint16_t h = 0; h < 20; h++) {
    uint32_t slot = handle_slot(child, h, &valid);
    uint8_t index = 0xFF;
    if (OpenFile* f = parent ? file_of(parent, h) : nullptr; f && f->inherit) {
      index = peek8(handle_slot(parent, h, &valid));
      f->refs++;
    }
    poke8(slot, index);
  }
}

// Makes the process of the program file at PATH (DOS_PATH as it names itself) a child of the
// current one: its environment block, its memory (a .COM program the largest block, an .EXE
// what its header asks for if that fits), its PSP with the inherited handles, the command tail
// and FCBs, and the image, relocated. Returns its PSP and sets its registers at entry, or
// returns 0 with the reason in *ERROR.
uint16_t MachineImpl::create_process(const std::filesystem::path& path, const std::string& dos_path,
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
  load_code(uint32_t{env_segment} * 16, env.data(), env.size());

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
  poke16(uint32_t(env_segment - 1) * 16 + 1, psp);
  poke16(uint32_t(psp - 1) * 16 + 1, psp);
  NameBlock(*this, psp, file_name.substr(0, file_name.find('.')));

  InitPsp(*this, psp, uint16_t(psp + paragraphs), current_psp_, env_segment, rom_cpm_);
  inherit_handles(current_psp_, psp);
  uint32_t a = uint32_t{psp} * 16;
  poke8(a + kPspTail, uint8_t(arguments.tail.size()));
  for (size_t i = 0; i < arguments.tail.size(); i++) poke8(a + kPspTail + 1 + uint32_t(i), uint8_t(arguments.tail[i]));
  poke8(a + kPspTail + 1 + uint32_t(arguments.tail.size()), 0x0D);
  load_code(a + kPspFcb1, arguments.fcbs[0].data(), 16);
  load_code(a + kPspFcb2, arguments.fcbs[1].data(), 16);

  Registers r;
  r.ds = r.es = psp;
  r.eflags = 0x0202;
  if (image.exe) {
    uint16_t start = uint16_t(psp + 0x10);
    load_code(uint32_t{start} * 16, image.bytes.data() + image.header, image.load_size);
    for (uint16_t i = 0, table = image.word(24); i < image.word(6) && table + 4u * i + 3 < image.bytes.size(); i++) {
      uint16_t offset = image.word(table + 4u * i), segment = image.word(table + 4u * i + 2);
      uint32_t at = Linear(uint16_t(start + segment), offset);
      poke16(at, uint16_t(peek16(at) + start));
    }
    uc_ctl_remove_cache(uc_, uint32_t{start} * 16, uint32_t{start} * 16 + image.load_size);
    r.ss = uint16_t(start + image.word(14));
    r.esp = image.word(16);
    r.cs = uint16_t(start + image.word(22));
    r.eip = image.word(20);
  } else {
    load_code(a + 0x100, image.bytes.data(), image.bytes.size());
    uint32_t bytes = uint32_t{paragraphs} * 16;
    uint16_t sp = uint16_t(bytes >= 0x10000 ? 0xFFFE : bytes - 2);
    poke16(a + sp, 0);  // RET from the program's main level reaches INT 20h at PSP:0000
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

// The program becomes the current process and, if the guard watches programs, a watched one.
void MachineImpl::enter_process(uint16_t psp) {
  current_psp_ = psp;
  dta_[psp] = FarAddress{psp, 0x80};
  if (config_.guard_programs) {
    watched_psps_.push_back(psp);
    recompute_images();
  }
}

// Gives back what an ended (not resident) process holds: its files and its memory.
void MachineImpl::release_process(uint16_t psp) {
  close_files_of(psp);
  for (const auto& [begin, end] : blocks_of(psp)) mcb_free(uint16_t(begin / 16));
  watched_psps_.erase(std::remove(watched_psps_.begin(), watched_psps_.end(), psp), watched_psps_.end());
  recompute_images();
}

bool MachineImpl::start_program(std::string_view command_line, ProgramResult* result) {
  ShellCommand command;
  std::string problem;
  if (!ParseShellCommand(command_line, &command, &problem)) {
    if (!problem.empty()) console_write(ConsoleSource::DosStdout, problem + "\r\n");
    report(ReportKind::Unsupported, problem.empty() ? "empty command line" : "a redirection without a file name");
    return false;
  }
  const std::string& name = command.program;
  int drive = 0;
  auto path = FindProgram(config_.program_path, name, &drive);
  if (!path) {
    console_write(ConsoleSource::DosStdout, "Bad command or file name\r\n");
    report(ReportKind::Unsupported, "program not found: " + name);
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
      console_write(ConsoleSource::DosStdout, "Error in EXE file\r\n");
      report(ReportKind::Unsupported, "malformed MZ header in " + file_name + " (header or image larger than the file)");
      return false;
    case ProcessError::ComTooBig:
      console_write(ConsoleSource::DosStdout, "Program too big to fit in memory\r\n");
      report(ReportKind::Runaway, "no memory for " + name + ": a .COM program of more than 65278 bytes");
      return false;
    case ProcessError::NoMemoryForEnvironment:
      console_write(ConsoleSource::DosStdout, "Insufficient memory\r\n");
      report(ReportKind::Runaway, "no memory for the environment of " + name);
      return false;
    case ProcessError::NoMemory:
      console_write(ConsoleSource::DosStdout, "Program too big to fit in memory\r\n");
      report(ReportKind::Runaway, "no memory for " + name);
      return false;
  }
  if (!redirect(psp, command)) {
    release_process(psp);
    return false;
  }
  set_vector(0x22, FarAddress{kRomSegment, rom_program_end_});
  uint32_t a = uint32_t{psp} * 16;
  poke16(a + kPspTerminate, rom_program_end_);
  poke16(a + kPspTerminate + 2, kRomSegment);
  set_registers(entry);
  halted_ = false;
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
bool MachineImpl::redirect(uint16_t psp, const ShellCommand& command) {
  auto assign = [&](uint16_t handle, const OpenFile& file) {
    int index = new_file_entry(file);
    if (index < 0) return false;
    bool valid;
    close_handle(psp, handle);
    poke8(handle_slot(psp, handle, &valid), uint8_t(index));
    return true;
  };
  uint16_t error = kErrFileNotFound;
  if (!command.input.empty()) {
    auto file = open_file(command.input, "rb", false, &error);
    if (!file || !assign(0, *file)) {
      console_write(ConsoleSource::DosStdout, "File not found\r\n");
      report(ReportKind::Unsupported, "no file " + command.input + " to redirect the input from");
      return false;
    }
  }
  if (!command.output.empty()) {
    std::optional<OpenFile> file;
    if (command.append && (file = open_file(command.output, "r+b", false, &error)) && file->host)
      std::fseek(file->host, 0, SEEK_END);
    if (!file) file = open_file(command.output, "w+b", true, &error);
    if (!file || !assign(1, *file)) {
      console_write(ConsoleSource::DosStdout, "File creation error\r\n");
      report(ReportKind::Unsupported, "cannot create " + command.output + " to redirect the output to");
      return false;
    }
  }
  return true;
}

// ---- EXEC (4Bh): a program started by another, which goes on when it ends

ServiceResult MachineImpl::dos_exec(ServiceCall& call) {
  Registers& r = call.r;
  uint8_t function = r.al();
  if (function != 0x00 && function != 0x01) {
    unsupported(call, FunctionName(0x21, "AX", r.ax(), 4).c_str());
    return dos_fail(call, kErrInvalidFunction);
  }
  std::string device;
  uint16_t error = kErrFileNotFound;
  size_t drive = 0;
  std::string name = dos_string(r.ds, r.dx());
  auto path = host_path(name, false, &device, &error, &drive);
  if (!path) return dos_fail(call, error);
  if (!device.empty() || std::filesystem::is_directory(*path)) return dos_fail(call, kErrAccessDenied);
  std::string dos_path = Upper(name);
  if (dos_path.size() < 2 || dos_path[1] != ':') dos_path = std::string(1, char('C' + drive)) + ":" + dos_path;

  const uint32_t block = Linear(r.es, r.bx());
  uint16_t env = peek16(block);
  ProcessArguments arguments;
  FarAddress tail{peek16(block + 4), peek16(block + 2)};
  for (uint8_t i = 0, n = std::min<uint8_t>(peek8(tail.linear()), 126); i < n; i++)
    arguments.tail.push_back(char(peek8((tail + uint16_t(1 + i)).linear())));
  for (int k = 0; k < 2; k++) {
    FarAddress fcb{peek16(block + 8 + 4 * k), peek16(block + 6 + 4 * k)};
    for (uint16_t i = 0; i < 16; i++) arguments.fcbs[k][i] = peek8((fcb + i).linear());
  }
  std::vector<std::string> variables = environment_strings(env ? env : peek16(uint32_t{current_psp_} * 16 + kPspEnvironment));

  Registers entry;
  ProcessError failure;
  uint16_t child = create_process(*path, dos_path, variables, arguments, &entry, &failure);
  if (!child) return dos_fail(call, failure == ProcessError::BadFormat ? kErrBadFormat : kErrNoMemory);

  // The child ends at the parent's return address, with the parent's stack (kept in the
  // parent's PSP) and registers, as DOS does it.
  uint16_t parent = current_psp_;
  uint32_t p = uint32_t{parent} * 16;
  poke16(p + kPspSavedStack, call.frame_sp);
  poke16(p + kPspSavedStack + 2, call.frame_ss);
  uint32_t c = uint32_t{child} * 16;
  poke16(c + kPspTerminate, call.frame_ip);
  poke16(c + kPspTerminate + 2, call.frame_cs);
  set_vector(0x22, FarAddress{call.frame_cs, call.frame_ip});
  exec_frames_.push_back(ExecFrame{child, call.entry});
  enter_process(child);
  dos_ok(call);
  if (function == 0x01) {
    // Loaded, not started: its entry in the parameter block, the AX it would get on its stack.
    entry.esp = uint16_t(entry.esp - 2);
    poke16(Linear(entry.ss, uint16_t(entry.esp)), entry.ax());
    poke16(block + 0x0E, uint16_t(entry.esp));
    poke16(block + 0x10, entry.ss);
    poke16(block + 0x12, uint16_t(entry.eip));
    poke16(block + 0x14, entry.cs);
    return ServiceResult::Return;
  }
  call.r = entry;
  if_may_have_changed_ = true;
  return ServiceResult::Return;
}

ServiceResult MachineImpl::dos_terminate(ServiceCall& call, uint8_t code, bool resident, uint16_t keep) {
  uint16_t psp = current_psp_;
  if (psp == shell_psp_ || psp == client_psp_) {
    unsupported(call, "ending the command interpreter or the test client");
    request_stop(StopReason::Fault);
    return ServiceResult::Stopped;
  }
  uint32_t a = uint32_t{psp} * 16;
  for (uint8_t v : {0x22, 0x23, 0x24})
    set_vector(v, FarAddress{peek16(a + kPspTerminate + (v - 0x22) * 4 + 2), peek16(a + kPspTerminate + (v - 0x22) * 4)});
  if (resident) {
    uint16_t largest;
    mcb_resize(psp, std::max<uint16_t>(keep, 6), &largest);
  } else {
    release_process(psp);
  }
  last_return_code_ = uint16_t((resident ? 0x0300 : 0) | code);
  current_psp_ = peek16(a + kPspParent);
  auto frame = std::find_if(exec_frames_.begin(), exec_frames_.end(), [psp](const ExecFrame& f) { return f.child == psp; });
  if (frame != exec_frames_.end()) {
    // Back in the parent: its registers at the EXEC, its stack, and through an IRET to the
    // terminate address.
    Registers back = frame->parent;
    exec_frames_.erase(frame);
    uint32_t p = uint32_t{current_psp_} * 16;
    back.ss = peek16(p + kPspSavedStack + 2);
    back.esp = (back.esp & 0xFFFF0000u) | peek16(p + kPspSavedStack);
    uint32_t frame_at = Linear(back.ss, uint16_t(back.esp));
    FarAddress resume = vector(0x22);
    poke16(frame_at, resume.offset);
    poke16(frame_at + 2, resume.segment);
    poke16(frame_at + 4, uint16_t(peek16(frame_at + 4) & ~cpu_flags::kCarry));
    back.cs = kRomSegment;
    back.eip = rom_iret_;
    call.r = back;
    if_may_have_changed_ = true;
    return ServiceResult::Return;
  }
  if (psp == program_.psp) program_ = RunningProgram{psp, true, resident, code};
  request_stop(StopReason::ProgramExit);
  return ServiceResult::Stopped;
}

void MachineImpl::finish_program(ProgramResult* result) {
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

uint16_t MachineImpl::create_client() {
  if (client_psp_) return client_psp_;
  uint16_t largest;
  uint16_t psp = mcb_allocate(kClientParagraphs, kOwnerDos, &largest);
  if (!psp) throw std::runtime_error("no memory for the test client");
  poke16(uint32_t(psp - 1) * 16 + 1, psp);
  NameBlock(*this, psp, "CLIENT");
  InitPsp(*this, psp, uint16_t(psp + kClientParagraphs), shell_psp_, 0, rom_cpm_);
  client_psp_ = psp;
  client_next_ = uint32_t{psp} * 16 + 0x100;
  client_end_ = uint32_t{psp} * 16 + kClientStackTop - kClientStackSize;
  dta_[psp] = FarAddress{psp, 0x80};
  return psp;
}

// ---- INT 21h

void MachineImpl::dos_output(uint16_t handle, std::string_view text) {
  console_write(handle == 2 ? ConsoleSource::DosStderr : ConsoleSource::DosStdout, text);
}

void MachineImpl::standard_output(std::string_view text) {
  OpenFile* f = file_of(1);
  if (!f || f->kind == OpenFile::Kind::Console) {
    dos_output(1, text);
  } else if (f->kind == OpenFile::Kind::Host) {
    std::fwrite(text.data(), 1, text.size(), f->host);
    std::fflush(f->host);
  }
}

bool MachineImpl::standard_input_is_console() {
  OpenFile* f = file_of(0);
  return !f || f->kind == OpenFile::Kind::Console;
}

bool MachineImpl::standard_input_ready() {
  if (standard_input_is_console()) return key_available();
  OpenFile* f = file_of(0);
  if (f->kind != OpenFile::Kind::Host) return false;
  int c = std::fgetc(f->host);
  if (c == EOF) return false;
  std::ungetc(c, f->host);
  return true;
}

uint8_t MachineImpl::standard_input_byte() {
  OpenFile* f = file_of(0);
  int c = f && f->kind == OpenFile::Kind::Host ? std::fgetc(f->host) : EOF;
  return c == EOF ? 0x1A : uint8_t(c);  // Ctrl-Z: the end of the text
}

FarAddress MachineImpl::current_dta() const {
  auto it = dta_.find(current_psp_);
  return it != dta_.end() ? it->second : FarAddress{current_psp_, 0x80};
}

// What COMMAND.COM shows: the prompt, the line typed at it, and after the program a line end
// and the prompt again (so a program's last line end leaves a blank line before it).
void MachineImpl::shell_command(std::string_view command_line) {
  if (!prompt_showing_) console_write(ConsoleSource::Shell, "C:\\>");
  console_write(ConsoleSource::Shell, std::string(command_line) + "\r\n");
  prompt_showing_ = false;
}

void MachineImpl::shell_prompt() {
  console_write(ConsoleSource::Shell, "\r\nC:\\>");
  prompt_showing_ = true;
}

ServiceResult MachineImpl::dos_service(ServiceCall& call) {
  Registers& r = call.r;
  auto ok = [&] { dos_ok(call); };
  auto fail = [&](uint16_t code) { dos_fail(call, code); };
  // Standard input: the keyboard, or the file it is redirected from.
  auto read_input = [&](bool echo) {
    uint8_t c;
    if (standard_input_is_console()) {
      if (!key_available()) return wait_for_key(call, FunctionName(0x21, "AH", r.ah(), 2));
      c = uint8_t(take_key());
    } else {
      c = standard_input_byte();
    }
    r.set_al(c);
    if (echo) standard_output(std::string(1, char(c)));
    return ServiceResult::Return;
  };
  switch (r.ah()) {
    case 0x00:
      return dos_terminate(call, 0, false, 0);
    case 0x01:
      return read_input(true);
    case 0x02:
      standard_output(std::string(1, char(r.dl())));
      r.set_al(r.dl());
      return ServiceResult::Return;
    case 0x06:
      if (r.dl() != 0xFF) {
        standard_output(std::string(1, char(r.dl())));
        r.set_al(r.dl());
      } else if (!standard_input_is_console()) {
        r.set_al(standard_input_byte());
        set_frame_flag(call, cpu_flags::kZero, false);
      } else {
        bool available = key_available();
        r.set_al(available ? uint8_t(take_key()) : 0);
        set_frame_flag(call, cpu_flags::kZero, !available);
      }
      return ServiceResult::Return;
    case 0x07:
    case 0x08:
      return read_input(false);
    case 0x09: {
      std::string text;
      for (uint16_t i = 0; i < 0xFFFF; i++) {
        char c = char(peek8(Linear(r.ds, uint16_t(r.dx() + i))));
        if (c == '$') break;
        text.push_back(c);
      }
      standard_output(text);
      r.set_al('$');
      return ServiceResult::Return;
    }
    case 0x0B:
      r.set_al(standard_input_ready() ? 0xFF : 0x00);
      return ServiceResult::Return;
    case 0x0C: {
      if (standard_input_is_console())
        while (key_available()) take_key();
      uint8_t function = r.al();
      if (function == 0x01 || function == 0x06 || function == 0x07 || function == 0x08 || function == 0x0A) {
        r.set_ah(function);
        return dos_service(call);
      }
      return ServiceResult::Return;
    }
    case 0x0E:
      r.set_al(uint8_t(2 + std::max<size_t>(1, config_.program_path.size())));  // drives A: to the last mounted one
      return ServiceResult::Return;
    case 0x19:
      r.set_al(2);  // C:
      return ServiceResult::Return;
    case 0x1A:
      dta_[current_psp_] = FarAddress{r.ds, r.dx()};
      return ServiceResult::Return;
    case 0x25:
      if (!images_.empty()) note_vector_change(call, r.al(), FarAddress{r.ds, r.dx()});
      set_vector(r.al(), FarAddress{r.ds, r.dx()});
      return ServiceResult::Return;
    case 0x2A: {
      CalendarTime today = rtc_.now();
      r.set_cx(today.year);
      r.set_dh(today.month);
      r.set_dl(today.day);
      r.set_al(uint8_t(DayOfWeek(today)));
      return ServiceResult::Return;
    }
    case 0x2C: {
      uint64_t centiseconds = uint64_t{peek32(kBiosData + 0x6C)} * 6553600 / 1193182;
      r.set_ch(uint8_t(centiseconds / 360000 % 24));
      r.set_cl(uint8_t(centiseconds / 6000 % 60));
      r.set_dh(uint8_t(centiseconds / 100 % 60));
      r.set_dl(uint8_t(centiseconds % 100));
      return ServiceResult::Return;
    }
    case 0x2F: {
      FarAddress dta = current_dta();
      r.es = dta.segment;
      r.set_bx(dta.offset);
      return ServiceResult::Return;
    }
    case 0x30:
      r.set_bh(r.al() == 0x01 ? 0x00 : 0xFF);  // the version flags (not in ROM, not in the HMA), or the OEM: Microsoft
      r.set_ax(0x1606);                         // 6.22
      r.set_bl(0x00);                           // no serial number
      r.set_cx(0x0000);
      return ServiceResult::Return;
    case 0x31:
      return dos_terminate(call, r.al(), true, r.dx());
    case 0x33:
      switch (r.al()) {
        case 0x00: r.set_dl(ctrl_break_); break;
        case 0x01: ctrl_break_ = r.dl() & 1; break;
        case 0x02: {  // get and set
          uint8_t old = ctrl_break_;
          ctrl_break_ = r.dl() & 1;
          r.set_dl(old);
          break;
        }
        case 0x05: r.set_dl(3); break;  // booted from C:
        case 0x06: r.set_bx(0x1606); r.set_dx(0x0000); break;  // revision 0; neither in ROM nor in the HMA
        default: r.set_al(0xFF); break;
      }
      return ServiceResult::Return;
    case 0x35: {
      FarAddress v = vector(r.al());
      r.es = v.segment;
      r.set_bx(v.offset);
      return ServiceResult::Return;
    }
    case 0x36:
    case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0x40: case 0x41: case 0x42:
    case 0x43: case 0x44: case 0x45: case 0x46: case 0x47: case 0x4E: case 0x4F: case 0x56: case 0x57:
    case 0x68:
      return dos_file_service(call);
    case 0x38:
      return dos_country(call);
    case 0x59: {
      ErrorInfo info = ExtendedError(last_error_);
      r.set_ax(last_error_);
      r.set_bh(info.error_class);
      r.set_bl(info.action);
      r.set_ch(info.locus);
      return ServiceResult::Return;
    }
    case 0x63:
      if (r.al() == 0x00) {  // no lead bytes: an empty table
        r.ds = kRomSegment;
        r.set_si(rom_dbcs_table_);
        r.set_al(0x00);
      } else if (r.al() == 0x02) {
        r.set_dl(0x00);  // the interim console flag
      } else if (r.al() != 0x01) {
        r.set_al(0xFF);
      }
      return ServiceResult::Return;
    case 0x65:
      return dos_country(call);
    case 0x48: {
      uint16_t largest;
      uint16_t segment = mcb_allocate(r.bx(), current_psp_, &largest);
      if (segment) {
        r.set_ax(segment);
        ok();
      } else {
        fail(largest == 0xFFFF ? kErrArenaDestroyed : kErrNoMemory);
        if (largest != 0xFFFF) r.set_bx(largest);
      }
      return ServiceResult::Return;
    }
    case 0x49:
      if (mcb_free(r.es))
        ok();
      else
        fail(kErrInvalidBlock);
      return ServiceResult::Return;
    case 0x4A: {
      uint16_t largest;
      if (mcb_resize(r.es, r.bx(), &largest)) {
        ok();
      } else if (!FindBlock(*this, r.es)) {
        fail(kErrInvalidBlock);
      } else {
        fail(kErrNoMemory);
        r.set_bx(largest);
      }
      return ServiceResult::Return;
    }
    case 0x4C:
      return dos_terminate(call, r.al(), false, 0);
    case 0x4B:
      return dos_exec(call);
    case 0x4D:
      r.set_ax(last_return_code_);
      last_return_code_ = 0;  // DOS gives it only once
      return ServiceResult::Return;
    case 0x50:
      current_psp_ = r.bx();
      return ServiceResult::Return;
    case 0x51:
    case 0x62:
      r.set_bx(current_psp_);
      return ServiceResult::Return;
    default:
      unsupported(call, FunctionName(0x21, "AH", r.ah(), 2).c_str());
      fail(kErrInvalidFunction);
      return ServiceResult::Return;
  }
}

// ---- country information (38h, 6501h): the United States, code page 437

namespace {

constexpr uint16_t kCountryUsa = 1;
constexpr uint16_t kCodePage437 = 437;
constexpr size_t kCountryInfoSize = 34;

}  // namespace

// The country information that 38h returns and 6501h after its header: date format, currency,
// separators, the time format and the far address of the case map routine.
std::array<uint8_t, 34> MachineImpl::country_info() const {
  std::array<uint8_t, kCountryInfoSize> info{};
  info[0x00] = 0;  // month, day, year
  info[0x02] = '$';
  info[0x07] = ',';
  info[0x09] = '.';
  info[0x0B] = '-';
  info[0x0D] = ':';
  info[0x0F] = 0;  // the symbol before the amount, no blank
  info[0x10] = 2;  // digits after the decimal separator
  info[0x11] = 0;  // 12-hour clock
  info[0x12] = uint8_t(rom_case_map_);
  info[0x13] = uint8_t(rom_case_map_ >> 8);
  info[0x14] = uint8_t(kRomSegment);
  info[0x15] = uint8_t(kRomSegment >> 8);
  info[0x16] = ',';
  return info;
}

ServiceResult MachineImpl::dos_country(ServiceCall& call) {
  Registers& r = call.r;
  std::array<uint8_t, kCountryInfoSize> info = country_info();
  if (r.ah() == 0x38) {
    // AL: 00h the current country, 01h-FEh that country, FFh the country in BX. DX=FFFFh sets it.
    uint16_t country = r.al() == 0x00 ? kCountryUsa : r.al() == 0xFF ? r.bx() : r.al();
    if (country != kCountryUsa) return dos_fail(call, kErrFileNotFound);
    if (r.dx() != 0xFFFF)
      for (size_t i = 0; i < info.size(); i++) poke8(Linear(r.ds, uint16_t(r.dx() + i)), info[i]);
    r.set_bx(kCountryUsa);
    dos_ok(call);
    return ServiceResult::Return;
  }
  if (r.al() != 0x01) {
    unsupported(call, FunctionName(0x21, "AX", r.ax(), 4).c_str());
    return dos_fail(call, kErrInvalidFunction);
  }
  if (r.cx() < 5) return dos_fail(call, kErrInvalidFunction);
  if ((r.bx() != 0xFFFF && r.bx() != kCodePage437) || (r.dx() != 0xFFFF && r.dx() != kCountryUsa))
    return dos_fail(call, kErrFileNotFound);
  // Info ID 1, the size of what follows, country, code page, then the information; cut to CX.
  std::vector<uint8_t> record = {0x01, uint8_t(kCountryInfoSize + 4), 0, uint8_t(kCountryUsa), 0,
                                 uint8_t(kCodePage437 & 0xFF), uint8_t(kCodePage437 >> 8)};
  record.insert(record.end(), info.begin(), info.end());
  uint16_t n = uint16_t(std::min<size_t>(r.cx(), record.size()));
  for (uint16_t i = 0; i < n; i++) poke8(Linear(r.es, uint16_t(r.di() + i)), record[i]);
  r.set_cx(n);
  dos_ok(call);
  return ServiceResult::Return;
}

}  // namespace vpc
