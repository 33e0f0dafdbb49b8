// Host-side tests of the Q7 controller model: configuration space, registers, reset, interrupts, transmit, receive, flash.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/devices/q7_bench.h"

namespace vpc::testing {
namespace {

// ---- PCI configuration space and the register window ------------------------------------------------

using PciConfig = Q7Bench;

// Reads each identity field at the width a driver would use, then tries writes to show which
// fields take them and which keep their value.
TEST_F(PciConfig, IdentityAndWritableFields) {
  EXPECT_EQ(q7->config_read(CFG_VENDOR_ID, 2), Q7_PCI_VENDOR_ID);
  EXPECT_EQ(q7->config_read(CFG_DEVICE_ID, 2), Q7_PCI_DEVICE_ID);
  // A 4-byte read spans both IDs, with the vendor ID in the low half and the device ID in the high
  // half, because configuration space is little-endian.
  EXPECT_EQ(q7->config_read(CFG_VENDOR_ID, 4), uint32_t{Q7_PCI_DEVICE_ID} << 16 | Q7_PCI_VENDOR_ID);
  EXPECT_EQ(q7->config_read(CFG_CLASS, 1), 0x00u);
  EXPECT_EQ(q7->config_read(0x0B, 1), 0x02u);  // base class: network
  EXPECT_EQ(q7->config_read(CFG_INTERRUPT_PIN, 1), 1u);
  EXPECT_EQ(q7->config_read(CFG_INTERRUPT_LINE, 1), 11u);

  // Writing all ones makes the read back equal to the mask of command bits that can be changed;
  // the other bits must stay 0.
  q7->config_write(CFG_COMMAND, 2, 0xFFFF);
  EXPECT_EQ(q7->config_read(CFG_COMMAND, 2), CMD_WRITABLE);
  q7->config_write(CFG_VENDOR_ID, 4, 0);  // read only
  EXPECT_EQ(q7->config_read(CFG_VENDOR_ID, 2), Q7_PCI_VENDOR_ID);
  q7->config_write(CFG_44, 4, 0);
  EXPECT_EQ(q7->config_read(CFG_44, 4), 0u);
  q7->config_write(CFG_INTERRUPT_LINE, 1, 5);
  EXPECT_EQ(q7->config_read(CFG_INTERRUPT_LINE, 1), 5u);
}

TEST_F(PciConfig, InterruptLineAndEepromByteFollowTheBoard) {
  // word_58 is the 16-bit value expected at CFG_58. The byte read at 0x59 is its high half, so
  // 0x6C00 must give 0x6C there and 0x0000 must give 0.
  struct Case {
    uint8_t line;
    bool eeprom;
    uint32_t word_58;
  } cases[] = {{0xFF, false, 0x0000}, {10, true, 0x6C00}};
  for (const Case& c : cases) {
    Q7Config config;
    config.interrupt_line = c.line;
    if (c.eeprom) config.eeprom_address = MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    make(config);
    EXPECT_EQ(q7->config_read(CFG_INTERRUPT_LINE, 1), c.line);
    EXPECT_EQ(q7->config_read(CFG_58, 2), c.word_58);
    EXPECT_EQ(q7->config_read(0x59, 1), c.word_58 >> 8);
  }
}

TEST_F(PciConfig, WindowReachesRegistersAndRejectsPartialAccess) {
  // The log must start empty, because the test expects exactly one entry after two configuration
  // writes: setting the window address leaves none, and the data write appears as a register
  // access.
  q7->clear_access_log();
  q7->config_write(CFG_WINDOW_ADDR, 4, REG_MAC_CONTROL);
  q7->config_write(CFG_WINDOW_DATA, 4, 0x20001CEF);
  ASSERT_EQ(q7->access_log().size(), 1u) << "logged as the register write it makes";
  EXPECT_EQ(q7->access_log()[0].kind, RegisterAccess::Kind::Register);
  EXPECT_EQ(q7->access_log()[0].offset, REG_MAC_CONTROL);
  EXPECT_EQ(reg(REG_MAC_CONTROL), 0x20001CEFu);
  set(REG_MCAST_HASH_1, 0x80000000);
  q7->config_write(CFG_WINDOW_ADDR, 4, REG_MCAST_HASH_1);
  EXPECT_EQ(q7->config_read(CFG_WINDOW_ADDR, 4), REG_MCAST_HASH_1);
  EXPECT_EQ(q7->config_read(CFG_WINDOW_DATA, 4), 0x80000000u);

  // The four accesses from here on must add up to exactly three misuses: two are only 2 bytes
  // wide, and the last two use a register address that is off by 2. Adding or removing an access
  // changes the expected count.
  EXPECT_EQ(q7->config_read(CFG_WINDOW_DATA, 2), 0u);
  q7->config_write(0x86, 2, 1);
  q7->config_write(CFG_WINDOW_ADDR, 4, REG_MAC_CONTROL + 2);
  q7->config_read(CFG_WINDOW_DATA, 4);
  EXPECT_EQ(q7->violation_count(Violation::WindowMisuse), 3u);
  EXPECT_EQ(reg(REG_MAC_CONTROL), 0x20001CEFu);
  // Tests here that expect violations clear them again before they end, so that deliberate
  // mistakes do not stay on the record.
  q7->clear_violations();
}

// ---- Registers, log and trace ---------------------------------------------------------------------------

using Registers = Q7Bench;

// An access to an offset without a register still completes: the read gives 0 and the write is
// dropped. Both count as UnknownRegister, which makes 2, while the write to the idle status counts
// separately as ReadOnlyWrite.
TEST_F(Registers, UnknownAndReadOnlyAccessesAreCountedNotFatal) {
  EXPECT_EQ(reg(0x1404), 0u);
  set(0x1404, 1);
  set(REG_IDLE_STATUS, 0xFFFFFFFF);
  EXPECT_EQ(q7->violation_count(Violation::UnknownRegister), 2u);
  EXPECT_EQ(q7->violation_count(Violation::ReadOnlyWrite), 1u);
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0u);
  q7->clear_violations();
}

TEST_F(Registers, LogKeepsOrderValuesAndTimeAndTraceNamesRegisters) {
  std::ostringstream trace;
  q7->set_trace(&trace);
  q7->clear_access_log();
  // Time moves only through the manual clock, so the log entry of the next write must carry
  // exactly 5 us.
  clock.advance(5 * kMicrosecond);
  set(REG_1484, 0x60405060);
  q7->config_write(CFG_COMMAND, 2, 0x0007);
  EXPECT_EQ(reg(REG_1484), 0x60405060u);
  const auto& log = q7->access_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kind, RegisterAccess::Kind::Register);
  EXPECT_EQ(log[0].offset, REG_1484);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].time, 5 * kMicrosecond);
  EXPECT_EQ(log[1].kind, RegisterAccess::Kind::Config);
  // Configuration accesses share one log with register accesses, in the order they were made; kind
  // tells them apart and size keeps the width of the access.
  EXPECT_EQ(log[1].value, 0x0007u);
  EXPECT_EQ(log[1].size, 2u);
  EXPECT_FALSE(log[2].write);
  // A trace line holds the direction, the offset in hex, the register name padded to a fixed
  // column, and the value. The spaces are part of the match, so a change of the column width
  // breaks this line.
  EXPECT_NE(trace.str().find("W 1484 REG_1484             60405060"), std::string::npos) << trace.str();
  // The configuration write is in the log but not in these counters, so three log entries give one
  // register write and one register read.
  EXPECT_EQ(q7->counters().register_writes, 1u);
  EXPECT_EQ(q7->counters().register_reads, 1u);
}

// ---- Soft reset and idle status ----------------------------------------------------------------------------

using Reset = Q7Bench;

// Brings the device into a running state with its line raised first, so that each value checked
// after the reset has something to lose.
TEST_F(Reset, ShowsBusyForItsTimeAndClearsTheMacButKeepsTheAddress) {
  bring_up();
  set(REG_INT_MASK, 0xFFFFFFFF);
  q7->raise_causes(CAUSE_RX_FRAME);
  ASSERT_TRUE(pin.level());
  // Saved before the reset because the station address is the one setting here that must survive
  // it.
  uint32_t low = reg(REG_STATION_ADDR_LOW);

  set(REG_CONTROL, CONTROL_SOFT_RESET | 0x4);
  EXPECT_EQ(reg(REG_CONTROL), 0x4u);  // the reset bit clears itself
  EXPECT_FALSE(pin.level());
  EXPECT_NE(reg(REG_IDLE_STATUS), 0u);
  // The busy bits shown during a reset lie outside IDLE_ENGINE_BITS, so code that waits for the
  // engines alone would not notice a reset in progress.
  EXPECT_EQ(reg(REG_IDLE_STATUS) & IDLE_ENGINE_BITS, 0u);
  // The reset takes 200 us: at 199 us the status must still be nonzero, and one microsecond later
  // it must be 0. Reading registers does not move the clock, so the checks above cost no time.
  clock.advance(199 * kMicrosecond);
  EXPECT_NE(reg(REG_IDLE_STATUS), 0u);
  clock.advance(kMicrosecond);
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0u);

  EXPECT_EQ(reg(REG_MAC_CONTROL), 0u);
  EXPECT_EQ(reg(REG_INT_MASK), 0u);
  EXPECT_EQ(reg(REG_INT_STATUS), 0u);
  EXPECT_EQ(reg(REG_DMA_15A0), 0u);
  // This register returns to a default of 1518 rather than to 0, unlike the MAC control, mask and
  // DMA registers checked above.
  EXPECT_EQ(reg(REG_MAX_FRAME), 1518u);
  EXPECT_EQ(reg(REG_STATION_ADDR_LOW), low);
  EXPECT_EQ(q7->ring_state().rx_producer, 0u);
}

// The injected bits are counted down by reads, not by time: with a count of 2, the first two reads
// show 0x20 and the third shows 0, although the clock stands still.
TEST_F(Reset, StuckIdleBitsLastTheirReads) {
  q7->faults().idle_stuck_bits = 0x20;
  q7->faults().idle_stuck_reads = 2;
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0x20u);
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0x20u);
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0u);
}

// ---- Interrupt status, mask and line ---------------------------------------------------------------------------

using Interrupts = Q7Bench;

TEST_F(Interrupts, LineFollowsStatusAndMask) {
  // The steps run in order on one device, so each row starts from the status and mask the rows
  // before it left. Inserting or moving a row changes what later rows must expect.
  struct Step {
    uint16_t offset;  // 0: raise the value as causes
    uint32_t value;
    bool line;
    uint32_t status;  // as read back
  } steps[] = {
      {0, CAUSE_RX_FRAME, false, CAUSE_RX_FRAME},                             // not enabled
      {REG_INT_MASK, kIntMaskNormal, true, INT_ASSERTED | CAUSE_RX_FRAME},
      {0, CAUSE_TX_DONE, true, INT_ASSERTED | CAUSE_RX_FRAME | CAUSE_TX_DONE},
      {REG_INT_STATUS, CAUSE_TX_DONE, true, INT_ASSERTED | CAUSE_RX_FRAME},  // W1C, one bit
      {REG_INT_MASK, 0, false, CAUSE_RX_FRAME},
      {REG_INT_MASK, kIntMaskNormal, true, INT_ASSERTED | CAUSE_RX_FRAME},
      {REG_INT_STATUS, 0x80000000, true, INT_ASSERTED | CAUSE_RX_FRAME},      // bit 31 clears nothing
      {REG_INT_STATUS, 0x7FFFFFFF, false, 0},
      {0, CAUSE_PHY_EVENT | CAUSE_CONFIG_ERROR, true, INT_ASSERTED | CAUSE_PHY_EVENT | CAUSE_CONFIG_ERROR},
      {REG_INT_STATUS, CAUSE_PHY_EVENT, true, INT_ASSERTED | CAUSE_CONFIG_ERROR},
      {REG_INT_STATUS, 0xFFFFFFFF, false, 0},
  };
  int n = 0;
  for (const Step& s : steps) {
    if (s.offset)
      set(s.offset, s.value);
    else
      q7->raise_causes(s.value);
    EXPECT_EQ(pin.level(), s.line) << "step " << n;
    EXPECT_EQ(q7->interrupt_asserted(), s.line) << "step " << n;
    EXPECT_EQ(reg(REG_INT_STATUS), s.status) << "step " << n;
    ++n;
  }
  // Counts rising edges of the line, not causes. The line goes up at steps 1, 5 and 8; causes
  // raised or cleared while it is already up, as in steps 2 and 3, add nothing.
  EXPECT_EQ(q7->counters().interrupts, 3u);
}

// The acknowledgement clears both causes, but the storm cause is set again at once, so the line
// stays up and the status holds that cause without CAUSE_RX_FRAME. Once the fault is off, the same
// write brings the line down.
TEST_F(Interrupts, StormCauseComesBackAtEveryAcknowledgement) {
  set(REG_INT_MASK, kIntMaskNormal);
  q7->faults().storm_causes = CAUSE_RX_DMA_ERROR;
  q7->raise_causes(CAUSE_RX_DMA_ERROR | CAUSE_RX_FRAME);
  set(REG_INT_STATUS, 0x7FFFFFFF);
  EXPECT_TRUE(pin.level());
  EXPECT_EQ(reg(REG_INT_STATUS), INT_ASSERTED | CAUSE_RX_DMA_ERROR);
  q7->faults().storm_causes = 0;
  set(REG_INT_STATUS, 0x7FFFFFFF);
  EXPECT_FALSE(pin.level());
}

TEST(SharedLine, SecondDeviceAssertsUntilAcknowledged) {
  RecordingPin pin;
  // The device gets only the pin from its context, and the other two pointers are null; the calls
  // in this test need nothing else.
  SharedLineDevice other(DeviceContext{nullptr, nullptr, &pin}, 0x1234, 0x5678, 11);
  EXPECT_EQ(other.config_read(CFG_VENDOR_ID, 4), 0x56781234u);
  EXPECT_EQ(other.config_read(CFG_INTERRUPT_LINE, 1), 11u);
  other.assert_line();
  EXPECT_TRUE(pin.level());
  EXPECT_EQ(other.config_read(SharedLineDevice::CFG_PENDING, 4), 1u);
  other.config_write(SharedLineDevice::CFG_PENDING, 4, 1);
  EXPECT_FALSE(pin.level());
  // With the storm on, an acknowledgement leaves the line up, as if the device had raised it again
  // at once. Both writes to CFG_PENDING count as acknowledgements, which gives 2 at the end.
  other.set_storm(true);
  other.config_write(SharedLineDevice::CFG_PENDING, 4, 1);
  EXPECT_TRUE(pin.level());
  EXPECT_EQ(other.acknowledgements(), 2u);
}

// ---- Transmit ------------------------------------------------------------------------------------------------------

using Transmit = Q7Bench;

// Records land where the driver's arithmetic puts them; each case first fills the area up to
// its start offset with records of 1000 bytes and one shorter one.
TEST_F(Transmit, RecordsWrapAtTheEndOfTheDataArea) {
  // A record is a 4-byte header plus the frame, rounded up to 4 bytes, in an area of 10240 bytes.
  // From 64 with 61 bytes: 64 + 4 + 61 = 129, rounded to 132. From 10000 with 300 bytes: 10304 -
  // 10240 = 64, with 236 bytes before the end and 64 after the wrap.
  struct Case {
    const char* name;
    uint32_t start;   // offset of the record's header
    uint32_t length;
    uint32_t next;    // producer offset after it
  } cases[] = {
      {"60 bytes at 0", 0, 60, 64},
      {"61 bytes take 68", 64, 61, 132},
      {"header at 10236, frame from 0", 10236, 100, 100},
      {"300 bytes at 10000 split 236 + 64", 10000, 300, 64},
      {"frame ends at 10240 exactly", 10000, 236, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(Q7Config{});
    bring_up();
    uint32_t fill = c.start;
    // A frame of 996 bytes plus its header takes 1000. For a start of 10236 this queues ten such
    // records, then one with 232 bytes. A new start must be a multiple of 4, and its remainder
    // over 1000 must be 0 or at least 18, so that the last frame has room for an Ethernet header.
    for (; fill >= 1000; fill -= 1000) queue(frame_to(kPeerMac, 996, static_cast<uint8_t>(fill)));
    if (fill) queue(frame_to(kPeerMac, fill - 4));
    // Long enough for the largest fill: ten frames of 996 + 24 bytes at 80 ns per byte take 816
    // us, and the one of 232 bytes about 20 us more. The area must be empty before the record
    // under test is queued.
    clock.advance(kMillisecond);
    ASSERT_EQ(q7->ring_state().tx_consumer, c.start);
    // Taken before the record under test is queued, since queue() moves the index on to the entry
    // after it.
    uint32_t status_index = txs_next;

    Frame frame = frame_to(kPeerMac, c.length, 0x5A);
    queue(frame);
    // The producer register counts in units of 4 bytes, so offset 132 is written as 33. The ring
    // state below gives its offsets in bytes.
    EXPECT_EQ(reg(REG_TXD_PRODUCER), c.next / 4);
    clock.advance(kMillisecond);
    EXPECT_EQ(wire.log().back().frame, frame);
    // The status reports the frame length from the record header, without the header itself and
    // without the rounding to 4 bytes.
    EXPECT_EQ(tx_status(status_index), c.length | STATUS_OK | STATUS_UPDATED);
    EXPECT_EQ(q7->ring_state().tx_consumer, c.next);
  }
}

TEST_F(Transmit, OneStatusPerRecordInOrderAfterTheWireTime) {
  bring_up();
  queue(frame_to(kPeerMac, 60, 1));
  queue(frame_to(kPeerMac, 1514, 2));
  queue(frame_to(kPeerMac, 42, 3));  // short: padded on the wire, status keeps 42
  // 60 bytes at 100 Mbps: preamble 8 + 60 + FCS 4 + gap 12 = 84 bytes = 6.72 us.
  EXPECT_EQ(reg(REG_IDLE_STATUS), IDLE_TX_ENGINE);
  // The clock counts nanoseconds. At 6719 the first status must still be 0, and at 6720 it must be
  // there, so it is written when the gap after the frame has ended too.
  clock.advance(6719);
  EXPECT_EQ(tx_status(0), 0u);
  clock.advance(1);
  EXPECT_EQ(tx_status(0), 60 | STATUS_OK | STATUS_UPDATED);
  EXPECT_EQ(tx_status(1), 0u);
  clock.advance(kMillisecond);
  EXPECT_EQ(tx_status(1), 1514 | STATUS_OK | STATUS_UPDATED);
  EXPECT_EQ(tx_status(2), 42 | STATUS_OK | STATUS_UPDATED);
  EXPECT_EQ(reg(REG_IDLE_STATUS), 0u);
  ASSERT_EQ(peer->arrived().size(), 3u);
  // The peer sees the padded frame of 60 bytes, while the status above and the byte counter below
  // go by the 42 bytes the driver queued.
  EXPECT_EQ(peer->arrived()[2].frame.size(), 60u);
  EXPECT_EQ(q7->counters().tx_frames, 3u);
  EXPECT_EQ(q7->counters().tx_bytes, 60u + 1514 + 42);
  EXPECT_TRUE(reg(REG_INT_STATUS) & CAUSE_TX_DONE);
  EXPECT_FALSE(pin.level()) << "transmit completion is not an enabled cause";
}

TEST_F(Transmit, FramesThatCannotBeSentGetAFailedStatus) {
  // Each of these records must get a status with its length and STATUS_UPDATED but without
  // STATUS_OK. 1519 is one byte above the limit of 1518.
  struct Case {
    const char* name;
    uint32_t length;
    bool unplug;
  } cases[] = {{"empty record", 0, false}, {"no header", 13, false},
               {"longer than the maximum frame", 1519, false}, {"no link", 60, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(Q7Config{});
    bring_up();
    if (c.unplug) q7->phy().unplug();
    // Lengths 0 and 13 are too short for the Ethernet header that frame_to() builds, so these
    // records are filled with plain bytes instead.
    queue(c.length >= kEthernetHeaderSize ? frame_to(kPeerMac, c.length) : Frame(c.length, 0xEE));
    clock.advance(kMillisecond);
    EXPECT_EQ(tx_status(0), c.length | STATUS_UPDATED);
    EXPECT_TRUE(peer->arrived().empty());
    EXPECT_EQ(q7->counters().tx_errors, 1u);
    // A failed record is consumed like a good one, so it does not block the records queued behind
    // it.
    EXPECT_EQ(q7->ring_state().tx_consumer, txd_next);
  }
}

// The mistakes build on each other in one device: violation counts add up, and each step relies on
// the offsets left by the one before.
TEST_F(Transmit, DriverMistakesAreViolations) {
  bring_up();
  set(REG_TXD_PRODUCER, kTxdSize / 4);  // one past the area
  // Valid producer values run from 0 to kTxdSize / 4 - 1. The value out of range is not taken
  // over, because the record queued next goes out normally.
  EXPECT_EQ(q7->violation_count(Violation::MailboxOutOfRange), 1u);

  queue(frame_to(kPeerMac, 60), 0x00010000);  // reserved header bit
  clock.advance(kMillisecond);
  // The reserved bit is counted as a violation, yet the frame is still sent; the record with the
  // false length further down is counted and not sent.
  EXPECT_EQ(q7->violation_count(Violation::BadTxRecord), 1u);
  EXPECT_EQ(peer->arrived().size(), 1u);

  // A header that claims more than the producer covers.
  memory.set_dword(kTxd + txd_next, 200);
  set(REG_TXD_PRODUCER, (txd_next + 64) / 4);
  // The header claims 200 bytes, but the producer moved by only 64, header included. Sending it
  // would read past what the driver handed over.
  clock.advance(kMillisecond);
  EXPECT_EQ(q7->violation_count(Violation::BadTxRecord), 2u);
  EXPECT_EQ(peer->arrived().size(), 1u);
  // That record was written by hand, so the bench's own offset has to be moved past it. The next
  // status goes to entry 1, since the rejected record took none.
  txd_next += 64;
  txs_next = 1;

  // A status entry that the driver did not reclaim before it is written again.
  memory.set_dword(kTxs + 4, STATUS_UPDATED);
  queue(frame_to(kPeerMac, 60));
  // Set again after queue() so that the entry is certain to be marked at the moment the device
  // completes the record; the clock has not moved in between.
  memory.set_dword(kTxs + 4, STATUS_UPDATED);
  clock.advance(kMillisecond);
  EXPECT_EQ(q7->violation_count(Violation::TxStatusOverrun), 1u);

  // Without bus mastering the device may not read the record from memory, so the transmit ends in
  // a DMA error instead of a frame.
  q7->config_write(CFG_COMMAND, 2, CMD_MEMORY_SPACE);  // bus mastering off
  queue(frame_to(kPeerMac, 60));
  clock.advance(kMillisecond);
  EXPECT_EQ(q7->violation_count(Violation::DmaWithoutBusMaster), 1u);
  // Unlike transmit completion, this error raises the line, so it is among the causes that
  // bring_up() enables.
  EXPECT_TRUE(pin.level());
  EXPECT_TRUE(reg(REG_INT_STATUS) & CAUSE_TX_DMA_ERROR);
  q7->clear_violations();
}

// A skipped status leaves a hole: both frames reach the peer, entry 0 stays 0, and the second
// record reports in entry 1. The device does not move later statuses up to fill the gap.
TEST_F(Transmit, SkippedStatusesAreNeverWritten) {
  bring_up();
  q7->faults().tx_status_skipped = 1;
  queue(frame_to(kPeerMac, 60));
  queue(frame_to(kPeerMac, 60));
  clock.advance(kMillisecond);
  EXPECT_EQ(peer->arrived().size(), 2u);
  EXPECT_EQ(tx_status(0), 0u);
  EXPECT_EQ(tx_status(1), 60 | STATUS_OK | STATUS_UPDATED);
}

// ---- Receive -----------------------------------------------------------------------------------------------------

using Receive = Q7Bench;

TEST_F(Receive, EntryHoldsFrameFcsAndStatus) {
  bring_up();
  Frame frame = frame_to(kStation, 60);
  peer->send(frame);
  clock.advance(kMicrosecond);
  // The received length includes the 4 bytes of FCS, so a frame of 60 bytes reports 64. Transmit
  // statuses do not count the FCS.
  EXPECT_EQ(rx_status(0), 64 | STATUS_OK | STATUS_UPDATED);
  Frame stored = rx_frame(0);
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), stored.begin()));
  uint32_t fcs = Crc32(frame.data(), frame.size());
  // The FCS is stored with its low byte first. The top byte is widened to uint32_t before the
  // shift, because shifting an int by 24 could run into the sign bit.
  EXPECT_EQ(stored[60] | stored[61] << 8 | stored[62] << 16 | uint32_t{stored[63]} << 24, fcs);
  EXPECT_EQ(memory.dword(kRx + 4), 0u);
  EXPECT_EQ(reg(REG_INT_STATUS), INT_ASSERTED | CAUSE_RX_FRAME);
  EXPECT_TRUE(pin.level());
}

TEST_F(Receive, RingFillsCompletelyThenFramesWaitThenDrop) {
  bring_up();
  // The 22 frames are split into 16 for the ring, 4 that wait in the FIFO and 2 that are dropped.
  // The ring uses its last entry too, so equal producer and consumer positions can mean full as
  // well as empty.
  for (int i = 0; i < 16 + 4 + 2; ++i) peer->send(frame_to(kStation, 60, static_cast<uint8_t>(i)));
  clock.advance(kMicrosecond);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(rx_status(i), 64 | STATUS_OK | STATUS_UPDATED) << i;
  EXPECT_EQ(q7->ring_state().rx_filled, 16u);
  EXPECT_EQ(q7->ring_state().rx_fifo, 4u);
  EXPECT_EQ(q7->counters().rx_dropped, 2u);
  EXPECT_TRUE(reg(REG_INT_STATUS) & CAUSE_RX_RING_FULL);

  // Keeps what entry 0 holds before the release, which is frame 0, to prove that the waiting frame
  // really replaces it.
  Frame first_waiting = rx_frame(0);
  release();  // entry 0 back: the oldest waiting frame (number 16) goes there
  EXPECT_EQ(rx_frame(0)[20], frame_to(kStation, 60, 16)[20]);
  EXPECT_NE(rx_frame(0), first_waiting);
  for (int i = 1; i < 16; ++i) release();
  release();  // entries 1..3 get frames 17..19, then the FIFO is empty
  EXPECT_EQ(q7->ring_state().rx_fifo, 0u);
  EXPECT_EQ(q7->counters().rx_frames, 20u);
  // 20 frames were stored and 17 entries released: one first, then 15, then entry 0 a second time.
  // That leaves the 3 entries with frames 17 to 19.
  EXPECT_EQ(q7->ring_state().rx_filled, 4u - 1);

  // A soft reset drops the filled entries and the waiting frames, and counts them.
  for (int i = 0; i < 16 + 2; ++i) peer->send(frame_to(kStation, 60, static_cast<uint8_t>(i)));
  // Of these 18 frames, 13 fill the ring beside the 3 entries still held, 4 wait in the FIFO and 1
  // is dropped.
  clock.advance(kMicrosecond);
  ASSERT_EQ(q7->ring_state().rx_filled, 16u);
  ASSERT_EQ(q7->ring_state().rx_fifo, 4u);
  set(REG_CONTROL, CONTROL_SOFT_RESET);
  EXPECT_EQ(q7->counters().rx_reset_discarded, 16u + 4);
  EXPECT_EQ(q7->ring_state().rx_fifo, 0u);
}

TEST_F(Receive, MailboxMistakesAreViolations) {
  bring_up();
  set(REG_RX_CONSUMER, 16);
  // Valid consumer values for this ring are 0 to 15. The next write is in range but moves past the
  // filled entries, and it counts as the same kind of violation.
  EXPECT_EQ(q7->violation_count(Violation::MailboxOutOfRange), 1u);
  set(REG_RX_CONSUMER, 1);  // releases an entry that was never filled
  EXPECT_EQ(q7->violation_count(Violation::MailboxOutOfRange), 2u);
  q7->clear_violations();

  make(Q7Config{});
  bring_up();
  peer->send(frame_to(kStation, 60));
  clock.advance(kMicrosecond);
  set(REG_RX_CONSUMER, 1);  // released without clearing STATUS_UPDATED
  // The first frame used entry 0, so 15 of these go to entries 1 to 15 and the last comes back to
  // entry 0, where the old STATUS_UPDATED mark is found.
  for (int i = 0; i < 16; ++i) peer->send(frame_to(kStation, 60));
  clock.advance(kMicrosecond);
  EXPECT_EQ(q7->violation_count(Violation::RxEntryNotReleased), 1u);
  q7->clear_violations();
}

TEST_F(Receive, FiltersFollowMacControlAndTheHash) {
  const MacAddress other = {0x02, 0x99, 0x00, 0x00, 0x00, 0x01};
  const MacAddress group = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // hash entry 31
  // Neighbouring rows differ in few control bits: bit 1 turns the receiver on, bit 25 accepts all
  // multicast and bit 15 is promiscuous mode. 0x7FFFFFFF sets each hash bit except 31, the one the
  // group address needs.
  struct Case {
    const char* name;
    uint32_t mac_control;
    uint32_t hash0;
    MacAddress dst;
    bool accepted;
  } cases[] = {
      {"own address", 0x20001CEF, 0, kStation, true},
      {"other address", 0x20001CEF, 0, other, false},
      {"receiver off", 0x20001CED, 0, kStation, false},
      {"broadcast without bit 26", 0x20001CEF, 0, kBroadcastMac, false},
      {"broadcast with bit 26", 0x24001CEF, 0, kBroadcastMac, true},
      {"multicast not in hash", 0x24001CEF, 0x7FFFFFFF, group, false},
      {"multicast in hash", 0x24001CEF, 0x80000000, group, true},
      {"all multicast", 0x26001CEF, 0, group, true},
      {"all multicast is not promiscuous", 0x26001CEF, 0, other, false},
      {"promiscuous", 0x26009CEF, 0, other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(Q7Config{});
    bring_up(c.mac_control);
    set(REG_MCAST_HASH_0, c.hash0);
    peer->send(frame_to(c.dst, 60));
    clock.advance(kMicrosecond);
    EXPECT_EQ(q7->counters().rx_frames, c.accepted ? 1u : 0u);
    // A rejected frame must also leave no trace in memory, so the status of entry 0 stays 0.
    EXPECT_EQ(rx_status(0) != 0, c.accepted);
  }
}

TEST_F(Receive, HashEntriesOfTheKnownAddresses) {
  // Entries 0 to 31 are bits of REG_MCAST_HASH_0 and 32 to 63 bits of REG_MCAST_HASH_1. Entry 62,
  // for example, is bit 30 of the second register.
  struct Case {
    MacAddress mac;
    unsigned entry;
  } cases[] = {{{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 31},
               {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62},
               {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63},
               {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 25}};
  // This is the standard check value of CRC-32. Testing it first separates a fault in the CRC from
  // one in how the hash index is taken from it.
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  bring_up(0x20001CEF);  // no broadcast bit: FF-FF-... is never taken through the hash
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatMac(c.mac));
    EXPECT_EQ(MulticastHashIndex(c.mac), c.entry);
    // Exactly the entry's register bit lets the frame in.
    uint16_t hash_reg = c.entry < 32 ? REG_MCAST_HASH_0 : REG_MCAST_HASH_1;
    uint16_t other_reg = c.entry < 32 ? REG_MCAST_HASH_1 : REG_MCAST_HASH_0;
    // One device serves all cases, so the counter keeps growing and each case compares against its
    // value at the start.
    uint64_t before = q7->counters().rx_frames;
    set(hash_reg, ~(1u << (c.entry % 32)));
    set(other_reg, 0xFFFFFFFF);
    // At this point the other 63 hash bits are set and the frame must be refused; below, its own
    // bit alone is set and the frame must get in.
    peer->send(frame_to(c.mac, 60));
    clock.advance(kMicrosecond);
    EXPECT_EQ(q7->counters().rx_frames, before);
    set(hash_reg, 1u << (c.entry % 32));
    set(other_reg, 0);
    peer->send(frame_to(c.mac, 60));
    clock.advance(kMicrosecond);
    bool broadcast = c.mac == kBroadcastMac;
    EXPECT_EQ(q7->counters().rx_frames, before + (broadcast ? 0 : 1));
    while (rx_status(rx_next) & STATUS_UPDATED) release();
  }
}

TEST_F(Receive, MaximumFrameLengthAndOversizeEntries) {
  bring_up();
  peer->send(frame_to(kStation, 1518));  // 1522 with FCS: the maximum
  peer->send(frame_to(kStation, 1519));
  clock.advance(kMicrosecond);
  EXPECT_EQ(rx_status(0), 1522 | STATUS_OK | STATUS_UPDATED);
  // The oversize frame is counted and takes no ring entry, which is why the next accepted frame
  // lands in entry 1.
  EXPECT_EQ(q7->counters().rx_too_long, 1u);

  set(REG_MAX_FRAME, 2000);
  Frame big = frame_to(kStation, 1600);
  peer->send(big);
  clock.advance(kMicrosecond);
  // The status gives the full length of 1600 + 4, although the entry keeps only the first
  // RX_FRAME_ROOM bytes. A reader that trusts the length alone would run on into the next entry.
  EXPECT_EQ(rx_status(1), 1604 | STATUS_OK | STATUS_UPDATED);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + RX_FRAME_ROOM,
                         memory.at(kRx + RX_ENTRY_SIZE + RX_FRAME_OFFSET)));
  EXPECT_EQ(memory.dword(kRx + 2 * RX_ENTRY_SIZE), 0u) << "the next entry is untouched";
}

TEST_F(Receive, InjectedBadStatuses) {
  // An empty length keeps the real one, 64. The fault count is 1, so just the first of the two
  // frames is affected and the second must report a normal status.
  struct Case {
    bool clear_ok;
    std::optional<uint16_t> length;
    uint32_t status;
  } cases[] = {{true, std::nullopt, 64 | STATUS_UPDATED},
               {false, 1530, 1530 | STATUS_OK | STATUS_UPDATED},
               {false, 47, 47 | STATUS_OK | STATUS_UPDATED},
               {false, 2047, 2047 | STATUS_OK | STATUS_UPDATED}};
  for (const Case& c : cases) {
    make(Q7Config{});
    bring_up();
    q7->faults().rx_bad_status_count = 1;
    q7->faults().rx_clear_ok = c.clear_ok;
    q7->faults().rx_length = c.length;
    peer->send(frame_to(kStation, 60));
    peer->send(frame_to(kStation, 60));
    clock.advance(kMicrosecond);
    EXPECT_EQ(rx_status(0), c.status);
    EXPECT_EQ(rx_status(1), 64 | STATUS_OK | STATUS_UPDATED);
  }
}

TEST_F(Receive, NothingArrivesWithTheEngineOffOrWithoutLink) {
  bring_up();
  set(REG_DMA_15A0, 0);
  peer->send(frame_to(kStation, 60));
  // The clock moves before the setting changes, so the first frame meets the engine off and the
  // second meets the engine on but no link. Both count as rx_disabled.
  clock.advance(kMicrosecond);
  set(REG_DMA_15A0, 1);
  q7->phy().unplug();
  peer->send(frame_to(kStation, 60));
  clock.advance(kMicrosecond);
  EXPECT_EQ(q7->counters().rx_disabled, 2u);
  EXPECT_EQ(rx_status(0), 0u);
}

// ---- Engines and configuration checks ----------------------------------------------------------------------------

using Engines = Q7Bench;

TEST_F(Engines, ConfigurationErrorOnTheNextPasses) {
  bring_up();
  q7->faults().config_error_passes = 2;
  // Each turn writes both engine registers but uses up one injected error, so turns 0 and 1 show
  // the cause and turn 2 does not. The acknowledgement at the top makes sure that the cause comes
  // from the current turn.
  for (int pass = 0; pass < 3; ++pass) {
    set(REG_INT_STATUS, 0xFFFFFFFF);
    set(REG_DMA_1580, 1);
    set(REG_DMA_15A0, 1);
    EXPECT_EQ((reg(REG_INT_STATUS) & CAUSE_CONFIG_ERROR) != 0, pass < 2) << pass;
  }
}

TEST_F(Engines, MisalignedOrEmptyRingsAndChangesWhileRunning) {
  bring_up();
  set(REG_RX_ADDR, kRx);      // the same value again while the receive engine runs: harmless
  EXPECT_EQ(q7->violation_count(Violation::RingChangedWhileRunning), 0u);
  set(REG_RX_ADDR, kRx + 8);  // moved while the receive engine runs
  EXPECT_EQ(q7->violation_count(Violation::RingChangedWhileRunning), 1u);
  set(REG_DMA_15A0, 0);
  set(REG_DMA_15A0, 1);  // frame data no longer on 128 bytes
  set(REG_DMA_1580, 0);
  set(REG_TXS_SIZE, 0);
  set(REG_DMA_1580, 1);
  // One comes from the receive ring moved by 8 bytes, the other from the status ring of size 0.
  // Each engine is stopped and started again so that it takes up its new settings.
  EXPECT_EQ(q7->violation_count(Violation::BadRingConfig), 2u);
  q7->clear_violations();
}

// ---- Flash and EEPROM ----------------------------------------------------------------------------------------------

class Flash : public Q7Bench {
 protected:
  // One read by the register protocol; nullopt when bit 11 stays set through 10 polls of 1 ms.
  std::optional<uint32_t> read_flash(uint32_t address) {
    set(REG_FLASH_DATA, 0);
    set(REG_FLASH_ADDR, address);
    set(REG_FLASH_CONTROL, FLASH_READ_COMMAND);
    set(REG_FLASH_CONTROL, FLASH_READ_COMMAND | FLASH_START);
    // Time moves on before each check, so a normal read, which takes 50 us, is finished at the
    // first poll. A hung one costs 10 ms of virtual time.
    for (int poll = 0; poll < 10; ++poll) {
      clock.advance(kMillisecond);
      if (!(reg(REG_FLASH_CONTROL) & FLASH_START)) return reg(REG_FLASH_DATA);
    }
    return std::nullopt;
  }
};

TEST_F(Flash, RecordListOfTheExampleReadsBackWordByWord) {
  const std::vector<uint32_t> words = {0x1488005A, 0x33445566, 0x148C005A, 0x00000011, 0xFFFFFFFF};
  Q7Config config;
  config.put_flash_words(FLASH_RECORD_BASE, words);
  make(config);
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(read_flash(FLASH_RECORD_BASE + 4 * i), words[i]) << i;
  // Erased flash and addresses beyond its end both read as all ones, the same value as the last
  // word of the list.
  EXPECT_EQ(read_flash(FLASH_RECORD_BASE + 0x800), 0xFFFFFFFFu) << "erased";
  EXPECT_EQ(read_flash(0x20000), 0xFFFFFFFFu) << "past the end";
}

TEST_F(Flash, BusyForItsTimeTimeoutsAndUnknownCommands) {
  Q7Config config;
  config.put_flash_words(0, {0x12345678});
  make(config);
  set(REG_FLASH_ADDR, 0);
  set(REG_FLASH_CONTROL, FLASH_READ_COMMAND | FLASH_START);
  clock.advance(49 * kMicrosecond);
  // The start bit stays set together with the command for the 50 us of the read, and drops by
  // itself when the data is ready.
  EXPECT_EQ(reg(REG_FLASH_CONTROL), FLASH_READ_COMMAND | FLASH_START);
  clock.advance(kMicrosecond);
  EXPECT_EQ(reg(REG_FLASH_CONTROL), FLASH_READ_COMMAND);
  EXPECT_EQ(reg(REG_FLASH_DATA), 0x12345678u);

  // One command hangs: its start bit stays set through all ten polls, so the read returns nothing.
  q7->faults().flash_timeouts = 1;
  EXPECT_EQ(read_flash(0), std::nullopt);
  EXPECT_EQ(read_flash(0), 0x12345678u) << "the next command abandons the hung one";

  set(REG_FLASH_CONTROL, 0x12AB0000 | FLASH_START);
  EXPECT_EQ(q7->violation_count(Violation::UnknownFlashCommand), 1u);
  q7->clear_violations();
}

// The bit is set from the start by the configuration, and the register takes the written value, so
// a driver that wants it gone has to write it as 0.
TEST_F(Flash, Bit13IsKeptUntilWrittenAway) {
  Q7Config config;
  config.flash_control = FLASH_BIT13;
  make(config);
  EXPECT_EQ(reg(REG_FLASH_CONTROL), FLASH_BIT13);
  set(REG_FLASH_CONTROL, 0);
  EXPECT_EQ(reg(REG_FLASH_CONTROL), 0u);
}

TEST_F(Flash, EepromLoadFillsTheStationAddressWhenFitted) {
  // The last four bytes of the address go to the low register and the first two to the high one:
  // 00-11-22-33-44-55 gives 0x22334455 and 0x0011.
  struct Case {
    std::optional<MacAddress> eeprom;
    uint32_t low, high;
  } cases[] = {{MacAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x22334455, 0x0011},
               {std::nullopt, 0x00000000, 0x0000}};
  for (const Case& c : cases) {
    Q7Config config;
    config.eeprom_address = c.eeprom;
    make(config);
    set(REG_EEPROM_CONTROL, reg(REG_EEPROM_CONTROL) | EEPROM_LOAD);
    // While the load runs, its bit stays set and the address registers keep their old value. It
    // ends within 2 ms even without an EEPROM, so a cleared bit does not tell whether an address
    // was found.
    EXPECT_EQ(reg(REG_EEPROM_CONTROL), EEPROM_LOAD);
    EXPECT_EQ(reg(REG_STATION_ADDR_LOW), 0u);
    clock.advance(2 * kMillisecond);
    EXPECT_EQ(reg(REG_EEPROM_CONTROL), 0u);
    EXPECT_EQ(reg(REG_STATION_ADDR_LOW), c.low);
    EXPECT_EQ(reg(REG_STATION_ADDR_HIGH), c.high);
  }
}

// No load command is given here: the address is readable as soon as the device is made, split over
// the two registers in the same way as after an EEPROM load.
TEST_F(Flash, BootProgramAddressIsInTheRegistersAtPowerOn) {
  Q7Config config;
  config.boot_station_address = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  make(config);
  EXPECT_EQ(reg(REG_STATION_ADDR_LOW), 0x22334455u);
  EXPECT_EQ(reg(REG_STATION_ADDR_HIGH), 0x00000011u);
}

}  // namespace
}  // namespace vpc::testing
