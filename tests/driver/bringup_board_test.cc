// The board sequences: the start-up bring-up and its console output, the delayed bring-up,
// re-initialisation and shut-down, the interrupt hook; and the deepest stack use and the
// fixed cost of an interrupt, measured.
#include <iostream>

#include "bringup_fixture.h"

namespace q7test {
namespace {

using namespace hw;

constexpr const char* kChecking = "Checking link status.\r\n";
constexpr const char* kLink100Full = "Link Speed: 100Mbps, Full Duplex\r\n";
constexpr const char* kCable = "Please check the cable linkage!\r\n";

class BringupBoardTest : public BringupTest {
 protected:
  // What the bring-up printed: from its first line to the end of the start-up's output.
  static std::string BringUpText(const vpc::ProgramResult& result) {
    size_t at = result.output.find("Interrupt number is");
    return at == std::string::npos ? "" : result.output.substr(at);
  }
  vpc::FarAddress HwIsr() { return Symbol("HwIsr"); }
};

TEST_F(BringupBoardTest, StartupOutput) {
  const std::string lines = "Interrupt number is 0xb\r\nMy Ethernet address is 02:aa:bb:cc:dd:ee\r\n";
  struct Case {
    const char* name;
    bool cable;
    vpc::VirtualTime link_delay;
    uint8_t idle_errors;
    std::string text;
    uint8_t link_up;
  } cases[] = {
      {"no cable", false, 0, 0, lines + kChecking + std::string(14, '.') + "\r\n" + kCable, 0},
      {"link at the first try", true, 200 * vpc::kMillisecond, 0,
       lines + kChecking + kLink100Full + "\r\n", 1},
      {"link at the fourth try", true, 1700 * vpc::kMillisecond, 0,
       lines + kChecking + "..." + kLink100Full + "\r\n", 1},
      // The check restarts the negotiation and ends the wait at once, without a link.
      {"idle errors", true, 200 * vpc::kMillisecond, 0xFF, lines + kChecking + "\r\n" + kCable, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    q7_config.eeprom_address = vpc::MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    q7_config.phy.cable_plugged = c.cable;
    q7_config.phy.link_up_delay = c.link_delay;
    q7_config.phy.idle_error_count = c.idle_errors;
    vpc::ProgramResult result = Install("0x60");
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_TRUE(result.resident);
    EXPECT_EQ(BringUpText(result), c.text);
    api::DriverState state = State();
    EXPECT_EQ(state.flags & api::FLAG_BOARD_READY, api::FLAG_BOARD_READY);
    EXPECT_EQ(state.link_up, c.link_up);
    EXPECT_EQ(state.in_startup, 0);
    EXPECT_EQ(machine().vector(0x73), HwIsr());
    EXPECT_EQ(machine().pic_mask(true) & 0x08, 0);
    EXPECT_EQ(nic().peek_register(REG_INT_MASK.offset), INT_MASK_NORMAL);
  }
}

// A bring-up that fails hooks nothing and leaves the program not resident: its own line only.
TEST_F(BringupBoardTest, FailedBringUp) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* text;
  } cases[] = {
      {"PHY set-up", [this] {
         WhenWritten(REG_MDIO_CONTROL.offset, 0x00C40DE0,
                       [this] { nic().faults().mdio_stuck_reads = 30; });
       }, "Init GPHY error!\r\n"},
      {"controller not idle after reset", [this] {
         nic().faults().idle_stuck_bits = 0x1;
         nic().faults().idle_stuck_reads = vpc::kForever;
       }, ""},
      {"configuration keeps failing", [this] {
         nic().faults().config_error_passes = vpc::kForever;
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    nic();
    vpc::FarAddress before = machine().vector(0x73);
    vpc::FarAddress packet_before = machine().vector(0x60);
    c.fault();
    vpc::ProgramResult result = Install("0x60");
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_FALSE(result.resident);
    EXPECT_EQ(machine().vector(0x73), before);
    EXPECT_EQ(machine().vector(0x60), packet_before);
    if (*c.text) {
      EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find("Interrupt number"), std::string::npos);
    } else {
      EXPECT_EQ(result.output.find(kChecking), std::string::npos) << result.output;
    }
    nic().faults() = vpc::Q7Faults{};
  }
}

// With -d nothing of the bring-up happens at start-up; the first call of any kind brings the
// board up, silently.
TEST_F(BringupBoardTest, DelayedBringUp) {
  vpc::ProgramResult result = Install("-d 0x60");
  ASSERT_TRUE(result.resident);
  EXPECT_EQ(result.output.find("Interrupt number"), std::string::npos);
  vpc::FarAddress before = machine().vector(0x73);
  EXPECT_NE(before, HwIsr());
  EXPECT_EQ(State().flags & api::FLAG_BOARD_READY, 0);
  machine().console().clear_capture();
  CallPacket(0x0800);  // 8, a number without an operation, brings the board up as well
  EXPECT_EQ(machine().console().transcript_text(), "");
  EXPECT_EQ(State().flags & api::FLAG_BOARD_READY, api::FLAG_BOARD_READY);
  EXPECT_EQ(machine().vector(0x73), HwIsr());
  FarPtr old = State().old_irq_vector;
  EXPECT_EQ((vpc::FarAddress{old.segment, old.offset}), before);
}

// A bring-up that finds HwIsr already on the vector keeps the predecessor it recorded.
TEST_F(BringupBoardTest, RepeatedBringUpKeepsThePreviousHandler) {
  ASSERT_TRUE(Install("0x60", "q7probe").resident);
  FarPtr recorded = State().old_irq_vector;
  ASSERT_NE(machine().vector(0x73), (vpc::FarAddress{recorded.segment, recorded.offset}));
  EXPECT_EQ(Step(PROBE_STEP_SHUTDOWN_BOARD), 0);
  EXPECT_EQ(Step(PROBE_STEP_INIT_BOARD), 0);
  FarPtr now = State().old_irq_vector;
  EXPECT_EQ(now.segment, recorded.segment);
  EXPECT_EQ(now.offset, recorded.offset);
  EXPECT_EQ(machine().vector(0x73), Symbol("HwIsr"));
}

TEST_F(BringupBoardTest, InterruptVectorOfTheLine) {
  for (auto [line, vector] : {std::pair{5, 0x0D}, std::pair{11, 0x73}, std::pair{8, 0x70}}) {
    SCOPED_TRACE(line);
    Reboot();
    q7_irq = line;
    ASSERT_TRUE(Install("0x60").resident);
    EXPECT_EQ(machine().vector(uint8_t(vector)), HwIsr());
    EXPECT_EQ(State().irq, line);
  }
}

// ReinitBoard: stop, reset, rings, configuration, a 2 s look at the link, then causes cleared,
// MAC control and the causes enabled; a failed reset ends it with the causes still masked.
// ShutdownBoard: the board is marked down first, stopped and reset.
TEST_F(BringupBoardTest, ReinitAndShutdown) {
  ASSERT_TRUE(Install("0x60", "q7probe").resident);
  ClearLogs();
  nic().phy().unplug();
  vpc::VirtualTime start = machine().now();
  EXPECT_EQ(Step(PROBE_STEP_REINIT_BOARD), 0);
  EXPECT_GE(machine().now() - start, 2 * vpc::kSecond);
  std::vector<Access> writes = Writes();
  ASSERT_GE(writes.size(), 6u);
  EXPECT_EQ(writes[0].offset, REG_MAC_CONTROL.offset);  // StopController first
  EXPECT_EQ(writes[writes.size() - 3], W(REG_INT_STATUS, INT_CLEAR_CAUSES));
  EXPECT_EQ(writes[writes.size() - 2].offset, REG_MAC_CONTROL.offset);
  EXPECT_EQ(writes.back(), W(REG_INT_MASK, INT_MASK_NORMAL));
  EXPECT_EQ(State().flags & api::FLAG_BOARD_READY, api::FLAG_BOARD_READY);
  nic().phy().plug();
  machine().advance(vpc::kSecond);

  ClearLogs();
  nic().faults().idle_stuck_bits = 0x10;     // not an engine: StopController does not wait
  nic().faults().idle_stuck_reads = 1 + 10;  // StopController's look, then the reset's ten
  EXPECT_EQ(Step(PROBE_STEP_REINIT_BOARD), 0xFF);
  EXPECT_EQ(Writes().back(), W(REG_CONTROL, CONTROL_SOFT_RESET));
  EXPECT_EQ(nic().peek_register(REG_INT_MASK.offset), 0u);

  for (bool reset_fails : {false, true}) {
    SCOPED_TRACE(reset_fails ? "reset fails" : "reset succeeds");
    WriteStateField(offsetof(api::DriverState, flags), uint8_t(State().flags | api::FLAG_BOARD_READY));
    ClearLogs();
    nic().faults().idle_stuck_reads = reset_fails ? 1 + 10 : 0;
    EXPECT_EQ(Step(PROBE_STEP_SHUTDOWN_BOARD), reset_fails ? 0xFF : 0);
    EXPECT_EQ(State().flags & api::FLAG_BOARD_READY, 0);
    std::vector<Access> shutdown = Writes();
    ASSERT_EQ(shutdown.size(), 6u);
    EXPECT_EQ(shutdown[4], W(REG_INT_STATUS, INT_NOT_A_CAUSE));
    EXPECT_EQ(shutdown[5], W(REG_CONTROL, CONTROL_SOFT_RESET));
  }
  nic().faults().idle_stuck_reads = 0;
}

// The deepest use of the private stack by the delayed bring-up inside the first call and by
// the interrupt paths (a frame to a receiver, a restart, a PHY event; and a send_pkt from the
// receiver's upcall on the stack it was given, which runs in the next block), and the
// instruction count of an interrupt that finds nothing to do but its fixed part. Each entry's
// block must hold its deepest use plus 1 KB for the PCI BIOS or a receiver, and the stack two
// blocks.
TEST_F(BringupBoardTest, MeasuredStackAndInterruptCost) {
  ASSERT_TRUE(Install("-d 0x60").resident);
  uint32_t bottom = Symbol("__stack_bottom").linear(), top = Symbol("__stack_top").linear();
  const uint32_t block = Symbol("__stack_block").offset;
  int stack = machine().watch_stack(bottom, top);
  auto deepest = [&](const std::function<void()>& run) {
    machine().reset_stack(stack);
    run();
    return machine().stack_depth(stack);
  };
  // driver_info, the bring-up first
  uint32_t bring_up = deepest([&] { CallPacket(CallAx(Function::DRIVER_INFO, 0xFF)); });

  vpc::FarAddress buffer = machine().client_alloc(1536);
  machine().allow_writes(buffer, 1536);
  vpc::Frame frame = vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, 1}, 0x0800,
                                            std::vector<uint8_t>(46, 0));
  bool reply = false;
  vpc::FarAddress receiver = machine().host_routine([&](vpc::Registers& r) {
    if (r.ax() == 0) {
      r.es = buffer.segment;
      r.set_di(buffer.offset);
      return;
    }
    if (!reply)
      return;
    vpc::Registers send = r;  // send_pkt of the frame just received, on the receiver's stack
    send.set_ax(CallAx(Function::SEND_PKT));
    send.ds = buffer.segment;
    send.set_si(buffer.offset);
    send.set_cx(60);
    machine().call_interrupt(kPacketVector, send);
  });
  vpc::Registers in = machine().client_registers();
  in.set_bx(0xFFFF);
  in.es = receiver.segment;
  in.set_di(receiver.offset);
  ASSERT_FALSE(CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in).carry());
  auto idle = [&] { machine().advance(2 * vpc::kMillisecond); };
  uint32_t receive = deepest([&] { nic().frame_from_wire(frame); idle(); });
  reply = true;
  uint32_t send_from_upcall = deepest([&] { nic().frame_from_wire(frame); idle(); }) - block;
  reply = false;
  uint32_t restart = deepest([&] { nic().raise_causes(INT_RESTART_28); idle(); });
  uint32_t phy_event = deepest([&] { nic().phy().unplug(); idle(); });
  nic().phy().plug();
  machine().advance(vpc::kSecond);

  machine().clear_interrupt_log();
  nic().raise_causes(INT_RECEIVE_16);  // serviced, with nothing in the ring
  idle();
  const vpc::InterruptRecord& record = machine().interrupt_log().at(0);
  ASSERT_EQ(record.line, 11);
  uint64_t fixed = record.cost.instructions - 2 * record.cost.pci_bios_calls;  // less the BIOS stubs

  std::cout << "[ measured ] private stack " << (top - bottom) << " bytes, blocks of " << block
            << "; deepest use: delayed bring-up " << bring_up << ", receive " << receive
            << ", send_pkt from the upcall " << send_from_upcall << " in its block, restart " << restart
            << ", PHY event " << phy_event << "; fixed part of an interrupt " << fixed
            << " driver instructions (" << record.cost.pci_bios_calls << " PCI BIOS calls)\n";
  RecordProperty("stack_bring_up", int(bring_up));
  RecordProperty("stack_interrupt", int(std::max({receive, restart, phy_event})));
  RecordProperty("interrupt_fixed_instructions", int(fixed));
  uint32_t deepest_use = std::max({bring_up, receive, send_from_upcall, restart, phy_event});
  EXPECT_LE(deepest_use + 1024, block);
  EXPECT_LE(2 * block, top - bottom);
  EXPECT_LE(fixed, 120u);
}

}  // namespace
}  // namespace q7test
