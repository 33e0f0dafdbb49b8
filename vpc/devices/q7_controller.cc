// The model of the Q7 PCI Fast Ethernet controller: configuration space, registers, DMA rings, filters, flash and EEPROM.
#include "vpc/devices/q7_controller.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>

namespace vpc {

using namespace q7;

namespace {

// Takes one use of a fault count; true while the fault still applies.
bool Consume(int& count) {
  // Zero means that the fault is off. A negative count is not decremented below, so such a fault
  // stays in force until the count is changed.
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

// Transmit records occupy whole dwords: 61 bytes take 64, and 60 stay 60.
uint32_t RoundUp4(uint32_t value) { return (value + 3) & ~3u; }

std::string Hex(uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%#x", value);
  return text;
}

// Compared with the frame length plus FCS, so it admits frames of 1514 bytes without FCS.
constexpr uint32_t kMaxFrameReset = 1518;
constexpr uint32_t kMinTxLength = kEthernetHeaderSize;
constexpr uint32_t kPreambleBytes = 8;
constexpr uint32_t kInterFrameGapBytes = 12;

}  // namespace

// ---- Register table ---------------------------------------------------------------------------------

enum class Access : uint8_t { ReadWrite, ReadOnly };
// Applies to the soft reset in reset_mac_block(). power_on() loads the reset value of Keep
// registers as well.
enum class OnReset : uint8_t { Reset, Keep };

// One row per register. Without handlers a register is plain storage in regs_. A handler replaces
// the access to the stored value entirely, so a write handler has to update regs_ itself if the
// value is to be read back.
struct Q7Controller::RegisterInfo {
  uint16_t offset;
  const char* name;
  Access access;
  OnReset on_reset;
  uint32_t reset_value;
  uint32_t (Q7Controller::*read)();                // null: the stored value
  void (Q7Controller::*write)(uint16_t, uint32_t);  // null: store the value
};

namespace {
using C = Q7Controller;
constexpr auto RW = Access::ReadWrite;
constexpr auto RO = Access::ReadOnly;
constexpr auto RESET = OnReset::Reset;
constexpr auto KEEP = OnReset::Keep;
}  // namespace

const Q7Controller::RegisterInfo* Q7Controller::find_register(uint16_t offset) {
  // Built once, on first use: maps the dword number of an offset to its row in the table, with -1
  // where there is no register. Rows may therefore stand in any order, but two rows with one
  // offset would leave the first unreachable.
  static const auto index = [] {
    std::array<int16_t, kRegisterSpace / 4> table;
    table.fill(-1);
    size_t count;
    const RegisterInfo* info = register_table(&count);
    for (size_t i = 0; i < count; ++i) table[info[i].offset / 4] = static_cast<int16_t>(i);
    return table;
  }();
  // Alignment and range are tested first because the last test indexes the array with the offset.
  if ((offset & 3) || offset >= kRegisterSpace || index[offset / 4] < 0) return nullptr;
  size_t count;
  return &register_table(&count)[index[offset / 4]];
}

const char* Q7Controller::RegisterName(uint16_t offset) {
  const RegisterInfo* info = find_register(offset);
  return info ? info->name : "?";
}

// ---- Construction, reset -----------------------------------------------------------------------------

void Q7Config::put_flash_words(uint32_t address, const std::vector<uint32_t>& words) {
  // Grows the image when needed and fills gaps with 0xFF, the value that flash_complete() also
  // returns beyond the end of the image.
  if (flash.size() < address + 4 * words.size()) flash.resize(address + 4 * words.size(), 0xFF);
  for (uint32_t word : words) {
    // Low byte first, as flash_complete() reassembles it: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) flash[address++] = static_cast<uint8_t>(word >> (8 * i));
  }
}

// The initialisers after config_ read the member, not the parameter that has been moved from.
// Members are initialised in the order of their declaration, so config_ must stay declared ahead
// of phy_, command_ and the others that use it.
Q7Controller::Q7Controller(const DeviceContext& context, Q7Config config)
    : context_(context),
      config_(std::move(config)),
      events_(context.clock),
      phy_(context.clock, config_.phy),
      command_(config_.command & CMD_WRITABLE),
      interrupt_line_(config_.interrupt_line),
      config_44_(config_.config_44) {
  // Connects PHY events to the interrupt logic. Nothing is lost by doing it after phy_ is built:
  // the PHY starts with its link down, and its constructor only schedules the negotiation.
  phy_.set_event_sink([this] { raise_causes(CAUSE_PHY_EVENT); });
  power_on();
}

Q7Controller::~Q7Controller() {
  // connect() handed this object to the wire, which must not deliver frames to it any longer.
  if (wire_) wire_->detach(port_);
}

void Q7Controller::power_on() {
  size_t count;
  const RegisterInfo* table = register_table(&count);
  for (size_t i = 0; i < count; ++i) regs_[table[i].offset / 4] = table[i].reset_value;
  // FLASH_START is kept out of the stored value because flash_control() derives that bit from the
  // running operation.
  regs_[REG_FLASH_CONTROL / 4] = config_.flash_control & ~FLASH_START;
  // Must follow the loop above, which sets both station address registers to zero.
  set_station_address(config_.boot_station_address);
}

void Q7Controller::reset_mac_block() {
  ++counters_.soft_resets;
  // The frame in flight is abandoned: it is not sent, gets no status entry and raises no cause.
  events_.cancel(tx_event_);
  tx_in_flight_ = false;
  tx_consumer_ = 0;
  tx_status_next_ = 0;
  // Counted before the ring and the FIFO are emptied: entries that the driver has not released
  // yet, plus frames still waiting for room.
  counters_.rx_reset_discarded += rx_filled_ + rx_fifo_.size();
  rx_producer_ = 0;
  rx_filled_ = 0;
  rx_fifo_.clear();
  // A pending MDIO command is dropped before it reaches the PHY. Flash and EEPROM operations go
  // on, in line with their registers, which keep their values.
  finish(mdio_);
  size_t count;
  const RegisterInfo* table = register_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (table[i].on_reset == OnReset::Reset) regs_[table[i].offset / 4] = table[i].reset_value;
  int_causes_ = 0;
  // The registers have their reset values already; this only makes IDLE_STATUS report the reset as
  // busy for a while.
  reset_until_ = events_.now() + config_.reset_busy_time;
  // Comes last, when the causes and the mask are both zero, so an asserted line is released here.
  update_interrupt();
}

// ---- PCI configuration space ---------------------------------------------------------------------------

uint32_t Q7Controller::config_dword(uint8_t aligned) const {
  switch (aligned) {
    case CFG_VENDOR_ID: return static_cast<uint32_t>(config_.device_id) << 16 | config_.vendor_id;
    case CFG_COMMAND: return command_;  // status register: 0
    case CFG_REVISION: return CLASS_ETHERNET << 8 | config_.revision;
    case CFG_SUBSYSTEM_VENDOR: return static_cast<uint32_t>(config_.device_id) << 16 | config_.vendor_id;
    case CFG_INTERRUPT_LINE: return 1u << 8 | interrupt_line_;  // pin INTA#
    case CFG_44: return config_44_;
    // The flag lies in the second byte of this dword, so a byte read at CFG_58 + 1 finds it.
    case CFG_58: return config_.eeprom_address ? uint32_t{CFG_59_EEPROM_FITTED} << 8 : 0;
    case CFG_WINDOW_ADDR: return window_addr_;
    default: return 0;
  }
}

uint32_t Q7Controller::config_read(uint8_t offset, unsigned size) {
  ++counters_.config_reads;
  uint8_t aligned = offset & ~3;
  // The window gives access to the registers through configuration space: CFG_WINDOW_ADDR selects
  // the offset, and a dword access to CFG_WINDOW_DATA performs the register access. A misused
  // window returns 0 without touching a register, so no read side effect takes place.
  if (aligned == CFG_WINDOW_DATA) {
    if (offset != CFG_WINDOW_DATA || size != 4) {
      violation(Violation::WindowMisuse, "window data read with size " + std::to_string(size));
      return 0;
    }
    if ((window_addr_ & 3) || window_addr_ > 0xFFFF) {
      violation(Violation::WindowMisuse, "window address " + Hex(window_addr_));
      return 0;
    }
    return read_register(static_cast<uint16_t>(window_addr_));
  }
  // Moves the addressed byte down to bit 0. A one-byte read at offset 0x3D of a dword starting at
  // 0x3C shifts by 8 and keeps 0xFF. The mask is skipped for four bytes, where the shift by 32
  // would be undefined.
  unsigned shift = (offset & 3) * 8;
  uint32_t value = config_dword(aligned) >> shift;
  if (size < 4) value &= (1u << (size * 8)) - 1;
  // Setting up the window is left out of the log; the access through it is logged by
  // read_register() or write_register().
  if (aligned != CFG_WINDOW_ADDR) log_access(RegisterAccess::Kind::Config, offset, value, false, size);
  return value;
}

void Q7Controller::config_write(uint8_t offset, unsigned size, uint32_t value) {
  ++counters_.config_writes;
  uint8_t aligned = offset & ~3;
  if (aligned == CFG_WINDOW_DATA) {
    if (offset != CFG_WINDOW_DATA || size != 4) {
      violation(Violation::WindowMisuse, "window data written with size " + std::to_string(size));
    } else if ((window_addr_ & 3) || window_addr_ > 0xFFFF) {
      violation(Violation::WindowMisuse, "window address " + Hex(window_addr_));
    } else {
      write_register(static_cast<uint16_t>(window_addr_), value);
    }
    return;
  }
  if (aligned != CFG_WINDOW_ADDR) log_access(RegisterAccess::Kind::Config, offset, value, true, size);
  unsigned shift = (offset & 3) * 8;
  // Selects the bytes being written, so the merge below keeps the others. Two bytes at offset 2 of
  // a dword give the mask 0xFFFF0000, and the low half keeps its current value.
  uint32_t mask = size >= 4 ? ~0u : ((1u << (size * 8)) - 1) << shift;
  uint32_t merged = (config_dword(aligned) & ~mask) | ((value << shift) & mask);
  switch (aligned) {  // read-only fields ignore writes, as PCI has it
    case CFG_COMMAND: command_ = merged & CMD_WRITABLE; break;
    case CFG_INTERRUPT_LINE: interrupt_line_ = static_cast<uint8_t>(merged); break;
    case CFG_44: config_44_ = merged; break;
    case CFG_WINDOW_ADDR: window_addr_ = merged; break;
    default: break;
  }
}

// ---- Register access ------------------------------------------------------------------------------------

uint32_t Q7Controller::read_register(uint16_t offset) {
  ++counters_.register_reads;
  const RegisterInfo* info = find_register(offset);
  uint32_t value = 0;
  if (!info)
    violation(Violation::UnknownRegister, "read of " + Hex(offset));
  else
    value = info->read ? (this->*info->read)() : regs_[offset / 4];
  // Logged after the handler has run, since the value is known only then. An unknown register is
  // logged too, with the value 0.
  log_access(RegisterAccess::Kind::Register, offset, value, false, 4);
  return value;
}

void Q7Controller::write_register(uint16_t offset, uint32_t value) {
  ++counters_.register_writes;
  // Logged before the handler runs, so in a trace the write stands ahead of the violations that it
  // causes.
  log_access(RegisterAccess::Kind::Register, offset, value, true, 4);
  const RegisterInfo* info = find_register(offset);
  if (!info) {
    violation(Violation::UnknownRegister, "write of " + Hex(offset));
  } else if (info->access == Access::ReadOnly) {
    violation(Violation::ReadOnlyWrite, std::string("write of ") + info->name);
  } else if (info->write) {
    (this->*info->write)(offset, value);
  } else {
    regs_[offset / 4] = value;
  }
}

uint32_t Q7Controller::peek_register(uint16_t offset) const {
  // Gives the value of a read without its side effects: no fault count is used up and no operation
  // is completed. The cases are the registers that have a read handler in the table, so a new read
  // handler needs a case here as well.
  switch (offset) {
    case REG_IDLE_STATUS: return idle_status();
    case REG_INT_STATUS: return int_status();
    case REG_MDIO_CONTROL: return mdio_value();
    case REG_FLASH_CONTROL: return flash_control();
    default: return find_register(offset) ? regs_[offset / 4] : 0;
  }
}

void Q7Controller::log_access(RegisterAccess::Kind kind, uint16_t offset, uint32_t value, bool write,
                              unsigned size) {
  // Virtual time is in nanoseconds; dividing by 1e6 prints milliseconds. The stored log and the
  // trace are independent of each other, and either may be on alone.
  VirtualTime now = events_.now();
  if (log_accesses_) access_log_.push_back({now, kind, offset, value, write, size});
  if (!trace_) return;
  char line[96];
  if (kind == RegisterAccess::Kind::Register)
    std::snprintf(line, sizeof line, "%14.6f ms  %c %04x %-20s %08x\n", now / 1e6, write ? 'W' : 'R',
                  offset, RegisterName(offset), value);
  else
    std::snprintf(line, sizeof line, "%14.6f ms  %c cfg %02x/%u %-14s %08x\n", now / 1e6,
                  write ? 'W' : 'R', offset, size, "", value);
  *trace_ << line;
}

// Only records what the driver did wrong; whether the access is ignored, clamped or carried out is
// up to the caller. The trace line is written first because the detail string is moved into the
// record afterwards.
void Q7Controller::violation(Violation kind, std::string detail) {
  ++violation_counts_[static_cast<size_t>(kind)];
  if (trace_) *trace_ << "q7: protocol violation: " << ViolationName(kind) << ": " << detail << "\n";
  violations_.push_back({events_.now(), kind, std::move(detail)});
}

void Q7Controller::clear_violations() {
  // The list and the counts per kind describe the same events and have to be cleared together.
  violations_.clear();
  std::fill(std::begin(violation_counts_), std::end(violation_counts_), 0);
}

std::string Q7Controller::violations_text() const {
  std::string text;
  for (const ViolationRecord& v : violations_) {
    char time[32];
    std::snprintf(time, sizeof time, "%.6f ms ", v.time / 1e6);
    text += time + std::string(ViolationName(v.kind)) + ": " + v.detail + "\n";
  }
  return text;
}

const char* ViolationName(Violation violation) {
  switch (violation) {
    case Violation::UnknownRegister: return "unknown register";
    case Violation::ReadOnlyWrite: return "write to a read-only register";
    case Violation::WindowMisuse: return "register window misused";
    case Violation::DmaWithoutBusMaster: return "DMA without bus mastering";
    case Violation::DmaFault: return "DMA fault";
    case Violation::MailboxOutOfRange: return "mailbox out of range";
    case Violation::MdioWhileBusy: return "MDIO command while busy";
    case Violation::FlashWhileBusy: return "flash command while busy";
    case Violation::UnknownFlashCommand: return "unknown flash command";
    case Violation::BadTxRecord: return "bad transmit record";
    case Violation::TxStatusOverrun: return "transmit status overrun";
    case Violation::RxEntryNotReleased: return "receive entry reused while marked updated";
    case Violation::RingChangedWhileRunning: return "ring register written while its engine runs";
    case Violation::BadRingConfig: return "engine enabled on a bad ring";
    case Violation::Count: break;
  }
  return "?";
}

// ---- Timed operations (MDIO, flash, EEPROM) ----------------------------------------------------------

void Q7Controller::start(Operation& op, VirtualTime duration, void (Q7Controller::*complete)()) {
  op.busy = true;
  op.hung = false;
  op.done_at = events_.now() + duration;
  // The event keeps a reference to the operation, which must therefore be a member of the
  // controller and not a local. A hung operation stays busy when its time comes, as the event then
  // does nothing.
  op.event = events_.schedule(op.done_at, [this, &op, complete] {
    if (op.busy && !op.hung) (this->*complete)();
  });
}

void Q7Controller::finish(Operation& op) {
  op.busy = false;
  // An operation can also be completed by a register access; cancelling the event keeps it from
  // completing a second time.
  events_.cancel(op.event);
}

void Q7Controller::complete_if_due(Operation& op, void (Q7Controller::*complete)()) {
  // Lets a driver that polls at the very deadline see the result even when the clock has not run
  // the completion event yet.
  if (op.busy && !op.hung && events_.now() >= op.done_at) (this->*complete)();
}

// ---- Control, idle status, interrupts ---------------------------------------------------------------------

void Q7Controller::write_control(uint16_t, uint32_t value) {
  // The reset has to come first because it also clears CONTROL; the other bits written along with
  // it are then stored. The reset bit reads back as 0, and progress shows in IDLE_STATUS.
  if (value & CONTROL_SOFT_RESET) reset_mac_block();
  regs_[REG_CONTROL / 4] = value & ~CONTROL_SOFT_RESET;
}

uint32_t Q7Controller::idle_status() const {
  uint32_t value = 0;
  if (events_.now() < reset_until_) value |= IDLE_RESETTING;
  if (tx_in_flight_) value |= IDLE_TX_ENGINE;
  if (config_.faults.idle_stuck_reads != 0) value |= config_.faults.idle_stuck_bits;
  return value;
}

uint32_t Q7Controller::read_idle_status() {
  // The value is computed before the fault is used up, so a count of 1 still affects one read.
  uint32_t value = idle_status();
  Consume(config_.faults.idle_stuck_reads);
  return value;
}

// INT_ASSERTED follows the line and not the causes: a masked cause is visible here without it.
uint32_t Q7Controller::int_status() const { return int_causes_ | (line_ ? INT_ASSERTED : 0); }

void Q7Controller::write_int_status(uint16_t, uint32_t value) {
  // Writing a 1 clears that cause. Causes listed in storm_causes come straight back, so the line
  // stays up as long as they are enabled in the mask.
  int_causes_ &= ~(value & INT_CAUSE_BITS);
  int_causes_ |= value & config_.faults.storm_causes;
  regs_[REG_INT_STATUS / 4] = value & INT_ASSERTED;  // recorded, no effect
  update_interrupt();
}

void Q7Controller::write_int_mask(uint16_t, uint32_t value) {
  // The line is worked out again at once, so unmasking a cause that is already latched raises an
  // interrupt, and masking the last one drops the line.
  regs_[REG_INT_MASK / 4] = value;
  update_interrupt();
}

void Q7Controller::raise_causes(uint32_t causes) {
  // Causes latch even while masked and wait for the mask to let them through.
  int_causes_ |= causes & INT_CAUSE_BITS;
  update_interrupt();
}

void Q7Controller::update_interrupt() {
  // The line is a level: it stays up while an enabled cause is latched. The pin is told about
  // changes only, and the counter counts rising edges, so several causes arriving while the line
  // is up count as one interrupt.
  bool level = (int_causes_ & regs_[REG_INT_MASK / 4] & INT_CAUSE_BITS) != 0;
  if (level == line_) return;
  line_ = level;
  if (level) ++counters_.interrupts;
  if (context_.pin) context_.pin->set_level(level);
}

// ---- DMA ----------------------------------------------------------------------------------------------------

uint32_t Q7Controller::area_size(Area area) const {
  // The registers use different units: TXD_SIZE counts dwords, the other two count entries. The
  // result is in bytes.
  switch (area) {
    case Area::TxData: return regs_[REG_TXD_SIZE / 4] * 4;
    case Area::TxStatus: return regs_[REG_TXS_SIZE / 4] * TX_STATUS_SIZE;
    case Area::Rx: return regs_[REG_RX_COUNT / 4] * RX_ENTRY_SIZE;
  }
  return 0;
}

uint32_t Q7Controller::area_base(Area area) const {
  switch (area) {
    case Area::TxData: return regs_[REG_TXD_ADDR / 4];
    case Area::TxStatus: return regs_[REG_TXS_ADDR / 4];
    case Area::Rx: return regs_[REG_RX_ADDR / 4];
  }
  return 0;
}

bool Q7Controller::dma(Area area, uint32_t offset, void* data, uint32_t length, bool write) {
  static const char* const kAreaNames[] = {"transmit data", "transmit status", "receive"};
  const char* name = kAreaNames[static_cast<int>(area)];
  uint32_t error_cause = area == Area::Rx ? CAUSE_RX_DMA_ERROR : CAUSE_TX_DMA_ERROR;
  // Lets tx_kick() pass the empty second piece of a frame that does not wrap, without any check or
  // violation.
  if (length == 0) return true;
  if (!(command_ & CMD_BUS_MASTER)) {
    violation(Violation::DmaWithoutBusMaster, std::string(name) + " area");
    raise_causes(error_cause);
    return false;
  }
  // Added up in 64 bits so that a sum past 4 GB is noticed below instead of wrapping to a low
  // address. A high half of 1 fails for this reason.
  uint64_t address = (uint64_t{regs_[REG_RING_ADDR_HIGH / 4]} << 32) + area_base(area) + offset;
  // The whole transfer must lie inside its area: 8 bytes at offset 4092 of a 4096-byte area end at
  // 4100 and fail. Memory is not touched in that case, because the condition below stops at the
  // first false part.
  bool inside = uint64_t{offset} + length <= area_size(area) && address + length <= (uint64_t{1} << 32);
  bool done = inside && (write ? context_.memory->write(static_cast<uint32_t>(address), data, length)
                               : context_.memory->read(static_cast<uint32_t>(address), data, length));
  if (!done) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "%s %u bytes at %s offset %u (address %#llx)",
                  write ? "write" : "read", length, name, offset,
                  static_cast<unsigned long long>(address));
    violation(Violation::DmaFault, detail);
    raise_causes(error_cause);
  }
  return done;
}

// ---- Rings and engines ----------------------------------------------------------------------------------------

void Q7Controller::write_ring_register(uint16_t offset, uint32_t value) {
  // The high address half is shared by the three areas, so it counts as in use while either engine
  // runs; the other registers depend on their own engine.
  bool tx_running = regs_[REG_DMA_1580 / 4] & DMA_ENABLE;
  bool rx_running = regs_[REG_DMA_15A0 / 4] & DMA_ENABLE;
  bool rx_register = offset == REG_RX_ADDR || offset == REG_RX_COUNT;
  bool running = offset == REG_RING_ADDR_HIGH ? tx_running || rx_running
                 : rx_register                ? rx_running
                                              : tx_running;
  // Rewriting the value an engine already runs on is harmless (a repeated configuration pass
  // does it); moving a ring under a running engine is not.
  if (running && regs_[offset / 4] != value)
    violation(Violation::RingChangedWhileRunning, RegisterName(offset));
  // Stored even after a violation. dma() reads the registers anew for each transfer, so a running
  // engine uses the new value from its next transfer on.
  regs_[offset / 4] = value;
}

// An engine needs an area of non-zero size whose address is ALIGNMENT apart plus BIAS.
bool Q7Controller::check_ring(uint16_t addr_reg, uint32_t alignment, uint32_t bias, uint16_t size_reg) {
  uint32_t address = regs_[addr_reg / 4];
  // The bias lets the caller align a field inside the first entry instead of the entry itself. The
  // receive ring uses it to put the frame data, not the status words, on the boundary.
  if (regs_[size_reg / 4] != 0 && (address + bias) % alignment == 0) return true;
  char detail[80];
  std::snprintf(detail, sizeof detail, "%s %#x, %s %u", RegisterName(addr_reg), address,
                RegisterName(size_reg), regs_[size_reg / 4]);
  violation(Violation::BadRingConfig, detail);
  return false;
}

void Q7Controller::write_tx_dma(uint16_t, uint32_t value) {
  regs_[REG_DMA_1580 / 4] = value;
  if (!(value & DMA_ENABLE)) return;  // a frame in flight still ends
  // The checks only record violations; the engine is enabled whatever they return.
  check_ring(REG_TXD_ADDR, 32, 0, REG_TXD_SIZE);
  check_ring(REG_TXS_ADDR, 16, 0, REG_TXS_SIZE);
  // Picks up records that were queued while the engine was off.
  tx_kick();
}

void Q7Controller::write_rx_dma(uint16_t, uint32_t value) {
  regs_[REG_DMA_15A0 / 4] = value;
  if (!(value & DMA_ENABLE)) return;
  check_ring(REG_RX_ADDR, 128, RX_FRAME_OFFSET, REG_RX_COUNT);  // frame data on 128 bytes
  // Each write that enables the engine uses up one pass of this fault.
  if (Consume(config_.faults.config_error_passes)) raise_causes(CAUSE_CONFIG_ERROR);
  // Delivers frames that have been waiting in the FIFO, as far as the ring has room.
  rx_drain_fifo();
}

void Q7Controller::write_tx_producer(uint16_t, uint32_t value) {
  // The producer is a dword index into the transmit area, so with a size of zero no value is
  // accepted. A refused value leaves the old producer in place and starts nothing.
  if (value >= regs_[REG_TXD_SIZE / 4]) {
    violation(Violation::MailboxOutOfRange,
              "transmit producer " + std::to_string(value) + " of " + std::to_string(regs_[REG_TXD_SIZE / 4]));
    return;
  }
  regs_[REG_TXD_PRODUCER / 4] = value;
  tx_kick();
}

// Takes the next record when the engine is free: the frame occupies the wire for its time,
// then tx_finish() puts it on the wire and reports it.
void Q7Controller::tx_kick() {
  // One frame at a time: while one is in flight this returns, and tx_finish() calls again, which
  // works through the queue.
  if (tx_in_flight_ || !(regs_[REG_DMA_1580 / 4] & DMA_ENABLE)) return;
  uint32_t size = area_size(Area::TxData);
  uint32_t producer = regs_[REG_TXD_PRODUCER / 4] * 4;
  // Equal positions mean an empty ring, so the driver cannot fill the area to the last byte. The
  // consumer is kept in bytes, hence the factor of 4 on the producer.
  if (size == 0 || tx_consumer_ == producer) return;
  // Adding the size first keeps the unsigned difference right across the wrap: with size 4096,
  // consumer 4000 and producer 96, 192 bytes are queued.
  uint32_t queued = (producer + size - tx_consumer_) % size;
  uint32_t header;
  // On a failed transfer the consumer stays where it is, so a later kick tries the same record
  // again.
  if (!dma(Area::TxData, tx_consumer_, &header, 4, false)) return;
  uint32_t length = header & STATUS_LENGTH;
  // A record is a header dword followed by the frame padded to a dword: 61 bytes of frame make a
  // record of 4 + 64 = 68.
  uint32_t record = 4 + RoundUp4(length);
  if (header & TX_HEADER_RESERVED)
    violation(Violation::BadTxRecord, "reserved header bits set at offset " + std::to_string(tx_consumer_));
  if (record > queued) {
    violation(Violation::BadTxRecord, "record of " + std::to_string(record) + " bytes at offset " +
                                          std::to_string(tx_consumer_) + " passes the producer");
    tx_consumer_ = producer;  // the engine skips what it cannot make sense of
    return;
  }
  Frame frame(length);
  uint32_t position = (tx_consumer_ + 4) % size;
  // Splits a frame that runs over the end of the area. With size 4096 and a header at 4000, a
  // 200-byte frame starts at 4004: 92 bytes come from there and the other 108 from offset 0.
  uint32_t first = std::min(length, size - position);
  if (!dma(Area::TxData, position, frame.data(), first, false) ||
      !dma(Area::TxData, 0, frame.data() + first, length - first, false))
    return;
  // Advances only after both pieces have been read.
  tx_consumer_ = (tx_consumer_ + record) % size;

  // Decided when the record is taken, not when it ends. A frame that fails here is consumed and
  // reported like others, but its status lacks STATUS_OK and it does not reach the wire.
  bool ok = phy_.link_up() && length >= kMinTxLength && length + FCS_SIZE <= regs_[REG_MAX_FRAME / 4];
  VirtualTime duration = 0;
  if (ok && config_.tx_wire_timing) {
    uint64_t bytes = kPreambleBytes + std::max<uint32_t>(length, kMinFrameSize) + FCS_SIZE + kInterFrameGapBytes;
    // Bits times 1000 divided by Mbps gives nanoseconds. A 60-byte frame occupies 8 + 60 + 4 + 12
    // = 84 bytes, which at 100 Mbps is 84 * 8 * 1000 / 100 = 6720 ns.
    duration = bytes * 8 * 1000 / LinkSpeedMbps(phy_.link_mode().speed);
  }
  tx_in_flight_ = true;
  // Goes through the clock even for a duration of zero, so tx_finish() does not run inside the
  // register write that queued the frame.
  tx_event_ = events_.schedule(events_.now() + duration, [this, frame = std::move(frame), length, ok]() mutable {
    tx_finish(std::move(frame), length, ok);
  });
}

void Q7Controller::tx_finish(Frame frame, uint32_t length, bool ok) {
  // Cleared first, since the tx_kick() at the end would otherwise refuse the next record.
  tx_in_flight_ = false;
  if (ok) {
    ++counters_.tx_frames;
    counters_.tx_bytes += length;
    if (wire_) wire_->send(port_, std::move(frame));
  } else {
    ++counters_.tx_errors;
  }
  uint32_t entries = regs_[REG_TXS_SIZE / 4];
  uint32_t offset = tx_status_next_ * TX_STATUS_SIZE;
  // Moves on even when the fault below suppresses the status, which leaves that entry unwritten
  // and the next frame reported in the one after it. With no entries configured the index stays 0
  // and the modulo is avoided.
  tx_status_next_ = entries ? (tx_status_next_ + 1) % entries : 0;
  if (!Consume(config_.faults.tx_status_skipped)) {
    uint32_t old_status;
    // The driver hands an entry back by clearing STATUS_UPDATED. One that still has it is reported
    // as an overrun and then overwritten.
    if (dma(Area::TxStatus, offset, &old_status, 4, false) && (old_status & STATUS_UPDATED))
      violation(Violation::TxStatusOverrun, "status entry " + std::to_string(offset / 4) + " not reclaimed");
    uint32_t status = length | (ok ? STATUS_OK : 0) | STATUS_UPDATED;
    dma(Area::TxStatus, offset, &status, 4, true);
  }
  // Raised for failed frames and for a suppressed status as well, so the driver is told about the
  // end of each frame.
  raise_causes(CAUSE_TX_DONE);
  tx_kick();
}

void Q7Controller::write_rx_consumer(uint16_t, uint32_t value) {
  uint32_t entries = regs_[REG_RX_COUNT / 4];
  if (value >= entries) {
    violation(Violation::MailboxOutOfRange,
              "receive consumer " + std::to_string(value) + " of " + std::to_string(entries));
    return;
  }
  // Distance from the old consumer with wrap-around: with 64 entries, going from 60 to 4 releases
  // 4 + 64 - 60 = 8. Writing the same index again releases nothing. The range check above also
  // guarantees that entries is not zero.
  uint32_t released = (value + entries - regs_[REG_RX_CONSUMER / 4]) % entries;
  if (released > rx_filled_) {
    violation(Violation::MailboxOutOfRange, "receive consumer " + std::to_string(value) +
                                                " releases entries that were never filled");
    // Clamped so that the unsigned fill count cannot drop below zero.
    released = rx_filled_;
  }
  rx_filled_ -= released;
  regs_[REG_RX_CONSUMER / 4] = value;
  // Needs the reduced fill count from above; the freed entries are given to waiting frames right
  // away.
  rx_drain_fifo();
}

void Q7Controller::frame_from_wire(const Frame& frame) {
  // The MAC and the DMA engine must both be enabled. The order of the tests that follow decides
  // which counter a refused frame goes to, and it goes to just one.
  bool receiving = (regs_[REG_MAC_CONTROL / 4] & MAC_RX_ENABLE) && (regs_[REG_DMA_15A0 / 4] & DMA_ENABLE);
  if (!phy_.link_up() || !receiving) {
    ++counters_.rx_disabled;
  } else if (!rx_passes_filter(frame)) {
    ++counters_.rx_filtered;
  } else if (frame.size() + FCS_SIZE > regs_[REG_MAX_FRAME / 4]) {
    ++counters_.rx_too_long;
  } else {
    rx_accept(frame);
  }
}

bool Q7Controller::rx_passes_filter(const Frame& frame) {
  // Also ensures that the six address bytes copied below exist.
  if (frame.size() < kEthernetHeaderSize) return false;
  uint32_t mac_control = regs_[REG_MAC_CONTROL / 4];
  if (mac_control & MAC_PROMISCUOUS) return true;
  MacAddress destination;
  std::copy(frame.begin(), frame.begin() + 6, destination.begin());
  // Has to precede the group test, because the broadcast address has the group bit too. Broadcast
  // is thus governed by its own enable bit, and accepting all multicast does not let it in.
  if (destination == kBroadcastMac) return mac_control & MAC_BROADCAST;
  if (!IsGroupAddress(destination.data())) return destination == station_address();
  if (mac_control & MAC_ALL_MULTICAST) return true;
  unsigned entry = MulticastHashIndex(destination);
  // The index 0..63 is split over two registers: entry 37 is bit 5 of REG_MCAST_HASH_1.
  uint32_t hash = regs_[(entry < 32 ? REG_MCAST_HASH_0 : REG_MCAST_HASH_1) / 4];
  return (hash >> (entry % 32)) & 1;
}

bool Q7Controller::rx_ring_has_room() const { return rx_filled_ < regs_[REG_RX_COUNT / 4]; }

void Q7Controller::rx_accept(const Frame& frame) {
  // While older frames wait in the FIFO a new one must queue behind them, even if the ring has
  // room, or frames would arrive out of order.
  if (rx_fifo_.empty() && rx_ring_has_room()) {
    rx_write_entry(frame);
    return;
  }
  // Counts the frames that could not go straight into the ring, including those the FIFO saves;
  // rx_dropped counts the ones that are really lost.
  ++counters_.rx_ring_full;
  raise_causes(CAUSE_RX_RING_FULL);
  if (rx_fifo_.size() < config_.rx_fifo_frames)
    rx_fifo_.push_back(frame);
  else
    ++counters_.rx_dropped;
}

void Q7Controller::rx_drain_fifo() {
  while (!rx_fifo_.empty() && (regs_[REG_DMA_15A0 / 4] & DMA_ENABLE) && rx_ring_has_room()) {
    rx_write_entry(rx_fifo_.front());
    // The frame is removed whether or not its DMA succeeded, so the loop ends even if the ring
    // memory cannot be reached.
    rx_fifo_.pop_front();
  }
}

// Frame and FCS first, then the second status word, then RxStatus: the driver sees the
// entry only once STATUS_UPDATED is there.
void Q7Controller::rx_write_entry(const Frame& frame) {
  uint32_t entry = rx_producer_ * RX_ENTRY_SIZE;
  uint32_t old_status;
  if (!dma(Area::Rx, entry, &old_status, 4, false)) return;
  // Only reported; the entry is overwritten all the same. The driver must clear STATUS_UPDATED
  // before it releases an entry through the consumer register.
  if (old_status & STATUS_UPDATED)
    violation(Violation::RxEntryNotReleased, "receive entry " + std::to_string(rx_producer_));

  Frame data = frame;
  uint32_t fcs = Crc32(frame.data(), frame.size());
  // The FCS goes into memory low byte first and is included in the length that the driver sees.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  uint32_t length = static_cast<uint32_t>(data.size());
  // Copies no more than an entry can hold, while the status below still reports the full length.
  // The minimum there keeps a long length from spilling into the flag bits.
  uint32_t stored = std::min(length, RX_FRAME_ROOM);
  uint32_t status = std::min(length, STATUS_LENGTH) | STATUS_OK | STATUS_UPDATED;
  Q7Faults& faults = config_.faults;
  // The fault falsifies the status word alone: the data is still stored, and the entry is used and
  // counted as usual.
  if (Consume(faults.rx_bad_status_count)) {
    if (faults.rx_clear_ok) status &= ~STATUS_OK;
    if (faults.rx_length) status = (status & ~STATUS_LENGTH) | (*faults.rx_length & STATUS_LENGTH);
  }
  uint32_t second_word = 0;
  // Evaluation stops at the first failure, so STATUS_UPDATED is not written for data that did not
  // arrive. The producer then stays on this entry for the next frame.
  if (!dma(Area::Rx, entry + RX_FRAME_OFFSET, data.data(), stored, true) ||
      !dma(Area::Rx, entry + 4, &second_word, 4, true) || !dma(Area::Rx, entry, &status, 4, true))
    return;
  // Both callers have checked rx_ring_has_room(), so the count cannot be zero here.
  rx_producer_ = (rx_producer_ + 1) % regs_[REG_RX_COUNT / 4];
  ++rx_filled_;
  ++counters_.rx_frames;
  counters_.rx_bytes += frame.size();
  raise_causes(CAUSE_RX_FRAME);
}

Q7RingState Q7Controller::ring_state() const {
  // The two transmit data positions are both in bytes, hence the factor of 4; the status and
  // receive positions are entry numbers.
  return {tx_consumer_, regs_[REG_TXD_PRODUCER / 4] * 4, tx_status_next_, tx_in_flight_,
          rx_producer_, regs_[REG_RX_CONSUMER / 4], rx_filled_, rx_fifo_.size()};
}

void Q7Controller::connect(Wire& wire) {
  // Leaves the old wire while port_ still holds the number valid there; attach() below replaces
  // it.
  if (wire_) wire_->detach(port_);
  wire_ = &wire;
  port_ = wire.attach(this);
}

// ---- Station address ------------------------------------------------------------------------------------

MacAddress Q7Controller::station_address() const {
  uint32_t low = regs_[REG_STATION_ADDR_LOW / 4];
  uint32_t high = regs_[REG_STATION_ADDR_HIGH / 4];
  return {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high), static_cast<uint8_t>(low >> 24),
          static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low)};
}

void Q7Controller::set_station_address(const MacAddress& mac) {
  // The address is kept most significant byte first: 00:11:22:33:44:55 becomes 0x0011 in the high
  // register and 0x22334455 in the low one. station_address() reverses this and ignores the upper
  // half of the high register.
  regs_[REG_STATION_ADDR_LOW / 4] = uint32_t{mac[2]} << 24 | uint32_t{mac[3]} << 16 | uint32_t{mac[4]} << 8 | mac[5];
  regs_[REG_STATION_ADDR_HIGH / 4] = uint32_t{mac[0]} << 8 | mac[1];
}

// ---- MDIO -----------------------------------------------------------------------------------------------------

uint32_t Q7Controller::mdio_value() const {
  uint32_t value = regs_[REG_MDIO_CONTROL / 4];
  // The stored value does not contain MDIO_START or MDIO_BUSY; they are added here while a command
  // runs or a fault holds it. Past its deadline a command still reads as busy if
  // mdio_may_complete() refuses.
  bool busy = config_.faults.mdio_stuck_reads != 0 ||
              (mdio_.busy && (events_.now() < mdio_.done_at || !mdio_may_complete()));
  return busy ? value | MDIO_START | MDIO_BUSY : value;
}

uint32_t Q7Controller::read_mdio() {
  // A stuck read returns before the completion check, so polling cannot finish the command while
  // this fault lasts.
  if (Consume(config_.faults.mdio_stuck_reads)) return regs_[REG_MDIO_CONTROL / 4] | MDIO_START | MDIO_BUSY;
  complete_if_due(mdio_, &Q7Controller::mdio_complete);
  return mdio_value();
}

void Q7Controller::write_mdio(uint16_t, uint32_t value) {
  // Finishes an earlier command whose time is over, so that it does not make this one look
  // premature.
  if (mdio_.busy && mdio_may_complete()) complete_if_due(mdio_, &Q7Controller::mdio_complete);
  if (mdio_.busy) {
    violation(Violation::MdioWhileBusy, "command " + Hex(value) + " ignored");
    return;
  }
  // Without MDIO_START the value is only stored and the PHY is left alone.
  regs_[REG_MDIO_CONTROL / 4] = value & ~(MDIO_START | MDIO_BUSY);
  if (!(value & MDIO_START)) return;
  ++counters_.mdio_commands;
  // Kept apart from the register, because the PHY is accessed at completion and not now. A read
  // therefore returns the PHY state at the end of the busy time.
  mdio_command_ = value;
  start(mdio_, config_.mdio_busy_time, &Q7Controller::mdio_complete);
}

void Q7Controller::mdio_complete() {
  if (!mdio_may_complete()) return;  // stuck: a read after the fault ends completes it
  finish(mdio_);
  uint8_t reg = (mdio_command_ >> MDIO_REG_SHIFT) & MDIO_REG_MASK;
  uint32_t value = mdio_command_ & ~(MDIO_START | MDIO_BUSY);
  if (mdio_command_ & MDIO_READ) {
    // The answer is the command word with its data field replaced by the PHY register. This is a
    // real read, so the PHY's latched bits and events are cleared by it.
    value = (value & ~MDIO_DATA_MASK) | phy_.read(reg);
  } else {
    // Phy::write() returns nothing; a refused write shows only as a change of this count.
    uint64_t refused = phy_.read_only_writes();
    phy_.write(reg, mdio_command_ & MDIO_DATA_MASK);
    if (phy_.read_only_writes() != refused)
      violation(Violation::ReadOnlyWrite, "PHY register " + Hex(reg));
  }
  regs_[REG_MDIO_CONTROL / 4] = value;
}

// ---- Flash and EEPROM -----------------------------------------------------------------------------------------

uint32_t Q7Controller::flash_control() const {
  return regs_[REG_FLASH_CONTROL / 4] | (flash_.busy ? FLASH_START : 0);
}

uint32_t Q7Controller::read_flash_control() {
  complete_if_due(flash_, &Q7Controller::flash_complete);
  return flash_control();
}

void Q7Controller::write_flash_control(uint16_t, uint32_t value) {
  complete_if_due(flash_, &Q7Controller::flash_complete);
  if (flash_.busy && flash_.hung) finish(flash_);  // a new command abandons a hung read
  // Stored before the checks below, so the register shows the new value even when the command is
  // then ignored.
  regs_[REG_FLASH_CONTROL / 4] = value & ~FLASH_START;
  if (!(value & FLASH_START)) return;
  if (flash_.busy) {
    violation(Violation::FlashWhileBusy, "command " + Hex(value) + " ignored");
    return;
  }
  if ((value & ~FLASH_START) != FLASH_READ_COMMAND) {
    violation(Violation::UnknownFlashCommand, Hex(value));
    return;
  }
  ++counters_.flash_reads;
  start(flash_, config_.flash_busy_time, &Q7Controller::flash_complete);
  // Must follow start(), which clears the flag. The completion event then leaves the operation
  // busy until another command is written.
  flash_.hung = Consume(config_.faults.flash_timeouts);
}

void Q7Controller::flash_complete() {
  finish(flash_);
  // The address is taken at completion, so a change of FLASH_ADDR during the busy time affects the
  // result.
  uint32_t address = regs_[REG_FLASH_ADDR / 4];
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    // Computed in 64 bits so that an address near the top does not wrap to the start of the image.
    // Bytes past the end read as 0xFF: with a 6-byte image ending in 01 02, a read at 4 gives
    // 0xFFFF0201.
    uint64_t at = uint64_t{address} + i;
    uint8_t byte = at < config_.flash.size() && at < config_.flash_size ? config_.flash[at] : 0xFF;
    word |= uint32_t{byte} << (8 * i);
  }
  regs_[REG_FLASH_DATA / 4] = word;
}

void Q7Controller::write_eeprom_control(uint16_t, uint32_t value) {
  regs_[REG_EEPROM_CONTROL / 4] = value;
  // EEPROM_LOAD stays set in the register until the load ends, which is what the driver can poll.
  // Setting it again during a load does not restart the time.
  if ((value & EEPROM_LOAD) && !eeprom_.busy)
    start(eeprom_, config_.eeprom_load_time, &Q7Controller::eeprom_complete);
}

void Q7Controller::eeprom_complete() {
  finish(eeprom_);
  // With no address configured the station address stays as it was, but the load bit is cleared
  // all the same, so a waiting driver is released.
  if (config_.eeprom_address) set_station_address(*config_.eeprom_address);
  regs_[REG_EEPROM_CONTROL / 4] &= ~EEPROM_LOAD;
}

// ---- The register table ---------------------------------------------------------------------------------------

const Q7Controller::RegisterInfo* Q7Controller::register_table(size_t* count) {
  // Columns: offset, name, access, behaviour on soft reset, reset value, read handler, write
  // handler. Offsets must be multiples of 4 below kRegisterSpace, as find_register() and regs_ are
  // indexed by offset / 4. The station address, flash and EEPROM registers are marked KEEP and so
  // survive a soft reset.
  static const RegisterInfo table[] = {
      {REG_FLASH_CONTROL, "FLASH_CONTROL", RW, KEEP, 0, &C::read_flash_control, &C::write_flash_control},
      {REG_FLASH_ADDR, "FLASH_ADDR", RW, KEEP, 0, nullptr, nullptr},
      {REG_FLASH_DATA, "FLASH_DATA", RW, KEEP, 0, nullptr, nullptr},
      {REG_EEPROM_CONTROL, "EEPROM_CONTROL", RW, KEEP, 0, nullptr, &C::write_eeprom_control},
      {REG_12FC, "REG_12FC", RW, RESET, 0, nullptr, nullptr},
      {REG_CONTROL, "CONTROL", RW, RESET, 0, nullptr, &C::write_control},
      {REG_1408, "REG_1408", RW, RESET, 0, nullptr, nullptr},
      {REG_PHY_ENABLE, "PHY_ENABLE", RW, RESET, 0, nullptr, nullptr},
      {REG_IDLE_STATUS, "IDLE_STATUS", RO, RESET, 0, &C::read_idle_status, nullptr},
      {REG_MDIO_CONTROL, "MDIO_CONTROL", RW, RESET, 0, &C::read_mdio, &C::write_mdio},
      {REG_MAC_CONTROL, "MAC_CONTROL", RW, RESET, 0, nullptr, nullptr},
      {REG_1484, "REG_1484", RW, RESET, 0, nullptr, nullptr},
      {REG_STATION_ADDR_LOW, "STATION_ADDR_LOW", RW, KEEP, 0, nullptr, nullptr},
      {REG_STATION_ADDR_HIGH, "STATION_ADDR_HIGH", RW, KEEP, 0, nullptr, nullptr},
      {REG_MCAST_HASH_0, "MCAST_HASH_0", RW, RESET, 0, nullptr, nullptr},
      {REG_MCAST_HASH_1, "MCAST_HASH_1", RW, RESET, 0, nullptr, nullptr},
      {REG_1498, "REG_1498", RW, RESET, 0, nullptr, nullptr},
      {REG_MAX_FRAME, "MAX_FRAME", RW, RESET, kMaxFrameReset, nullptr, nullptr},
      {REG_RING_ADDR_HIGH, "RING_ADDR_HIGH", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_TXD_ADDR, "TXD_ADDR", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_TXD_SIZE, "TXD_SIZE", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_TXS_ADDR, "TXS_ADDR", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_TXS_SIZE, "TXS_SIZE", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_RX_ADDR, "RX_ADDR", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_RX_COUNT, "RX_COUNT", RW, RESET, 0, nullptr, &C::write_ring_register},
      {REG_DMA_1580, "DMA_1580", RW, RESET, 0, nullptr, &C::write_tx_dma},
      {REG_1590, "REG_1590", RW, RESET, 0, nullptr, nullptr},
      {REG_DMA_15A0, "DMA_15A0", RW, RESET, 0, nullptr, &C::write_rx_dma},
      {REG_15A8, "REG_15A8", RW, RESET, 0, nullptr, nullptr},
      {REG_TXD_PRODUCER, "TXD_PRODUCER", RW, RESET, 0, nullptr, &C::write_tx_producer},
      {REG_RX_CONSUMER, "RX_CONSUMER", RW, RESET, 0, nullptr, &C::write_rx_consumer},
      {REG_INT_STATUS, "INT_STATUS", RW, RESET, 0, &C::read_int_status, &C::write_int_status},
      {REG_INT_MASK, "INT_MASK", RW, RESET, 0, nullptr, &C::write_int_mask},
  };
  *count = sizeof table / sizeof table[0];
  return table;
}

// ---- A second device on the line -------------------------------------------------------------------------------

SharedLineDevice::SharedLineDevice(const DeviceContext& context, uint16_t vendor_id, uint16_t device_id,
                                   uint8_t interrupt_line)
    : context_(context), vendor_id_(vendor_id), device_id_(device_id), interrupt_line_(interrupt_line) {}

uint32_t SharedLineDevice::config_read(uint8_t offset, unsigned size) {
  uint32_t dword = 0;
  switch (offset & ~3) {
    case CFG_VENDOR_ID: dword = static_cast<uint32_t>(device_id_) << 16 | vendor_id_; break;
    case CFG_INTERRUPT_LINE: dword = 1u << 8 | interrupt_line_; break;
    case CFG_PENDING: dword = pending_ ? 1 : 0; break;
    default: break;
  }
  // Brings the addressed byte down to bit 0, as Q7Controller::config_read() does; the mask again
  // leaves out four-byte reads to avoid a shift by 32.
  dword >>= (offset & 3) * 8;
  return size >= 4 ? dword : dword & ((1u << (size * 8)) - 1);
}

void SharedLineDevice::config_write(uint8_t offset, unsigned, uint32_t value) {
  if (offset == CFG_INTERRUPT_LINE) interrupt_line_ = static_cast<uint8_t>(value);
  // Writing a 1 to bit 0 acknowledges the interrupt. During a storm the acknowledgement is counted
  // but the line stays asserted.
  if (offset == CFG_PENDING && (value & 1)) {
    ++acknowledgements_;
    if (!storm_) set(false);
  }
}

void SharedLineDevice::set(bool pending) {
  // The pin sees changes only, so setting the same state twice does not signal it twice.
  if (pending == pending_) return;
  pending_ = pending;
  if (context_.pin) context_.pin->set_level(pending);
}

}  // namespace vpc
