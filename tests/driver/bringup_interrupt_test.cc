// The controller's hardware interrupt: claiming, masking, acknowledging, servicing, passing on
// and the end-of-interrupt, with the real q7 installed on a line that a test pin may share.
#include "bringup_fixture.h"

namespace q7test {
namespace {

using namespace hw;

constexpr uint8_t kChainVector = 0xF0;  // where the BIOS's own handler of the line is kept

class BringupInterruptTest : public BringupTest {
 protected:
  // Installs q7 with a previous handler for the line in place: it counts its calls, lowers the
  // test's own pin (the foreign device it serves) and goes on to the BIOS's handler, which sends
  // the end-of-interrupt (or masks the line, as machine_config says). Then opens a catch-all
  // handle whose receiver counts frames.
  void InstallQ7() {
    nic();
    uint8_t vector = LineVector();
    machine().set_vector(kChainVector, machine().vector(vector));
    machine().set_vector(vector, InterruptHandler([this](vpc::Registers& r) {
      ++previous_calls;
      machine().test_pin(q7_irq).set_level(false);
      machine().call_interrupt(kChainVector, r);
    }));
    vpc::ProgramResult result = Install("0x60");
    ASSERT_TRUE(result.resident) << result.output;
    ASSERT_EQ(State().link_up, 1);
    OpenReceiver();
    ClearLogs();
  }

  void OpenReceiver() {
    frames = 0;
    buffer = machine().client_alloc(1536);
    machine().allow_writes(buffer, 1536);
    vpc::FarAddress receiver = machine().host_routine([this](vpc::Registers& r) {
      if (r.ax() == 0) {
        r.es = buffer.segment;
        r.set_di(buffer.offset);
      } else {
        ++frames;
      }
    });
    vpc::Registers in = machine().client_registers();
    in.set_bx(0xFFFF);  // any type
    in.set_dl(0);
    in.set_cx(0);       // every frame
    in.es = receiver.segment;
    in.set_di(receiver.offset);
    vpc::Registers out = CallPacket(CallAx(Function::ACCESS_TYPE, api::CLASS_ETHERNET_II), in);
    ASSERT_FALSE(out.carry());
  }

  void SendBroadcast() {
    nic().frame_from_wire(vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, 1},
                                                 0x0800, std::vector<uint8_t>(46, 0x55)));
  }

  // Interrupts come in while the machine idles.
  void Idle() { machine().advance(2 * vpc::kMillisecond); }

  int previous_calls = 0;
  int frames = 0;
  vpc::FarAddress buffer;
};

// A serviced interrupt: status read once, causes masked, acknowledged, serviced, unmasked; the
// end-of-interrupt from the driver, never the previous handler.
TEST_F(BringupInterruptTest, ServicedCauses) {
  struct Case {
    const char* name;
    std::function<void()> cause;
    uint32_t acknowledged;
    int frames;       // delivered in that interrupt
    bool restarted;
  } cases[] = {
      {"frame received (bit 17)", [this] { SendBroadcast(); }, 0x00020000, 1, false},
      {"PHY event (bit 11)", [this] { nic().phy().flap(10 * vpc::kMillisecond); },
       0x00000800, 0, false},
      // A frame waits in the ring while the causes are held off; the restart discards it.
      {"restart (bit 28) with a frame waiting",
       [this] {
         nic().write_register(REG_INT_MASK.offset, 0);
         SendBroadcast();
         nic().raise_causes(INT_RESTART_28);
         nic().write_register(REG_INT_MASK.offset, INT_MASK_NORMAL);
       },
       0x10020000, 0, true},
  };
  InstallQ7();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frames = 0;
    uint64_t resets = nic().counters().soft_resets;
    c.cause();
    ClearLogs();  // (after the test's own register writes)
    Idle();
    std::vector<Access> accesses = Accesses();
    ASSERT_GE(accesses.size(), 4u);
    EXPECT_EQ(accesses[0].offset, REG_INT_STATUS.offset);
    EXPECT_FALSE(accesses[0].write);
    EXPECT_EQ(accesses[1], W(REG_INT_MASK, 0));
    EXPECT_EQ(accesses[2], W(REG_INT_STATUS, c.acknowledged));
    EXPECT_EQ(accesses.back(), W(REG_INT_MASK, INT_MASK_NORMAL));
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(nic().counters().soft_resets - resets, c.restarted ? 1u : 0u);
    EXPECT_EQ(Eois(true), (std::vector<uint16_t>{0xA0, 0x20}));
    EXPECT_EQ(previous_calls, 0);
    EXPECT_EQ(IsrBusy(), 0);
    EXPECT_EQ(machine().console().transcript_text(), "");  // nothing printed at interrupt time
    machine().advance(vpc::kSecond);                        // let a flapped link come back
  }
}

// The end-of-interrupt goes to the slave first for lines 8-15, to the master alone below.
TEST_F(BringupInterruptTest, EndOfInterruptOrder) {
  struct Case {
    int irq;
    std::vector<uint16_t> ports;
  } cases[] = {{11, {0xA0, 0x20}}, {5, {0x20}}, {9, {0xA0, 0x20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.irq);
    Reboot();
    q7_irq = c.irq;
    InstallQ7();
    SendBroadcast();
    Idle();
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Eois(true), c.ports);
  }
}

// Interrupts that are not the controller's, or that arrive while it is being serviced, go to
// the previous handler untouched; a handler that masked the line does not leave it masked.
TEST_F(BringupInterruptTest, PassedOnToThePreviousHandler) {
  struct Case {
    const char* name;
    bool busy;                       // an invocation already holds the controller
    vpc::DefaultIrqHandler bios;     // what the BIOS's handler does
    size_t controller_accesses;
  } cases[] = {
      {"foreign cause", false, vpc::DefaultIrqHandler::SendEoi, 1},
      {"nested entry", true, vpc::DefaultIrqHandler::SendEoi, 0},
      {"previous handler masks the line", false, vpc::DefaultIrqHandler::MaskLine, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reboot();
    previous_calls = 0;
    machine_config.irq_default[11] = c.bios;
    InstallQ7();
    nic().raise_causes(1u << 2);  // pending but not enabled: not the controller's interrupt
    if (c.busy)
      machine().write8(Symbol("isr_busy"), 1);
    ClearLogs();
    machine().test_pin(11).set_level(true);
    Idle();
    EXPECT_EQ(previous_calls, 1);
    EXPECT_EQ(Accesses().size(), c.controller_accesses);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(IsrBusy(), c.busy ? 1 : 0);
    EXPECT_TRUE(Eois(true).empty());
    EXPECT_FALSE(Eois(false).empty());
    EXPECT_EQ(machine().pic_mask(true) & 0x08, 0);  // line 11 open
    if (c.busy)
      machine().write8(Symbol("isr_busy"), 0);
  }
}

// With no previous handler recorded, the driver sends the end-of-interrupt itself, so that the
// 8259 does not stay blocked for the line and those below it. (The foreign device holds its
// level for a while: every interrupt it causes gets its end-of-interrupt.)
TEST_F(BringupInterruptTest, NoPreviousHandlerStillGetsItsEndOfInterrupt) {
  InstallQ7();
  WriteStateField(offsetof(api::DriverState, old_irq_vector), FarPtr{0, 0});
  machine().clear_interrupt_log();
  machine().test_pin(11).set_level(true);
  machine().clock().schedule(machine().now() + 20 * vpc::kMicrosecond,
                             [this] { machine().test_pin(11).set_level(false); });
  Idle();
  size_t interrupts = 0;
  for (const vpc::InterruptRecord& record : machine().interrupt_log())
    interrupts += record.line == 11;
  ASSERT_GE(interrupts, 1u);
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < interrupts; ++i)
    expected.insert(expected.end(), {0xA0, 0x20});
  EXPECT_EQ(Eois(true), expected);
  EXPECT_EQ(previous_calls, 0);
  EXPECT_EQ(machine().pic_in_service(true), 0);
  EXPECT_EQ(machine().pic_in_service(false), 0);
  // And the line still works for the controller.
  SendBroadcast();
  Idle();
  EXPECT_EQ(frames, 1);
}

// A second device on the line: its interrupts reach its handler, the controller's are serviced,
// also when both are pending at once.
TEST_F(BringupInterruptTest, SharedLineWorksForBoth) {
  InstallQ7();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int before = previous_calls;
    bool other = round != 1, ours = round != 0;
    if (ours)
      SendBroadcast();
    if (other)
      machine().test_pin(11).set_level(true);
    Idle();
    EXPECT_EQ(previous_calls - before, other ? 1 : 0);
    EXPECT_EQ(frames, round == 0 ? 0 : round);
  }
}

// A PHY event follows the cable: the link check runs without output, and the MAC's receiver bit
// follows the link.
TEST_F(BringupInterruptTest, LinkEventsFollowTheCable) {
  InstallQ7();
  nic().phy().unplug();
  Idle();
  EXPECT_EQ(State().link_up, 0);
  EXPECT_EQ(nic().peek_register(REG_MAC_CONTROL.offset) & MAC_RECEIVE_ENABLE, 0u);
  nic().phy().plug();
  machine().advance(vpc::kSecond);
  EXPECT_EQ(State().link_up, 1);
  EXPECT_NE(nic().peek_register(REG_MAC_CONTROL.offset) & MAC_RECEIVE_ENABLE, 0u);
  EXPECT_EQ(machine().console().transcript_text(), "");
  SendBroadcast();
  Idle();
  EXPECT_EQ(frames, 1);
}

// reset_interface waits through the BIOS with interrupts let in. When another device on the
// shared line interrupts then, while a controller cause is latched under the zero mask, HwIsr
// must pass the interrupt on and leave the controller to the sequence: one mask write to 0 at the
// start, one to the normal mask at the end, nothing in between.
TEST_F(BringupInterruptTest, SharedLineInterruptDuringResetInterfaceIsPassedOn) {
  InstallQ7();
  vpc::Clock& clock = machine().clock();
  // Just before the re-initialisation's link wait: the cable goes, comes back 20 ms later (the
  // link is up 200 ms after that, latching a PHY event), and the other device interrupts 5 ms
  // after the link came up, before the wait's next look at the PHY.
  WhenWritten(REG_12FC.offset, 0x6600, [this, &clock] {
    nic().phy().unplug();
    clock.schedule(clock.now() + 20 * vpc::kMillisecond, [this] { nic().phy().plug(); });
    clock.schedule(clock.now() + 225 * vpc::kMillisecond,
                   [this] { machine().test_pin(q7_irq).set_level(true); });
  });
  ClearLogs();
  vpc::Registers in = machine().client_registers();
  in.set_bx(9);
  vpc::Registers out = CallPacket(Function::RESET_INTERFACE, in);
  ASSERT_FALSE(out.carry());
  EXPECT_EQ(previous_calls, 1);
  std::vector<Access> expected = {{REG_INT_MASK.offset, 0, true},
                                  {REG_INT_MASK.offset, INT_MASK_NORMAL, true}};
  EXPECT_EQ(Writes(REG_INT_MASK.offset), expected);
  EXPECT_EQ(IsrBusy(), 0);
  EXPECT_EQ(State().link_up, 1);
}

// A terminate refused because another program hooked the line after q7 leaves the board shut
// down; the bring-up of the next call must leave that chain alone. Recording the other program's
// hook, which chains back to HwIsr, as HwIsr's predecessor would send every foreign interrupt
// round in a loop.
TEST_F(BringupInterruptTest, BringUpAfterARefusedTerminateKeepsAForeignHook) {
  InstallQ7();
  uint8_t vector = LineVector();
  vpc::FarAddress isr = machine().vector(vector);
  auto predecessor = [this] {
    FarPtr p = State().old_irq_vector;
    return vpc::FarAddress{p.segment, p.offset};
  };
  vpc::FarAddress before = predecessor();
  int foreign_calls = 0;
  vpc::FarAddress hook = InterruptHandler([&](vpc::Registers& r) {
    ++foreign_calls;
    machine().call_interrupt(0xF1, r);
  });
  machine().set_vector(0xF1, isr);
  machine().set_vector(vector, hook);

  vpc::Registers in = machine().client_registers();
  in.set_bx(9);
  vpc::Registers out = CallPacket(Function::TERMINATE, in);  // the line is no longer q7's
  ASSERT_TRUE(out.carry());
  EXPECT_EQ(out.dh(), 7);
  CallPacket(CallAx(Function::DRIVER_INFO, 0xFF));  // the next call brings the board up again
  EXPECT_NE(State().flags & 0x01, 0);
  EXPECT_EQ(machine().vector(vector), hook);
  EXPECT_EQ(predecessor(), before);

  machine().test_pin(q7_irq).set_level(true);
  Idle();
  EXPECT_EQ(foreign_calls, 1);
  EXPECT_EQ(previous_calls, 1);
  EXPECT_EQ(IsrBusy(), 0);
}

}  // namespace
}  // namespace q7test
