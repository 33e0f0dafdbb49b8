// The model of the Q7 PCI Fast Ethernet controller: configuration space, registers, DMA rings, filters, flash and EEPROM.
//
// How the model behaves, where the driver's side leaves the hardware open (the register map is
// in q7_regs.h):
//   - Registers are reached through the configuration window 0x80/0x84 (dword accesses only) or,
//     from host tests, through read_register()/write_register(); both take the same path.
//   - A soft reset (REG_CONTROL bit 0) stops both engines, empties the receive ring and FIFO
//     (the frames they held are counted in rx_reset_discarded), forgets a frame in flight (its status is never written), clears the interrupt status and mask and
//     sets the registers to their reset values, except the station address registers, which
//     keep what they hold, and the flash and EEPROM registers. REG_IDLE_STATUS shows IDLE_RESETTING
//     for `reset_busy_time`. The flash and EEPROM registers and the PHY are not affected.
//   - 0x1580 bit 0 enables the transmit engine, 0x15A0 bit 0 the receive engine.
//   - Transmit: after a write of REG_TXD_PRODUCER (or of the enable bit) the engine takes the
//     records between its consumer offset and the producer in order, one at a time; each frame
//     takes its wire time at the link speed, then it goes on the wire and its TxStatus is
//     written (length, STATUS_OK, STATUS_UPDATED), and CAUSE_TX_DONE is raised. A frame of fewer
//     than 14 bytes, longer than REG_MAX_FRAME (FCS included), or sent without link gets a
//     status with STATUS_OK clear and does not reach the wire.
//   - Receive: a frame that passes the filters is written into the next entry while the entries
//     filled and not yet released (by moves of REG_RX_CONSUMER) number fewer than REG_RX_COUNT,
//     so all entries can be full at once; frame first with its FCS, then the second status word
//     (0), then RxStatus. Otherwise it waits in a FIFO of `rx_fifo_frames` and raises
//     CAUSE_RX_RING_FULL; beyond that it is dropped and counted. A frame needs both the receiver
//     bit of REG_MAC_CONTROL and the receive engine; longer than REG_MAX_FRAME: dropped; longer
//     than the 1528 bytes of an entry: written as far as it fits, with its true length.
//   - REG_INT_STATUS reads the causes with bit 31 set while (causes AND mask) is non-zero; a
//     write clears the causes written as 1 in bits 0-30 and records bit 31.
//   - MDIO: a write of REG_MDIO_CONTROL with the start bit starts a command that keeps the start
//     and busy bits set for `mdio_busy_time`; the PHY register is read or written when it ends.
//   - Flash: a write of REG_FLASH_CONTROL with FLASH_START and the read command reads the word
//     at REG_FLASH_ADDR into REG_FLASH_DATA after `flash_busy_time`; the start bit reads 1 until
//     then. Addresses past the image read as all ones.
//   - EEPROM: setting EEPROM_LOAD in REG_EEPROM_CONTROL loads the EEPROM's station address into
//     the station address registers after `eeprom_load_time` (only when one is fitted), and the
//     bit clears itself then.
// Everything the driver does that a real controller could not accept is counted as a protocol
// violation (see Violation) and logged, never fatal.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "vpc/device.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/event_scope.h"
#include "vpc/devices/phy.h"
#include "vpc/devices/q7_regs.h"
#include "vpc/devices/wire.h"

namespace vpc {

// For the count of a fault: applies this many more times; kForever never stops.
constexpr int kForever = -1;

// Fault injection; every field may be changed at any time through Q7Controller::faults().
struct Q7Faults {
  // REG_MDIO_CONTROL reads show the start and busy bits for this many more reads, whatever the
  // time (a command completes only after them).
  int mdio_stuck_reads = 0;
  // REG_IDLE_STATUS reads have these bits set, for `idle_stuck_reads` more reads.
  uint32_t idle_stuck_bits = 0;
  int idle_stuck_reads = 0;
  // This many more flash reads never finish: FLASH_START stays set and the data is not loaded.
  int flash_timeouts = 0;
  // Raise CAUSE_CONFIG_ERROR (bit 28) when the receive engine is enabled, this many more times:
  // ConfigureController sees it at its check and starts over.
  int config_error_passes = 0;
  // Transmit: the next frames are sent but their status entries are skipped, never written.
  int tx_status_skipped = 0;
  // Receive: the next `rx_bad_status_count` entries are written with STATUS_OK clear, or with
  // this length in place of the true one (an impossible length: below 48, 1529-1536, above).
  int rx_bad_status_count = 0;
  bool rx_clear_ok = false;
  std::optional<uint16_t> rx_length;
  // Causes that are raised again at once whenever they are acknowledged: an interrupt storm.
  uint32_t storm_causes = 0;
};

struct Q7Config {
  // PCI configuration space.
  uint16_t vendor_id = Q7_PCI_VENDOR_ID;
  uint16_t device_id = Q7_PCI_DEVICE_ID;
  uint8_t revision = 1;
  uint8_t interrupt_line = 11;        // 0xFF: no line connected
  uint16_t command = q7::CMD_IO_SPACE | q7::CMD_MEMORY_SPACE;  // as the BIOS left it
  uint32_t config_44 = 0x00000003;    // any value; the driver writes 0
  // EEPROM: fitted when set (configuration byte 0x59 then reads 0x6C).
  std::optional<MacAddress> eeprom_address;
  // The station address registers at power-on, as a boot program may have left them.
  MacAddress boot_station_address{};
  // Flash image (bytes, little-endian words); shorter than the flash reads as erased.
  std::vector<uint8_t> flash;
  uint32_t flash_size = 0x20000;
  uint32_t flash_control = 0;         // REG_FLASH_CONTROL at power-on (bit 13 may be set)

  // Times.
  VirtualTime reset_busy_time = 200 * kMicrosecond;
  VirtualTime mdio_busy_time = 10 * kMicrosecond;
  VirtualTime flash_busy_time = 50 * kMicrosecond;
  VirtualTime eeprom_load_time = 500 * kMicrosecond;
  bool tx_wire_timing = true;         // frames take their wire time; else they end at once
  size_t rx_fifo_frames = 4;

  PhySettings phy;
  Q7Faults faults;

  // Writes 32-bit words into `flash` at byte address ADDRESS, growing it as needed.
  void put_flash_words(uint32_t address, const std::vector<uint32_t>& words);
};

enum class Violation : uint8_t {
  UnknownRegister,        // an offset that the controller does not decode
  ReadOnlyWrite,          // a write to a read-only register (controller or PHY)
  WindowMisuse,           // the window not accessed as an aligned dword, or a bad window address
  DmaWithoutBusMaster,    // a DMA access while PCI command bit 2 is clear
  DmaFault,               // a DMA access outside its area or outside memory
  MailboxOutOfRange,      // a mailbox value beyond its ring
  MdioWhileBusy,          // an MDIO command written while one is in progress
  FlashWhileBusy,         // a flash command written while one is in progress
  UnknownFlashCommand,    // FLASH_START with another command than the read command
  BadTxRecord,            // a record beyond the producer, or reserved header bits set
  TxStatusOverrun,        // a transmit status entry still marked updated when it is reused
  RxEntryNotReleased,     // a receive entry still marked updated when the controller reuses it
  RingChangedWhileRunning,  // a ring address or size changed while its engine runs
  BadRingConfig,          // an engine enabled on a misaligned or empty area
  Count
};
const char* ViolationName(Violation violation);

struct ViolationRecord {
  VirtualTime time;
  Violation kind;
  std::string detail;
};

struct RegisterAccess {
  enum class Kind : uint8_t { Register, Config };
  VirtualTime time;
  Kind kind;
  uint16_t offset;  // controller register, or configuration offset
  uint32_t value;   // read or written
  bool write;
  unsigned size;    // bytes; 4 for controller registers
};

struct Q7Counters {
  uint64_t tx_frames = 0;       // put on the wire
  uint64_t tx_bytes = 0;
  uint64_t tx_errors = 0;       // statuses written without STATUS_OK
  uint64_t rx_frames = 0;       // written into the receive ring
  uint64_t rx_bytes = 0;        // without FCS
  uint64_t rx_filtered = 0;     // not addressed to us under the current filters
  uint64_t rx_disabled = 0;     // receiver or receive engine off, or no link
  uint64_t rx_too_long = 0;     // longer than REG_MAX_FRAME
  uint64_t rx_ring_full = 0;    // found the ring full (held in the FIFO or dropped)
  uint64_t rx_dropped = 0;      // found the ring and the FIFO full
  uint64_t rx_reset_discarded = 0;  // filled and not released, or in the FIFO, when a soft reset came
  uint64_t register_reads = 0;
  uint64_t register_writes = 0;
  uint64_t config_reads = 0;
  uint64_t config_writes = 0;
  uint64_t mdio_commands = 0;
  uint64_t flash_reads = 0;
  uint64_t soft_resets = 0;
  uint64_t interrupts = 0;      // rises of the interrupt line
};

struct Q7RingState {
  uint32_t tx_consumer = 0;        // byte offset of the next record the engine takes
  uint32_t tx_producer = 0;        // byte offset written to the mailbox
  uint32_t tx_status_next = 0;     // index of the next status entry
  bool tx_in_flight = false;
  uint32_t rx_producer = 0;        // index of the next entry the controller fills
  uint32_t rx_consumer = 0;        // last value of the mailbox
  uint32_t rx_filled = 0;          // filled and not yet released
  size_t rx_fifo = 0;              // frames waiting for an entry
};

class Q7Controller : public PciFunction, public WirePort {
 public:
  Q7Controller(const DeviceContext& context, Q7Config config);
  ~Q7Controller() override;
  Q7Controller(const Q7Controller&) = delete;
  Q7Controller& operator=(const Q7Controller&) = delete;

  // PciFunction.
  uint32_t config_read(uint8_t offset, unsigned size) override;
  void config_write(uint8_t offset, unsigned size, uint32_t value) override;

  // The network port; frames arriving from the wire pass the filters and go into the ring.
  void connect(Wire& wire);
  void frame_from_wire(const Frame& frame) override;

  // Controller registers with all their effects, as through the window.
  uint32_t read_register(uint16_t offset);
  void write_register(uint16_t offset, uint32_t value);
  // The value a read would return, without any effect, logging or counting.
  uint32_t peek_register(uint16_t offset) const;

  // Raises interrupt causes as the hardware would (for restart causes and scripted events).
  void raise_causes(uint32_t causes);
  bool interrupt_asserted() const { return line_; }

  Phy& phy() { return phy_; }
  Q7Faults& faults() { return config_.faults; }
  const Q7Counters& counters() const { return counters_; }
  Q7RingState ring_state() const;
  // The bus-master memory, for reading ring contents in tests.
  DmaMemory* memory() const { return context_.memory; }

  const std::vector<ViolationRecord>& violations() const { return violations_; }
  uint64_t violation_count(Violation kind) const { return violation_counts_[static_cast<size_t>(kind)]; }
  std::string violations_text() const;  // one line each, for test failure messages
  void clear_violations();

  // Ordered log of register and configuration accesses; a window access appears as the register
  // access it makes (the window address itself is not logged). On by default; turn it off for
  // long runs with set_access_log(false).
  const std::vector<RegisterAccess>& access_log() const { return access_log_; }
  void clear_access_log() { access_log_.clear(); }
  void set_access_log(bool on) { log_accesses_ = on; }
  // A text line for every register access and violation (the --trace-regs option).
  void set_trace(std::ostream* trace) { trace_ = trace; }

  static const char* RegisterName(uint16_t offset);

 private:
  struct RegisterInfo;
  enum class Area : uint8_t { TxData, TxStatus, Rx };

  static const RegisterInfo* register_table(size_t* count);
  static const RegisterInfo* find_register(uint16_t offset);
  void power_on();
  void reset_mac_block();
  void log_access(RegisterAccess::Kind kind, uint16_t offset, uint32_t value, bool write, unsigned size);
  void violation(Violation kind, std::string detail);

  // Register handlers: reads compute what they return (the const forms serve peek_register),
  // writes do their effects at write time.
  uint32_t idle_status() const;
  uint32_t int_status() const;
  uint32_t mdio_value() const;
  uint32_t flash_control() const;
  uint32_t read_idle_status();
  uint32_t read_int_status() { return int_status(); }
  uint32_t read_mdio();
  uint32_t read_flash_control();
  void write_control(uint16_t offset, uint32_t value);
  void write_ring_register(uint16_t offset, uint32_t value);
  void write_tx_dma(uint16_t offset, uint32_t value);
  void write_rx_dma(uint16_t offset, uint32_t value);
  void write_tx_producer(uint16_t offset, uint32_t value);
  void write_rx_consumer(uint16_t offset, uint32_t value);
  void write_int_status(uint16_t offset, uint32_t value);
  void write_int_mask(uint16_t offset, uint32_t value);
  void write_mdio(uint16_t offset, uint32_t value);
  void write_flash_control(uint16_t offset, uint32_t value);
  void write_eeprom_control(uint16_t offset, uint32_t value);
  uint32_t config_dword(uint8_t aligned) const;
  bool check_ring(uint16_t addr_reg, uint32_t alignment, uint32_t bias, uint16_t size_reg);

  // The interrupt line, recomputed here and only here.
  void update_interrupt();

  // All DMA goes through these: bus mastering, area bounds and memory are checked.
  bool dma(Area area, uint32_t offset, void* data, uint32_t length, bool write);
  uint32_t area_size(Area area) const;
  uint32_t area_base(Area area) const;

  // Engines.
  void tx_kick();
  void tx_finish(Frame frame, uint32_t status_length, bool ok);
  void rx_accept(const Frame& frame);
  bool rx_passes_filter(const Frame& frame);
  bool rx_ring_has_room() const;
  void rx_write_entry(const Frame& frame);
  void rx_drain_fifo();
  bool mdio_may_complete() const { return config_.faults.mdio_stuck_reads == 0; }
  void mdio_complete();
  void flash_complete();
  void eeprom_complete();
  MacAddress station_address() const;
  void set_station_address(const MacAddress& mac);

  DeviceContext context_;
  Q7Config config_;
  EventScope events_;
  Phy phy_;
  Wire* wire_ = nullptr;
  int port_ = -1;

  // PCI configuration space.
  uint16_t command_;
  uint8_t interrupt_line_;
  uint32_t config_44_;
  uint32_t window_addr_ = 0;

  // Controller registers: plain values indexed by offset / 4 (those without behaviour just
  // record), with the state of the engines beside them.
  static constexpr size_t kRegisterSpace = 0x2000;
  uint32_t regs_[kRegisterSpace / 4] = {};
  VirtualTime reset_until_ = 0;
  uint32_t int_causes_ = 0;
  bool line_ = false;

  uint32_t tx_consumer_ = 0;     // bytes
  uint32_t tx_status_next_ = 0;
  bool tx_in_flight_ = false;
  Clock::EventId tx_event_ = 0;

  uint32_t rx_producer_ = 0;
  uint32_t rx_filled_ = 0;
  std::deque<Frame> rx_fifo_;

  // A register operation that takes time: done when its event runs or, if a read comes first,
  // when the read finds its time passed.
  struct Operation {
    bool busy = false;
    bool hung = false;  // a fault: never finishes by itself
    VirtualTime done_at = 0;
    Clock::EventId event = 0;
  };
  void start(Operation& op, VirtualTime duration, void (Q7Controller::*complete)());
  void finish(Operation& op);
  void complete_if_due(Operation& op, void (Q7Controller::*complete)());
  Operation mdio_;
  uint32_t mdio_command_ = 0;
  Operation flash_;
  Operation eeprom_;

  Q7Counters counters_;
  std::vector<ViolationRecord> violations_;
  uint64_t violation_counts_[static_cast<size_t>(Violation::Count)] = {};
  std::vector<RegisterAccess> access_log_;
  bool log_accesses_ = true;
  std::ostream* trace_ = nullptr;
};

// A second, simple PCI function that drives its own interrupt pin (wired by the machine to the
// controller's line, for shared-line tests). Configuration register 0x40 bit 0 reads 1 while it
// asserts; writing 1 there acknowledges, unless `storm` keeps it asserted.
class SharedLineDevice : public PciFunction {
 public:
  static constexpr uint8_t CFG_PENDING = 0x40;
  SharedLineDevice(const DeviceContext& context, uint16_t vendor_id, uint16_t device_id,
                   uint8_t interrupt_line);
  uint32_t config_read(uint8_t offset, unsigned size) override;
  void config_write(uint8_t offset, unsigned size, uint32_t value) override;
  void assert_line() { set(true); }
  void set_storm(bool storm) { storm_ = storm; if (storm) set(true); }
  bool asserted() const { return pending_; }
  uint64_t acknowledgements() const { return acknowledgements_; }

 private:
  void set(bool pending);
  DeviceContext context_;
  uint16_t vendor_id_;
  uint16_t device_id_;
  uint8_t interrupt_line_;
  bool pending_ = false;
  bool storm_ = false;
  uint64_t acknowledgements_ = 0;
};

}  // namespace vpc
