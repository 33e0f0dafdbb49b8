// The faults that the campaign found in the driver, each as the case that shows it.
#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "hw/regs.h"

namespace {

using api::Function;
using vpc::FarAddress;
using vpc::Registers;

class FaultsFoundTest : public q7test::DriverFixture {
 protected:
  // The last bytes of the client's segment (above its stack top), which wrap onto the start of
  // its PSP: memory the client owns on both sides of offset 0xFFFF.
  FarAddress NearSegmentEnd(uint16_t bytes_before_end) {
    return {machine().client_psp(), uint16_t(0x10000 - bytes_before_end)};
  }
  Registers CallWith(Function function, FarAddress es_di, uint16_t cx) {
    Registers in = machine().client_registers();
    in.es = es_di.segment;
    in.set_di(es_di.offset);
    in.set_cx(cx);
    return CallPacket(function, in);
  }
  void ExpectNoOverrun() {
    EXPECT_EQ(machine().report_count(vpc::ReportKind::SegmentOverrun), 0u) << machine().reports_text();
    machine().clear_reports();
  }
};

// set_address with the caller's six bytes wrapping at the end of their segment: the address is
// the six bytes as the caller's segment holds them, read without passing offset 0xFFFF (a
// real processor faults on a word or dword that crosses it).
TEST_F(FaultsFoundTest, SetAddressReadsAWrappingAddressInsideItsSegment) {
  ASSERT_TRUE(Install("0x60").resident);
  const std::vector<uint8_t> address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (uint16_t before_end : {1, 2, 3, 5}) {
    FarAddress at = NearSegmentEnd(before_end);
    machine().write_bytes(at, address);
    Registers out = CallWith(Function::SET_ADDRESS, at, 6);
    EXPECT_FALSE(out.carry()) << before_end << ": DH=" << int(out.dh());
    ExpectNoOverrun();
    api::DriverState state = State();
    std::vector<uint8_t> got(std::begin(state.station_addr), std::end(state.station_addr));
    EXPECT_EQ(got, address) << before_end;
    // A group address that wraps the same way is refused.
    machine().write8(at, 0x03);
    EXPECT_TRUE(CallWith(Function::SET_ADDRESS, at, 6).carry()) << before_end;
    ExpectNoOverrun();
  }
}

// send_pkt with -n of an IPX frame whose type field or IPX length field straddles offset 0xFFFF
// of the caller's segment: converted in place, byte by byte across the wrap.
TEST_F(FaultsFoundTest, NetWareConversionOfAFrameWrappingAtItsSegmentEnd) {
  ASSERT_TRUE(Install("-n 0x60").resident);
  for (uint16_t before_end : {13, 12, 17, 16}) {  // type field at FFFF, at 0000; IPX length likewise
    std::vector<uint8_t> frame(60, 0x11);
    frame[12] = 0x81, frame[13] = 0x37;
    frame[16] = 0x00, frame[17] = 0x2D;  // IPX length 45: the 802.3 length becomes 46
    FarAddress at = NearSegmentEnd(before_end);
    machine().write_bytes(at, frame);
    Registers in = machine().client_registers();
    in.ds = at.segment;
    in.set_si(at.offset);
    in.set_cx(uint16_t(frame.size()));
    Registers out = CallPacket(Function::SEND_PKT, in);
    EXPECT_FALSE(out.carry()) << before_end << ": DH=" << int(out.dh());
    ExpectNoOverrun();
    std::vector<uint8_t> converted = machine().read_bytes(at, frame.size());
    EXPECT_EQ(converted[12], 0x00) << before_end;
    EXPECT_EQ(converted[13], 0x2E) << before_end;
  }
}

// Another device on the line that stays asserted while nobody in the chain silences it (here
// the BIOS's handler, which only sends the end of interrupt): every interrupt is passed on and
// returns before the next is taken, however long it lasts; the stack does not grow with them.
TEST_F(FaultsFoundTest, ForeignInterruptThatStaysAssertedDoesNotNestOnTheStack) {
  auto& other = AddSharedLineDevice();
  ASSERT_TRUE(Install("0x60").resident);
  machine().clock().schedule(machine().now() + 10 * vpc::kMillisecond, [&other] {
    other.set_storm(false);
    other.config_write(vpc::SharedLineDevice::CFG_PENDING, 1, 1);  // its own driver, at last
  });
  other.set_storm(true);
  machine().advance(vpc::kMillisecond);
  EXPECT_GT(machine().counts().hardware_interrupts, 1000u);
  EXPECT_EQ(IsrBusy(), 0);
  EXPECT_EQ(machine().pic_in_service(true), 0);
  EXPECT_EQ(machine().pic_in_service(false), 0);
}

// A PCI BIOS that changes every register it may (BP included): each register read through the
// window still returns its value, and the driver comes up and works.
TEST_F(FaultsFoundTest, RegisterReadsSurviveAPciBiosThatChangesBp) {
  machine().pci_bios_faults().clobber_registers = true;
  vpc::ProgramResult r = Install("0x60");
  ASSERT_TRUE(r.resident) << r.output;
  EXPECT_NE(r.output.find("Full Duplex"), std::string::npos) << r.output;
  EXPECT_NE(State().link_up, 0);
  // The status a read returns, seen by the driver: a frame received goes to its receiver.
  uint64_t delivered = 0;
  ASSERT_FALSE(OpenCatchAll(&delivered).carry());
  BroadcastFromWire(0xA5);
  machine().advance(2 * vpc::kMillisecond);
  EXPECT_EQ(delivered, 1u);
}

// A frame that arrives during reset_interface or terminate, before the controller is silenced
// while its engines take their time to stop: the controller holds its level-triggered line
// asserted while the board sequence has it claimed. That interrupt is passed on once and the
// line stays closed until the sequence ends; it used to be passed on and re-opened for ever,
// and the call never finished. After reset_interface the line is open and frames arrive.
TEST_F(FaultsFoundTest, ControllerInterruptDuringABoardSequenceDoesNotStormTheLine) {
  for (Function function : {Function::RESET_INTERFACE, Function::TERMINATE}) {
    SCOPED_TRACE(function == Function::RESET_INTERFACE ? "reset_interface" : "terminate");
    ASSERT_TRUE(Install("0x60").resident);
    uint64_t delivered = 0;
    Registers opened = OpenCatchAll(&delivered);
    ASSERT_FALSE(opened.carry());
    nic().faults().idle_stuck_bits = hw::IDLE_ENGINES_BUSY;
    nic().faults().idle_stuck_reads = 5;
    machine().at_instruction(20, [this] {
      BroadcastFromWire(0x5A);
    });
    uint64_t interrupts_before = machine().counts().hardware_interrupts;
    Registers call = machine().client_registers();
    call.set_bx(opened.ax());
    Registers out = CallPacket(function, call);
    EXPECT_FALSE(out.carry()) << "DH " << int(out.dh());
    uint64_t interrupts = machine().counts().hardware_interrupts - interrupts_before;
    EXPECT_GE(interrupts, 1u);  // the frame's, taken while the sequence had the controller
    EXPECT_LT(interrupts, 10u);
    machine().advance(2 * vpc::kMillisecond);
    EXPECT_EQ(IsrBusy(), 0);
    EXPECT_EQ(machine().pic_in_service(true) | machine().pic_in_service(false), 0);
    if (function == Function::RESET_INTERFACE) {
      EXPECT_EQ(machine().pic_mask(true) & (1 << (q7_irq - 8)), 0) << "the line stays closed";
      BroadcastFromWire(0xA5);
      machine().advance(2 * vpc::kMillisecond);
      EXPECT_EQ(delivered, 1u);
    }
    Reboot();
  }
}

}  // namespace
