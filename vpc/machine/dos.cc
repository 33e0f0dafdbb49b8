// DOS's INT 21h: the table of its functions by AH, character input and output, the system's functions, and the command interpreter's own commands.
#include "vpc/machine/dos.h"

#include <algorithm>
#include <cstring>

#include "vpc/machine/dos_defs.h"

namespace vpc {

using namespace dos;

Dos::Dos(GuestMemory& memory, Bios& bios, Rtc& rtc, const MachineConfig& config, ServiceHost& host,
         DosObserver& observer)
    : memory_(memory), bios_(bios), rtc_(rtc), config_(config), host_(host), observer_(observer) {}

Dos::~Dos() {
  for (OpenFile& f : sft_)
    if (f.host) std::fclose(f.host);
}

void Dos::boot() {
  mcb_init();
  uint16_t largest;
  // The command interpreter: a small environment and a PSP that is its own parent.
  uint16_t env = mcb_allocate(2, kOwnerDos, &largest);
  uint16_t psp = mcb_allocate(0x10, kOwnerDos, &largest);
  shell_psp_ = psp;
  memory_.poke16(uint32_t(env - 1) * 16 + 1, psp);
  memory_.poke16(uint32_t(psp - 1) * 16 + 1, psp);
  name_block(psp, "COMMAND");
  init_psp(psp, uint16_t(psp + 0x10), psp, env);
  const char comspec[] = "COMSPEC=C:\\COMMAND.COM";
  memory_.load(uint32_t{env} * 16, comspec, sizeof comspec);  // followed by the zero byte ending the list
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
bool Dos::shell_builtin(std::string_view command_line, ProgramResult* result) {
  std::string line(command_line);
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = line.find_first_of(" \t", begin);
  if (Upper(line.substr(begin, end == std::string::npos ? std::string::npos : end - begin)) != "SET") return false;
  size_t argument = end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", end);
  result->builtin = true;
  result->exit_code = 0;
  if (argument == std::string::npos) {
    for (const auto& [name, value] : environment_) console_output(1, name + "=" + value + "\r\n");
  } else if (!SetVariable(environment_, std::string_view(line).substr(argument))) {
    console_output(1, "Syntax error\r\n");
  }
  return true;
}

// What COMMAND.COM shows: the prompt, the line typed at it, and after the program a line end
// and the prompt again (so a program's last line end leaves a blank line before it).
void Dos::show_command(std::string_view command_line) {
  if (!prompt_showing_) bios_.console_write(ConsoleSource::Shell, "C:\\>");
  bios_.console_write(ConsoleSource::Shell, std::string(command_line) + "\r\n");
  prompt_showing_ = false;
}

void Dos::show_prompt() {
  bios_.console_write(ConsoleSource::Shell, "\r\nC:\\>");
  prompt_showing_ = true;
}

// ---- the software interrupts

bool Dos::Serves(uint8_t vector) {
  return vector == 0x20 || vector == 0x21 || (vector >= 0x23 && vector <= 0x27) || vector == 0x29 || vector == 0x2F;
}

ServiceResult Dos::service(ServiceCall& call) {
  Registers& r = call.r;
  switch (call.vector) {
    case 0x20: return terminate(call, 0, false, 0);
    case 0x21: return dispatch(call);
    case 0x23: return terminate(call, 0, false, 0);  // Ctrl-Break: the program ends
    case 0x24: r.set_al(0x03); return ServiceResult::Return;  // critical error: fail the call
    case 0x27: return terminate(call, 0, true, uint16_t((r.dx() + 15u) / 16));
    case 0x29: bios_.console_write(ConsoleSource::DosStdout, std::string(1, char(r.al()))); return ServiceResult::Return;
    case 0x2F: return ServiceResult::Return;  // multiplex: nobody claims any number
    default:  // 25h, 26h: absolute disk access, which no mounted folder has
      ReportUnsupported(memory_, host_, call, FunctionName(call.vector, "AH", r.ah(), 2));
      host_.request_stop(StopReason::Fault);
      return ServiceResult::Stopped;
  }
}

const std::array<Dos::Function, 256>& Dos::Functions() {
  static const std::array<Function, 256> table = [] {
    std::array<Function, 256> t{};
    const std::pair<uint8_t, Function> functions[] = {
        {0x00, &Dos::terminate_program}, {0x01, &Dos::read_echoed},      {0x02, &Dos::write_character},
        {0x06, &Dos::direct_console},    {0x07, &Dos::read_character},   {0x08, &Dos::read_character},
        {0x09, &Dos::write_string},      {0x0B, &Dos::input_status},     {0x0C, &Dos::flush_and_read},
        {0x0E, &Dos::select_drive},      {0x19, &Dos::current_drive},    {0x1A, &Dos::set_dta},
        {0x25, &Dos::set_vector},        {0x2A, &Dos::get_date},         {0x2C, &Dos::get_time},
        {0x2F, &Dos::get_dta},           {0x30, &Dos::get_version},      {0x31, &Dos::keep_resident},
        {0x33, &Dos::break_and_boot},    {0x35, &Dos::get_vector},       {0x36, &Dos::free_space},
        {0x38, &Dos::country},           {0x3B, &Dos::change_directory}, {0x3C, &Dos::open},
        {0x3D, &Dos::open},              {0x3E, &Dos::close},            {0x3F, &Dos::read},
        {0x40, &Dos::write},             {0x41, &Dos::remove},           {0x42, &Dos::seek},
        {0x43, &Dos::attributes},        {0x44, &Dos::ioctl},            {0x45, &Dos::duplicate},
        {0x46, &Dos::duplicate},         {0x47, &Dos::current_directory}, {0x48, &Dos::allocate},
        {0x49, &Dos::release},           {0x4A, &Dos::resize},           {0x4B, &Dos::exec},
        {0x4C, &Dos::exit_program},      {0x4D, &Dos::return_code},      {0x4E, &Dos::find_first},
        {0x4F, &Dos::find_next},         {0x50, &Dos::set_psp},          {0x51, &Dos::get_psp},
        {0x56, &Dos::rename},            {0x57, &Dos::file_time},        {0x59, &Dos::extended_error},
        {0x62, &Dos::get_psp},           {0x63, &Dos::lead_bytes},       {0x65, &Dos::country},
        {0x68, &Dos::commit},
    };
    for (const auto& [ah, function] : functions) t[ah] = function;
    return t;
  }();
  return table;
}

ServiceResult Dos::dispatch(ServiceCall& call) {
  Function function = Functions()[call.r.ah()];
  return function ? (this->*function)(call) : unsupported_function(call);
}

// A function DOS has and this one lacks: named, and failed as DOS fails what it does not know.
ServiceResult Dos::unsupported_function(ServiceCall& call) {
  ReportUnsupported(memory_, host_, call, FunctionName(0x21, "AH", call.r.ah(), 2));
  return fail(call, kErrInvalidFunction);
}

ServiceResult Dos::fail(ServiceCall& call, uint16_t code) {
  last_error_ = code;
  call.r.set_ax(code);
  SetFrameFlag(memory_, call, cpu_flags::kCarry, true);
  return ServiceResult::Return;
}

// ---- character input and output

void Dos::console_output(uint16_t handle, std::string_view text) {
  bios_.console_write(handle == 2 ? ConsoleSource::DosStderr : ConsoleSource::DosStdout, text);
}

void Dos::standard_output(std::string_view text) {
  OpenFile* f = file_of(1);
  if (!f || f->kind == OpenFile::Kind::Console) {
    console_output(1, text);
  } else if (f->kind == OpenFile::Kind::Host) {
    std::fwrite(text.data(), 1, text.size(), f->host);
    std::fflush(f->host);
  }
}

bool Dos::standard_input_is_console() {
  OpenFile* f = file_of(0);
  return !f || f->kind == OpenFile::Kind::Console;
}

bool Dos::standard_input_ready() {
  if (standard_input_is_console()) return bios_.key_available();
  OpenFile* f = file_of(0);
  if (f->kind != OpenFile::Kind::Host) return false;
  int c = std::fgetc(f->host);
  if (c == EOF) return false;
  std::ungetc(c, f->host);
  return true;
}

uint8_t Dos::standard_input_byte() {
  OpenFile* f = file_of(0);
  int c = f && f->kind == OpenFile::Kind::Host ? std::fgetc(f->host) : EOF;
  return c == EOF ? 0x1A : uint8_t(c);  // Ctrl-Z: the end of the text
}

FarAddress Dos::current_dta() const {
  auto it = dta_.find(current_psp_);
  return it != dta_.end() ? it->second : FarAddress{current_psp_, 0x80};
}

// Standard input: the keyboard, or the file it is redirected from.
ServiceResult Dos::read_input(ServiceCall& call, bool echo) {
  Registers& r = call.r;
  uint8_t c;
  if (standard_input_is_console()) {
    if (!bios_.key_available()) return bios_.wait_for_key(call, FunctionName(0x21, "AH", r.ah(), 2));
    c = uint8_t(bios_.take_key());
  } else {
    c = standard_input_byte();
  }
  r.set_al(c);
  if (echo) standard_output(std::string(1, char(c)));
  return ServiceResult::Return;
}

ServiceResult Dos::read_echoed(ServiceCall& call) { return read_input(call, true); }
ServiceResult Dos::read_character(ServiceCall& call) { return read_input(call, false); }

ServiceResult Dos::write_character(ServiceCall& call) {
  standard_output(std::string(1, char(call.r.dl())));
  call.r.set_al(call.r.dl());
  return ServiceResult::Return;
}

ServiceResult Dos::direct_console(ServiceCall& call) {
  Registers& r = call.r;
  if (r.dl() != 0xFF) return write_character(call);
  if (!standard_input_is_console()) {
    r.set_al(standard_input_byte());
    SetFrameFlag(memory_, call, cpu_flags::kZero, false);
    return ServiceResult::Return;
  }
  bool available = bios_.key_available();
  r.set_al(available ? uint8_t(bios_.take_key()) : 0);
  SetFrameFlag(memory_, call, cpu_flags::kZero, !available);
  return ServiceResult::Return;
}

ServiceResult Dos::write_string(ServiceCall& call) {
  Registers& r = call.r;
  std::string text;
  for (uint16_t i = 0; i < 0xFFFF; i++) {
    char c = char(memory_.peek8(GuestMemory::Linear(r.ds, uint16_t(r.dx() + i))));
    if (c == '$') break;
    text.push_back(c);
  }
  standard_output(text);
  r.set_al('$');
  return ServiceResult::Return;
}

ServiceResult Dos::input_status(ServiceCall& call) {
  call.r.set_al(standard_input_ready() ? 0xFF : 0x00);
  return ServiceResult::Return;
}

ServiceResult Dos::flush_and_read(ServiceCall& call) {
  if (standard_input_is_console())
    while (bios_.key_available()) bios_.take_key();
  uint8_t function = call.r.al();
  if (function != 0x01 && function != 0x06 && function != 0x07 && function != 0x08 && function != 0x0A)
    return ServiceResult::Return;
  call.r.set_ah(function);
  return dispatch(call);
}

// ---- drives, the DTA, vectors, date and time, the version

ServiceResult Dos::select_drive(ServiceCall& call) {
  call.r.set_al(uint8_t(2 + std::max<size_t>(1, config_.program_path.size())));  // drives A: to the last mounted one
  return ServiceResult::Return;
}

ServiceResult Dos::current_drive(ServiceCall& call) {
  call.r.set_al(2);  // C:
  return ServiceResult::Return;
}

ServiceResult Dos::set_dta(ServiceCall& call) {
  dta_[current_psp_] = FarAddress{call.r.ds, call.r.dx()};
  return ServiceResult::Return;
}

ServiceResult Dos::get_dta(ServiceCall& call) {
  FarAddress dta = current_dta();
  call.r.es = dta.segment;
  call.r.set_bx(dta.offset);
  return ServiceResult::Return;
}


ServiceResult Dos::set_vector(ServiceCall& call) {
  FarAddress handler{call.r.ds, call.r.dx()};
  observer_.vector_set(call, call.r.al(), handler);
  memory_.set_vector(call.r.al(), handler);
  return ServiceResult::Return;
}

ServiceResult Dos::get_vector(ServiceCall& call) {
  FarAddress v = memory_.vector(call.r.al());
  call.r.es = v.segment;
  call.r.set_bx(v.offset);
  return ServiceResult::Return;
}

ServiceResult Dos::get_date(ServiceCall& call) {
  CalendarTime today = rtc_.now();
  call.r.set_cx(today.year);
  call.r.set_dh(today.month);
  call.r.set_dl(today.day);
  call.r.set_al(uint8_t(DayOfWeek(today)));
  return ServiceResult::Return;
}

// The time of day as DOS's clock keeps it: from the BIOS tick count.
ServiceResult Dos::get_time(ServiceCall& call) {
  uint64_t centiseconds = uint64_t{memory_.peek32(kBiosData + 0x6C)} * 6553600 / 1193182;
  call.r.set_ch(uint8_t(centiseconds / 360000 % 24));
  call.r.set_cl(uint8_t(centiseconds / 6000 % 60));
  call.r.set_dh(uint8_t(centiseconds / 100 % 60));
  call.r.set_dl(uint8_t(centiseconds % 100));
  return ServiceResult::Return;
}

ServiceResult Dos::get_version(ServiceCall& call) {
  Registers& r = call.r;
  r.set_bh(r.al() == 0x01 ? 0x00 : 0xFF);  // the version flags (not in ROM, not in the HMA), or the OEM: Microsoft
  r.set_ax(0x1606);                         // 6.22
  r.set_bl(0x00);                           // no serial number
  r.set_cx(0x0000);
  return ServiceResult::Return;
}

ServiceResult Dos::break_and_boot(ServiceCall& call) {
  Registers& r = call.r;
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
}

ServiceResult Dos::extended_error(ServiceCall& call) {
  ErrorInfo info = ExtendedError(last_error_);
  call.r.set_ax(last_error_);
  call.r.set_bh(info.error_class);
  call.r.set_bl(info.action);
  call.r.set_ch(info.locus);
  return ServiceResult::Return;
}

ServiceResult Dos::lead_bytes(ServiceCall& call) {
  Registers& r = call.r;
  if (r.al() == 0x00) {  // no lead bytes: an empty table
    r.ds = kRomSegment;
    r.set_si(bios_.rom().dbcs_table);
    r.set_al(0x00);
  } else if (r.al() == 0x02) {
    r.set_dl(0x00);  // the interim console flag
  } else if (r.al() != 0x01) {
    r.set_al(0xFF);
  }
  return ServiceResult::Return;
}

// ---- processes' ends and their PSPs

ServiceResult Dos::terminate_program(ServiceCall& call) { return terminate(call, 0, false, 0); }
ServiceResult Dos::keep_resident(ServiceCall& call) { return terminate(call, call.r.al(), true, call.r.dx()); }
ServiceResult Dos::exit_program(ServiceCall& call) { return terminate(call, call.r.al(), false, 0); }

ServiceResult Dos::return_code(ServiceCall& call) {
  call.r.set_ax(last_return_code_);
  last_return_code_ = 0;  // DOS gives it only once
  return ServiceResult::Return;
}

ServiceResult Dos::set_psp(ServiceCall& call) {
  current_psp_ = call.r.bx();
  return ServiceResult::Return;
}

ServiceResult Dos::get_psp(ServiceCall& call) {
  call.r.set_bx(current_psp_);
  return ServiceResult::Return;
}

// ---- country information (38h, 6501h): the United States, code page 437

namespace {

constexpr uint16_t kCountryUsa = 1;
constexpr uint16_t kCodePage437 = 437;
constexpr size_t kCountryInfoSize = 34;

}  // namespace

// The country information that 38h returns and 6501h after its header: date format, currency,
// separators, the time format and the far address of the case map routine.
std::array<uint8_t, 34> Dos::country_info() const {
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
  info[0x12] = uint8_t(bios_.rom().case_map);
  info[0x13] = uint8_t(bios_.rom().case_map >> 8);
  info[0x14] = uint8_t(kRomSegment);
  info[0x15] = uint8_t(kRomSegment >> 8);
  info[0x16] = ',';
  return info;
}

ServiceResult Dos::country(ServiceCall& call) {
  Registers& r = call.r;
  std::array<uint8_t, kCountryInfoSize> info = country_info();
  if (r.ah() == 0x38) {
    // AL: 00h the current country, 01h-FEh that country, FFh the country in BX. DX=FFFFh sets it.
    uint16_t country = r.al() == 0x00 ? kCountryUsa : r.al() == 0xFF ? r.bx() : r.al();
    if (country != kCountryUsa) return fail(call, kErrFileNotFound);
    if (r.dx() != 0xFFFF)
      for (size_t i = 0; i < info.size(); i++) memory_.poke8(GuestMemory::Linear(r.ds, uint16_t(r.dx() + i)), info[i]);
    r.set_bx(kCountryUsa);
    ok(call);
    return ServiceResult::Return;
  }
  if (r.al() != 0x01) {
    ReportUnsupported(memory_, host_, call, FunctionName(0x21, "AX", r.ax(), 4));
    return fail(call, kErrInvalidFunction);
  }
  if (r.cx() < 5) return fail(call, kErrInvalidFunction);
  if ((r.bx() != 0xFFFF && r.bx() != kCodePage437) || (r.dx() != 0xFFFF && r.dx() != kCountryUsa))
    return fail(call, kErrFileNotFound);
  // Info ID 1, the size of what follows, country, code page, then the information; cut to CX.
  std::vector<uint8_t> record = {0x01, uint8_t(kCountryInfoSize + 4), 0, uint8_t(kCountryUsa), 0,
                                 uint8_t(kCodePage437 & 0xFF), uint8_t(kCodePage437 >> 8)};
  record.insert(record.end(), info.begin(), info.end());
  uint16_t n = uint16_t(std::min<size_t>(r.cx(), record.size()));
  for (uint16_t i = 0; i < n; i++) memory_.poke8(GuestMemory::Linear(r.es, uint16_t(r.di() + i)), record[i]);
  r.set_cx(n);
  ok(call);
  return ServiceResult::Return;
}

}  // namespace vpc
