// The ROM BIOS: entry stubs, the timer and default hardware handlers, BIOS data area, and the C++ services behind them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vpc/machine/bios.h"
#include "vpc/machine/pit.h"

namespace vpc {

namespace {

// BIOS data area offsets (from 0040:0000).
constexpr uint32_t kBdaEquipment = 0x10;
constexpr uint32_t kBdaMemorySize = 0x13;
constexpr uint32_t kBdaShiftFlags = 0x17;
constexpr uint32_t kBdaKeyHead = 0x1A;
constexpr uint32_t kBdaKeyTail = 0x1C;
constexpr uint16_t kKeyBufferStart = 0x1E;
constexpr uint16_t kKeyBufferEnd = 0x3E;
constexpr uint32_t kBdaVideoMode = 0x49;
constexpr uint32_t kBdaColumns = 0x4A;
constexpr uint32_t kBdaPageSize = 0x4C;
constexpr uint32_t kBdaCursor = 0x50;
constexpr uint32_t kBdaCursorShape = 0x60;
constexpr uint32_t kBdaCrtPort = 0x63;
constexpr uint32_t kBdaTicks = 0x6C;
constexpr uint32_t kBdaMidnight = 0x70;
constexpr uint32_t kBdaVdsFlags = 0x7B;
constexpr uint8_t kVdsPresentBit = 0x20;
constexpr uint32_t kBdaKeyBufferStart = 0x80;
constexpr uint32_t kBdaKeyBufferEnd = 0x82;
constexpr uint32_t kBdaRows = 0x84;
constexpr uint32_t kTicksPerDay = 0x1800B0;

// The BIOS tick: counter 0 of the 8254 at its full count of 65536.
constexpr uint64_t kClocksPerTick = 65536;

uint8_t Bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }
unsigned FromBcd(uint8_t v) { return (v >> 4) * 10u + (v & 15); }

// PCI BIOS return codes.
constexpr uint8_t kPciSuccessful = 0x00;
constexpr uint8_t kPciFuncNotSupported = 0x81;
constexpr uint8_t kPciBadVendorId = 0x83;
constexpr uint8_t kPciDeviceNotFound = 0x86;
constexpr uint8_t kPciBadRegisterNumber = 0x87;

// Virtual DMA Services error codes.
constexpr uint8_t kVdsRegionNotLocked = 0x08;
constexpr uint8_t kVdsFunctionNotSupported = 0x0F;

// Writes machine code into the ROM segment.
struct RomWriter {
  GuestMemory& memory;
  std::vector<uint16_t>& trap_at;
  uint16_t pc;
  void byte(uint8_t b) { memory.poke8(kRomBase + pc++, b); }
  void bytes(std::initializer_list<uint8_t> list) {
    for (uint8_t b : list) byte(b);
  }
  void trap(uint16_t id) {
    bytes({0xCD, kTrapVector});
    trap_at[pc] = id;
  }
  void iret() { byte(0xCF); }
  void jump_short(uint16_t target) { bytes({0xEB, uint8_t(target - (pc + 2))}); }
  void jump_near(uint16_t target) {
    byte(0xE9);
    uint16_t rel = uint16_t(target - (pc + 2));
    bytes({uint8_t(rel), uint8_t(rel >> 8)});
  }
};

// The vectors whose services live in C++.
constexpr uint8_t kServiceVectors[] = {0x00, 0x06, 0x07, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                       0x17, 0x18, 0x19, 0x1A, 0x20, 0x21, 0x23, 0x24, 0x25, 0x26,
                                       0x27, 0x29, 0x2F, 0x33, 0x4B};

}  // namespace

Bios::Bios(GuestMemory& memory, Console& console, Clock& clock, PciBus& pci, Rtc& rtc, const MachineConfig& config,
           ServiceHost& host)
    : memory_(memory), console_(console), clock_(clock), pci_(pci), rtc_(rtc), config_(config), host_(host) {}

void Bios::build_rom() {
  RomWriter w{memory_, trap_at_, 0x0100};
  for (uint8_t v : kServiceVectors) {
    rom_.service[v] = w.pc;
    w.trap(uint16_t(kTrapService + v));
    w.iret();
    rom_.retry[v] = w.pc;  // sti; hlt; jmp stub: wait for an interrupt, then ask again
    w.bytes({0xFB, 0xF4});
    w.jump_short(rom_.service[v]);
  }
  rom_.iret = w.pc;
  w.iret();
  rom_.client_return = w.pc;
  w.trap(kTrapReturn);
  w.byte(0xF4);
  rom_.program_end = w.pc;
  w.trap(kTrapProgramEnd);
  w.byte(0xF4);
  rom_.cpm = w.pc;
  w.trap(kTrapCpmCall);
  w.byte(0xCB);  // retf
  rom_.idle = w.pc;
  w.bytes({0xFB, 0xF4});  // sti; hlt
  w.jump_short(rom_.idle);
  rom_.wait_loop = w.pc;  // INT 15h AH=86h with interrupts enabled
  w.bytes({0xFB, 0xF4});
  w.trap(kTrapWaitCheck);
  w.jump_short(rom_.wait_loop);

  // INT 8: the tick count, INT 1Ch from guest code, end-of-interrupt.
  uint16_t timer = w.pc;
  w.trap(kTrapTimerTick);
  w.bytes({0xCD, 0x1C, 0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58});
  w.iret();

  // Default handlers of the hardware lines, as a BIOS sets them up.
  uint16_t line_handler[16];
  for (int line = 0; line < 16; line++) {
    line_handler[line] = w.pc;
    bool slave = line >= 8;
    uint8_t bit = uint8_t(1 << (line & 7));
    w.byte(0x50);  // push ax
    if (config_.irq_default[line] == DefaultIrqHandler::MaskLine)
      w.bytes({0xE4, uint8_t(slave ? 0xA1 : 0x21), 0x0C, bit, 0xE6, uint8_t(slave ? 0xA1 : 0x21)});
    w.bytes({0xB0, 0x20});
    if (slave) w.bytes({0xE6, 0xA0});
    w.bytes({0xE6, 0x20, 0x58});
    w.iret();
  }

  rom_.host = w.pc;
  for (int i = 0; i < kHostRoutines; i++) {
    w.trap(uint16_t(kTrapHost + i));
    w.byte(0xCB);  // retf
  }

  // DOS's tables: the country's case map routine (characters above 7Fh have no upper case of
  // their own here) and an empty lead-byte table.
  rom_.case_map = w.pc;
  w.byte(0xCB);
  rom_.dbcs_table = w.pc;
  w.bytes({0x00, 0x00});

  // Reset vector, date and model byte where programs look for them.
  w.pc = 0xFFF0;
  w.bytes({0xEA, uint8_t(rom_.idle), uint8_t(rom_.idle >> 8), 0x00, 0xF0});
  for (char c : std::string("01/01/96")) w.byte(uint8_t(c));
  w.pc = 0xFFFE;
  w.byte(0xFC);

  // The vector table.
  for (int v = 0; v < 256; v++) memory_.set_vector(uint8_t(v), FarAddress{0, 0});
  for (uint8_t v : {0x01, 0x02, 0x03, 0x04, 0x05, 0x1B, 0x1C, 0x28, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x4A})
    memory_.set_vector(v, FarAddress{kRomSegment, rom_.iret});
  for (uint8_t v : kServiceVectors) memory_.set_vector(v, FarAddress{kRomSegment, rom_.service[v]});
  memory_.set_vector(0x08, FarAddress{kRomSegment, timer});
  for (int line = 1; line < 8; line++) memory_.set_vector(uint8_t(0x08 + line), FarAddress{kRomSegment, line_handler[line]});
  for (int line = 8; line < 16; line++) memory_.set_vector(uint8_t(0x68 + line), FarAddress{kRomSegment, line_handler[line]});
  memory_.set_vector(0x22, FarAddress{kRomSegment, rom_.program_end});
  if (config_.vds == VdsMode::Absent) memory_.set_vector(0x4B, FarAddress{0, 0});
  memory_.code_written(kRomBase, kHighMemory - kRomBase);
}

void Bios::init_data() {
  auto bda = [](uint32_t offset) { return kBiosData + offset; };
  memory_.poke16(bda(kBdaEquipment), 0x0021);  // a floppy drive, 80x25 colour
  memory_.poke16(bda(kBdaMemorySize), 640);
  memory_.poke16(bda(kBdaKeyHead), kKeyBufferStart);
  memory_.poke16(bda(kBdaKeyTail), kKeyBufferStart);
  memory_.poke16(bda(kBdaKeyBufferStart), kKeyBufferStart);
  memory_.poke16(bda(kBdaKeyBufferEnd), kKeyBufferEnd);
  memory_.poke8(bda(kBdaVideoMode), 0x03);
  memory_.poke16(bda(kBdaColumns), Console::kColumns);
  memory_.poke16(bda(kBdaPageSize), 0x1000);
  memory_.poke16(bda(kBdaCursorShape), 0x0607);
  memory_.poke16(bda(kBdaCrtPort), 0x3D4);
  memory_.poke8(bda(kBdaRows), Console::kRows - 1);
  // As POST does: the clock's time of day becomes the tick count.
  CalendarTime boot;
  uint32_t ticks = config_.boot_ticks % kTicksPerDay;
  if (config_.boot_time) {
    boot = *config_.boot_time;
    ticks = uint32_t(uint64_t(boot.hour * 3600 + boot.minute * 60 + boot.second) * Pit::kInputHz / kClocksPerTick);
  } else {
    uint32_t seconds = uint32_t(uint64_t{ticks} * kClocksPerTick / Pit::kInputHz);
    boot.hour = uint8_t(seconds / 3600);
    boot.minute = uint8_t(seconds / 60 % 60);
    boot.second = uint8_t(seconds % 60);
  }
  rtc_.set(boot);
  memory_.poke32(bda(kBdaTicks), ticks);
  if (config_.vds != VdsMode::Absent) memory_.poke8(bda(kBdaVdsFlags), kVdsPresentBit);
  console_.clear();
}

void Bios::timer_tick() {
  uint32_t ticks = memory_.peek32(kBiosData + kBdaTicks) + 1;
  if (ticks >= kTicksPerDay) {
    ticks = 0;
    memory_.poke8(kBiosData + kBdaMidnight, 1);
  }
  memory_.poke32(kBiosData + kBdaTicks, ticks);
}

// ---- helpers

void Bios::console_write(ConsoleSource source, std::string_view text) {
  console_.write(source, text);
  sync_cursor();
}

// Programs read the cursor of page 0 from the BIOS data area as often as through INT 10h.
void Bios::sync_cursor() {
  memory_.poke16(kBiosData + kBdaCursor, uint16_t(console_.row() << 8 | console_.column()));
}

ServiceResult Bios::service(ServiceCall& call) {
  Registers& r = call.r;
  switch (call.vector) {
    case 0x00:
    case 0x06:
    case 0x07: {
      static const char* const kNames[] = {"divide error", "", "", "", "", "", "invalid opcode", "no coprocessor"};
      host_.report(ReportKind::CpuFault, std::string(kNames[call.vector]) + " at " + Where(call.frame_cs, call.frame_ip));
      host_.request_stop(StopReason::Fault);
      return ServiceResult::Stopped;
    }
    case 0x10: return video(call);
    case 0x11: r.set_ax(memory_.peek16(kBiosData + kBdaEquipment)); return ServiceResult::Return;
    case 0x12: r.set_ax(memory_.peek16(kBiosData + kBdaMemorySize)); return ServiceResult::Return;
    case 0x13: case 0x14: case 0x17:
      unsupported(call, FunctionName(call.vector, "AH", r.ah(), 2));
      r.set_ah(0x01);
      set_flag(call, cpu_flags::kCarry, true);
      return ServiceResult::Return;
    case 0x18: case 0x19:
      unsupported(call, FunctionName(call.vector, "AH", r.ah(), 2));
      host_.request_stop(StopReason::Fault);
      return ServiceResult::Stopped;
    case 0x15: return wait_services(call);
    case 0x16: return keyboard(call);
    case 0x1A: return time_and_pci(call);
    case 0x33: return ServiceResult::Return;  // mouse: AX=0 stays 0, no driver
    case 0x4B: return vds(call);
    default:
      unsupported(call, FunctionName(call.vector, "AH", r.ah(), 2));
      return ServiceResult::Return;
  }
}

// ---- INT 10h

ServiceResult Bios::video(ServiceCall& call) {
  Registers& r = call.r;
  switch (r.ah()) {
    case 0x00: console_.clear(); memory_.poke8(kBiosData + kBdaVideoMode, r.al() & 0x7F); break;
    case 0x01: memory_.poke16(kBiosData + kBdaCursorShape, r.cx()); break;
    case 0x02: if (r.bh() == 0) console_.set_cursor(r.dh(), r.dl()); break;
    case 0x03:
      r.set_dx(uint16_t(console_.row() << 8 | console_.column()));
      r.set_cx(memory_.peek16(kBiosData + kBdaCursorShape));
      break;
    case 0x05: break;  // one display page
    case 0x06: console_.scroll_up(r.al(), r.ch(), r.cl(), std::min<int>(r.dh(), 24), std::min<int>(r.dl(), 79), r.bh()); break;
    case 0x07: console_.scroll_down(r.al(), r.ch(), r.cl(), std::min<int>(r.dh(), 24), std::min<int>(r.dl(), 79), r.bh()); break;
    case 0x08: r.set_ax(console_.cell(console_.row(), console_.column())); break;
    case 0x09:
    case 0x0A:
      for (int i = 0, pos = console_.row() * Console::kColumns + console_.column();
           i < r.cx() && pos + i < Console::kColumns * Console::kRows; i++) {
        int row = (pos + i) / Console::kColumns, col = (pos + i) % Console::kColumns;
        uint8_t attribute = r.ah() == 0x09 ? r.bl() : uint8_t(console_.cell(row, col) >> 8);
        console_.put_cell(row, col, char(r.al()), attribute);
      }
      break;
    case 0x0E: console_.write(ConsoleSource::BiosTeletype, std::string(1, char(r.al()))); break;
    case 0x0F:
      r.set_al(memory_.peek8(kBiosData + kBdaVideoMode));
      r.set_ah(Console::kColumns);
      r.set_bh(0);
      break;
    case 0x10: break;  // palette
    case 0x11:
      if (r.al() == 0x30) {
        r.set_cx(16);
        r.set_dl(Console::kRows - 1);
      }
      break;
    case 0x12:
      if (r.bl() == 0x10) r.set_bx(0x0003);  // colour, 256 KB
      break;
    case 0x13: {
      int row = console_.row(), col = console_.column();
      console_.set_cursor(r.dh(), r.dl());
      bool with_attributes = r.al() & 2;
      for (uint16_t i = 0; i < r.cx(); i++) {
        uint32_t at = GuestMemory::Linear(r.es, uint16_t(r.bp() + (with_attributes ? 2 * i : i)));
        uint8_t attribute = with_attributes ? memory_.peek8(at + 1) : r.bl();
        console_.teletype(char(memory_.peek8(at)), attribute);
        console_.write(ConsoleSource::BiosTeletype, "");
      }
      if (!(r.al() & 1)) console_.set_cursor(row, col);
      break;
    }
    case 0x1A:
      if (r.al() == 0x00) {
        r.set_al(0x1A);
        r.set_bx(0x0008);  // VGA with colour display
      }
      break;
    default:
      unsupported(call, FunctionName(0x10, "AH", r.ah(), 2));
      break;
  }
  sync_cursor();
  return ServiceResult::Return;
}

// ---- INT 15h

ServiceResult Bios::wait_services(ServiceCall& call) {
  Registers& r = call.r;
  switch (r.ah()) {
    case 0x86: {
      VirtualTime deadline = clock_.now() + (uint64_t(r.cx()) << 16 | r.dx()) * kMicrosecond;
      set_flag(call, cpu_flags::kCarry, false);
      if (deadline == clock_.now()) return ServiceResult::Return;
      if (config_.wait_enables_interrupts) {
        waits_[call.frame_at(0)] = deadline;
        clock_.schedule(deadline, [this] { host_.wake(); });
        r.eip = rom_.wait_loop;
      } else {
        host_.jump_time(deadline);
      }
      return ServiceResult::Return;
    }
    case 0x88:
      r.set_ax(0);  // no extended memory
      set_flag(call, cpu_flags::kCarry, false);
      return ServiceResult::Return;
    case 0xC0:
    case 0x24:
      // Probes that a plain AT BIOS answers with "unsupported".
      r.set_ah(0x86);
      set_flag(call, cpu_flags::kCarry, true);
      return ServiceResult::Return;
    default:
      unsupported(call, FunctionName(0x15, "AH", r.ah(), 2));
      r.set_ah(0x86);
      set_flag(call, cpu_flags::kCarry, true);
      return ServiceResult::Return;
  }
}

bool Bios::wait_over(const Registers& r) const {
  if (r.cs != kRomSegment || uint16_t(r.eip) != uint16_t(rom_.wait_loop + 2)) return false;
  auto it = waits_.find(uint32_t{r.ss} * 16 + r.sp());
  return it != waits_.end() && clock_.now() >= it->second;
}

bool Bios::wait_check(ServiceCall& call) {
  auto it = waits_.find(call.frame_at(0));
  if (it != waits_.end() && clock_.now() < it->second) return false;
  if (it != waits_.end()) waits_.erase(it);
  call.r.eip = uint16_t(rom_.service[0x15] + 2);  // the stub's IRET
  return true;
}

// ---- INT 16h and the keyboard buffer

bool Bios::key_available() const {
  return memory_.peek16(kBiosData + kBdaKeyHead) != memory_.peek16(kBiosData + kBdaKeyTail);
}

uint16_t Bios::peek_key() const { return memory_.peek16(kBiosData + memory_.peek16(kBiosData + kBdaKeyHead)); }

uint16_t Bios::take_key() {
  uint16_t head = memory_.peek16(kBiosData + kBdaKeyHead);
  uint16_t key = memory_.peek16(kBiosData + head);
  head = uint16_t(head + 2 == kKeyBufferEnd ? kKeyBufferStart : head + 2);
  memory_.poke16(kBiosData + kBdaKeyHead, head);
  refill_key_buffer();
  return key;
}

void Bios::refill_key_buffer() {
  while (!key_overflow_.empty()) {
    uint16_t tail = memory_.peek16(kBiosData + kBdaKeyTail);
    uint16_t next = uint16_t(tail + 2 == kKeyBufferEnd ? kKeyBufferStart : tail + 2);
    if (next == memory_.peek16(kBiosData + kBdaKeyHead)) return;
    memory_.poke16(kBiosData + tail, key_overflow_.front());
    memory_.poke16(kBiosData + kBdaKeyTail, next);
    key_overflow_.pop_front();
  }
}

void Bios::press_key(uint16_t key) {
  key_overflow_.push_back(key);
  refill_key_buffer();
}

void Bios::type_at(VirtualTime at, std::vector<uint16_t> keys) {
  keys_pending_++;
  clock_.schedule(at, [this, keys = std::move(keys)] {
    keys_pending_--;
    for (uint16_t key : keys) press_key(key);
    host_.wake();  // as the keyboard's interrupt would
  });
}

bool Bios::line_queued(size_t max) const {
  size_t n = 0;
  auto is_line_end = [&](uint16_t key) { return uint8_t(key) == '\r' || ++n >= max; };
  for (uint16_t at = memory_.peek16(kBiosData + kBdaKeyHead); at != memory_.peek16(kBiosData + kBdaKeyTail);
       at = uint16_t(at + 2 == kKeyBufferEnd ? kKeyBufferStart : at + 2))
    if (is_line_end(memory_.peek16(kBiosData + at))) return true;
  for (uint16_t key : key_overflow_)
    if (is_line_end(key)) return true;
  return false;
}

// A read that must wait for a key: keys that will be typed later (Machine::type_at) may bring
// it, and the call is made again after the next interrupt; otherwise the wait would never end.
ServiceResult Bios::wait_for_key(const ServiceCall& call, const std::string& function) {
  if (keys_pending_ > 0) return ServiceResult::Retry;
  host_.report(ReportKind::Runaway, function + " waits for a key and none is queued; called from " +
                                  Where(call.frame_cs, uint16_t(call.frame_ip - 2)));
  host_.request_stop(StopReason::Runaway);
  return ServiceResult::Stopped;
}

ServiceResult Bios::keyboard(ServiceCall& call) {
  Registers& r = call.r;
  switch (r.ah()) {
    case 0x00:
    case 0x10:
      if (!key_available()) return wait_for_key(call, FunctionName(0x16, "AH", r.ah(), 2));
      r.set_ax(take_key());
      return ServiceResult::Return;
    case 0x01:
    case 0x11:
      if (key_available()) r.set_ax(peek_key());
      set_flag(call, cpu_flags::kZero, !key_available());
      return ServiceResult::Return;
    case 0x02:
    case 0x12:
      r.set_al(memory_.peek8(kBiosData + kBdaShiftFlags));
      return ServiceResult::Return;
    case 0x05: {
      size_t before = key_overflow_.size();
      key_overflow_.push_back(r.cx());
      refill_key_buffer();
      bool stored = key_overflow_.size() == before;
      if (!stored) key_overflow_.pop_back();
      r.set_al(stored ? 0 : 1);
      return ServiceResult::Return;
    }
    default:
      unsupported(call, FunctionName(0x16, "AH", r.ah(), 2));
      return ServiceResult::Return;
  }
}

// ---- INT 1Ah

ServiceResult Bios::time_and_pci(ServiceCall& call) {
  Registers& r = call.r;
  switch (r.ah()) {
    case 0x00: {
      uint32_t ticks = memory_.peek32(kBiosData + kBdaTicks);
      r.set_cx(uint16_t(ticks >> 16));
      r.set_dx(uint16_t(ticks));
      r.set_al(memory_.peek8(kBiosData + kBdaMidnight));
      memory_.poke8(kBiosData + kBdaMidnight, 0);
      return ServiceResult::Return;
    }
    case 0x01:
      memory_.poke32(kBiosData + kBdaTicks, (uint32_t(r.cx()) << 16 | r.dx()) % kTicksPerDay);
      memory_.poke8(kBiosData + kBdaMidnight, 0);
      return ServiceResult::Return;
    case 0x02:
    case 0x04: {
      CalendarTime t = rtc_.now();
      if (r.ah() == 0x02) {
        r.set_ch(Bcd(t.hour));
        r.set_cl(Bcd(t.minute));
        r.set_dh(Bcd(t.second));
        r.set_dl(0);  // no daylight saving
      } else {
        r.set_ch(Bcd(t.year / 100u));
        r.set_cl(Bcd(t.year % 100u));
        r.set_dh(Bcd(t.month));
        r.set_dl(Bcd(t.day));
      }
      set_flag(call, cpu_flags::kCarry, false);
      return ServiceResult::Return;
    }
    case 0x03:
    case 0x05: {
      CalendarTime t = rtc_.now();
      if (r.ah() == 0x03) {
        t.hour = uint8_t(FromBcd(r.ch()));
        t.minute = uint8_t(FromBcd(r.cl()));
        t.second = uint8_t(FromBcd(r.dh()));
      } else {
        t.year = uint16_t(FromBcd(r.ch()) * 100 + FromBcd(r.cl()));
        t.month = uint8_t(FromBcd(r.dh()));
        t.day = uint8_t(FromBcd(r.dl()));
      }
      bool valid = ValidCalendarTime(t);
      if (valid) rtc_.set(t);
      set_flag(call, cpu_flags::kCarry, !valid);
      return ServiceResult::Return;
    }
    case 0xB1:
      return pci_bios(call);
    default:
      unsupported(call, FunctionName(0x1A, "AH", r.ah(), 2));
      set_flag(call, cpu_flags::kCarry, true);
      return ServiceResult::Return;
  }
}

// The PCI BIOS (INT 1Ah AH=B1h), in its steps: the fault a test injected for this call, the
// function itself, then what a careless BIOS leaves in the registers, then the status in AH
// and the carry flag.
ServiceResult Bios::pci_bios(ServiceCall& call) {
  pci_calls_++;
  if (on_pci_bios_call) on_pci_bios_call();
  if (!config_.pci_bios) {
    set_flag(call, cpu_flags::kCarry, true);  // a BIOS without PCI support
    return ServiceResult::Return;
  }
  const PciBiosFault* fault = injected_fault(call.r);
  unsigned size = 0;
  uint8_t status = pci_function(call, fault != nullptr, &size);
  if (fault) status = fault->code;
  if (pci_faults_.clobber_registers) clobber(call, size);
  call.r.set_ah(status);
  set_flag(call, cpu_flags::kCarry, status != kPciSuccessful);
  return ServiceResult::Return;
}

const PciBiosFault* Bios::injected_fault(const Registers& r) {
  for (auto& f : pci_faults_.errors)
    if (f.ax == r.ax() && (f.bx < 0 || f.bx == r.bx()) && (f.di < 0 || f.di == r.di()) && f.count != 0) {
      if (f.count > 0) f.count--;
      return &f;
    }
  return nullptr;
}

// Installation check (B101h), find device (B102h), configuration reads and writes (B108h to
// B10Dh, *SIZE their width; a faulted write is not made). Returns the status.
uint8_t Bios::pci_function(ServiceCall& call, bool faulted, unsigned* size) {
  Registers& r = call.r;
  switch (r.al()) {
    case 0x01:
      r.set_ax(0x0001);  // configuration mechanism #1
      r.set_bx(0x0210);  // version 2.10
      r.set_cl(pci_.last_bus());
      r.edx = 0x20494350;  // "PCI "
      r.edi = 0;
      return kPciSuccessful;
    case 0x02: {
      if (r.dx() == 0xFFFF) return kPciBadVendorId;
      int location = pci_.find(r.dx(), r.cx(), r.si());
      if (location < 0) return kPciDeviceNotFound;
      r.set_bx(uint16_t(location));
      return kPciSuccessful;
    }
    case 0x08: case 0x09: case 0x0A:
    case 0x0B: case 0x0C: case 0x0D: {
      *size = 1u << ((r.al() - 0x08) % 3);
      bool write = r.al() >= 0x0B;
      if (r.di() > 0xFF || r.di() % *size) return kPciBadRegisterNumber;
      if (!write) {
        uint32_t value = pci_.read(r.bx(), uint8_t(r.di()), *size);
        if (*size == 1) r.set_cl(uint8_t(value));
        if (*size == 2) r.set_cx(uint16_t(value));
        if (*size == 4) r.ecx = value;
      } else if (!faulted) {
        pci_.write(r.bx(), uint8_t(r.di()), *size, *size == 4 ? r.ecx : *size == 2 ? r.cx() : r.cl());
      }
      return kPciSuccessful;
    }
    default:
      unsupported(call, FunctionName(0x1A, "AX", r.ax(), 4));
      return kPciFuncNotSupported;
  }
}

// What a careless BIOS may leave: every register that carries no result is changed.
void Bios::clobber(ServiceCall& call, unsigned size) {
  Registers& r = call.r;
  const uint32_t junk = 0xDEAD0000u | uint32_t(pci_calls_ & 0xFFFF);
  const uint8_t function = call.entry.al();
  const bool read = function >= 0x08 && function <= 0x0A;
  if (function != 0x01) r.eax = (r.eax & 0x0000FF00u) | (junk & 0xFFFF00FFu);
  r.ebx = function <= 0x02 ? (junk & 0xFFFF0000u) | r.bx() : junk;
  if (read && size == 1)
    r.ecx = (junk & 0xFFFFFF00u) | r.cl();
  else if (read && size == 2)
    r.ecx = (junk & 0xFFFF0000u) | r.cx();
  else if (!read && function != 0x01)
    r.ecx = junk;
  if (function != 0x01) {
    r.edx = junk;
    r.edi = junk;
  }
  r.esi = junk;
  r.ebp = junk;
  r.es = uint16_t(junk);
  r.fs = uint16_t(junk);
  r.gs = uint16_t(junk);
}

// ---- INT 4Bh

ServiceResult Bios::vds(ServiceCall& call) {
  Registers& r = call.r;
  uint32_t dds = GuestMemory::Linear(r.es, r.di());
  auto fail = [&](uint8_t code) {
    r.set_al(code);
    set_flag(call, cpu_flags::kCarry, true);
    return ServiceResult::Return;
  };
  switch (r.ax()) {
    case 0x8102:
      r.set_ax(0x0100);  // version 1.0
      r.set_bx(0x0001);  // product number
      r.set_cx(0x0000);
      r.set_dx(0x0008);  // all memory physically contiguous
      r.set_si(0x0001);  // largest DMA buffer: 64 KB
      r.set_di(0x0000);
      set_flag(call, cpu_flags::kCarry, false);
      return ServiceResult::Return;
    case 0x8103: {
      if (config_.vds == VdsMode::RefuseLock) return fail(config_.vds_refusal_code);
      uint32_t size = memory_.peek32(dds), offset = memory_.peek32(dds + 4);
      uint16_t segment = memory_.peek16(dds + 8);
      uint32_t physical = config_.vds_lock_physical.value_or(uint32_t{segment} * 16 + offset);
      memory_.poke16(dds + 10, 0);
      memory_.poke32(dds + 12, physical);
      vds_locks_.push_back(VdsLock{physical, size});
      set_flag(call, cpu_flags::kCarry, false);
      return ServiceResult::Return;
    }
    case 0x8104: {
      uint32_t size = memory_.peek32(dds), physical = memory_.peek32(dds + 12);
      for (auto it = vds_locks_.begin(); it != vds_locks_.end(); ++it)
        if (it->physical == physical && it->size == size) {
          vds_locks_.erase(it);
          set_flag(call, cpu_flags::kCarry, false);
          return ServiceResult::Return;
        }
      return fail(kVdsRegionNotLocked);
    }
    default:
      unsupported(call, FunctionName(0x4B, "AX", r.ax(), 4));
      return fail(kVdsFunctionNotSupported);
  }
}

}  // namespace vpc
