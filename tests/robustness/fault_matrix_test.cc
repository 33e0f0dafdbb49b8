// The fault matrix: every timeout and error path of the controller, the PHY, the PCI BIOS and
// Virtual DMA Services, injected at start-up, in the delayed bring-up, in send_pkt and in the
// interrupt. Each case ends within its virtual time bound with its documented result, and the
// driver works again once the fault is gone.
#include <gtest/gtest.h>

#include <functional>

#include "driver_fixture.h"
#include "hw/regs.h"
#include "vpc/devices/ethernet.h"

namespace {

using api::CallAx;
using api::Function;
using vpc::FarAddress;
using vpc::Registers;
using vpc::VirtualTime;
using vpc::kMillisecond;
using vpc::kSecond;

constexpr uint8_t kLineVector = 0x73;  // line 11

class FaultMatrixTest : public q7test::DriverFixture {
 public:
  // The cases of the table reach the fixture from outside it.
  using DriverFixture::AddSharedLineDevice;
  using DriverFixture::BroadcastFromWire;
  using DriverFixture::CallPacket;
  using DriverFixture::HookSharedLineDriver;
  using DriverFixture::IsrBusy;
  using DriverFixture::machine;
  using DriverFixture::nic;
  using DriverFixture::State;
  using DriverFixture::Symbol;

  // ---- What the cases do

  // Runs q7 with ARGS and keeps what it printed and how long it took.
  vpc::ProgramResult Start(const std::string& args) {
    VirtualTime begin = machine().now();
    vpc::ProgramResult r = Install(args);
    elapsed = machine().now() - begin;
    return r;
  }
  // A packet call, timed.
  Registers Timed(uint16_t ax, Registers in) {
    VirtualTime begin = machine().now();
    Registers out = CallPacket(ax, in);
    elapsed = machine().now() - begin;
    return out;
  }
  // A receiver for every frame (class 1, type length 0) that copies into a buffer of its own.
  void OpenCatchAll() {
    Registers out = DriverFixture::OpenCatchAll(&frames_received);
    ASSERT_FALSE(out.carry()) << "access_type DH=" << int(out.dh());
  }
  Registers SendFrame() {
    return DriverFixture::SendFrame(vpc::MakeEthernetFrame(vpc::kBroadcastMac, {0x02, 0, 0, 0, 0, 9},
                                                           0x0800, std::vector<uint8_t>(46, 0x5A)));
  }
  // A broadcast frame from the wire, and time for its interrupt.
  void ReceiveFrame() {
    BroadcastFromWire(0xA5);
    machine().advance(2 * kMillisecond);
  }
  // Lets time pass until no interrupt has come for QUIET, and returns how long it took from now
  // to the end of the last interrupt, to within a step (advance() returns only once a handler
  // that runs has finished).
  VirtualTime RunInterrupts(VirtualTime quiet = kMillisecond) {
    constexpr VirtualTime kStep = 10 * vpc::kMicrosecond;
    VirtualTime begin = machine().now(), last = begin;
    while (machine().now() - last < quiet) {
      uint64_t before = machine().counts().hardware_interrupts;
      machine().advance(kStep);
      if (machine().counts().hardware_interrupts != before) last = machine().now();
    }
    return last - begin;
  }
  // The driver is idle and whole: nothing claimed, the link up, a frame out and one in.
  void ExpectWorking(const std::string& where) {
    SCOPED_TRACE(where);
    api::DriverState s = State();
    EXPECT_EQ(IsrBusy(), 0);
    EXPECT_NE(s.flags & api::FLAG_BOARD_READY, 0);
    EXPECT_NE(s.link_up, 0);
    uint32_t sent = s.statistics.packets_out;
    EXPECT_FALSE(SendFrame().carry());
    machine().advance(kMillisecond);
    EXPECT_FALSE(SendFrame().carry());  // its reclaim counts the first
    EXPECT_GT(State().statistics.packets_out, sent);
    uint64_t before = frames_received;
    ReceiveFrame();
    EXPECT_EQ(frames_received, before + 1);
  }
  // No vector changed, nothing resident, the DMA region unlocked: a start-up that failed.
  void ExpectNothingInstalled(const vpc::ProgramResult& r) {
    EXPECT_FALSE(r.resident);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(machine().vector(q7test::kPacketVector), FarAddress{});
    EXPECT_EQ(machine().vector(kLineVector), line_vector_at_boot);
    EXPECT_TRUE(machine().vds_locks().empty());
  }

  uint64_t frames_received = 0;
  VirtualTime elapsed = 0;
  FarAddress line_vector_at_boot;
};

struct Case {
  const char* fault;
  const char* where;
  const char* result;  // as documented
  VirtualTime bound;   // for the faulty part alone
  std::function<void(vpc::MachineConfig&, vpc::Q7Config&)> configure;
  std::function<void(FaultMatrixTest&)> run;
  // What the controller counts as the driver's fault because of the fault itself: with the
  // management interface stuck, the next command is written regardless.
  bool mdio_while_busy = false;
};

// The PCI BIOS's answer to one function, failing with CODE (for COUNT calls; -1 for ever).
vpc::PciBiosFault PciError(uint16_t ax, int di, uint8_t code = 0x87, int count = -1) {
  vpc::PciBiosFault f;
  f.ax = ax;
  f.di = di;
  f.code = code;
  f.count = count;
  return f;
}

const Case kCases[] = {
    // ---- Start-up
    {"no PCI BIOS", "start-up", "\"ERROR: PCI BIOS does not exist!\", exit 255, nothing installed", 10 * kMillisecond,
     [](auto& m, auto&) { m.pci_bios = false; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       EXPECT_NE(r.stdout_text.find("ERROR: PCI BIOS does not exist!"), std::string::npos) << r.stdout_text;
       t.ExpectNothingInstalled(r);
     }},
    {"PCI BIOS finds no controller (B102h fails)", "start-up", "\"ERROR: Q7 not found on slot 0xff\", exit 255",
     10 * kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       t.machine().pci_bios_faults().errors.push_back(PciError(0xB102, -1, 0x86));
       auto r = t.Start("0x60");
       EXPECT_NE(r.stdout_text.find("ERROR: Q7 not found on slot 0xff"), std::string::npos) << r.stdout_text;
       t.ExpectNothingInstalled(r);
     }},
    {"Virtual DMA Services refuse the lock", "start-up", "exit 255, nothing installed, no lock held", 10 * kMillisecond,
     [](auto& m, auto&) { m.vds = vpc::VdsMode::RefuseLock; },
     [](FaultMatrixTest& t) { t.ExpectNothingInstalled(t.Start("0x60")); }},
    {"MDIO busy for ever", "start-up", "\"Init GPHY error!\", exit 255", 50 * kMillisecond,
     [](auto&, auto& q) { q.faults.mdio_stuck_reads = vpc::kForever; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       EXPECT_NE(r.output.find("Init GPHY error!\r\n"), std::string::npos) << r.output;
       t.ExpectNothingInstalled(r);
     },
     true},
    {"interrupt line unreadable (B108h fails)", "start-up", "\"Fail to GetHwRes\", exit 255", 50 * kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       t.machine().pci_bios_faults().errors.push_back(PciError(0xB108, hw::CFG_INTERRUPT_LINE));
       auto r = t.Start("0x60");
       EXPECT_NE(r.output.find("Fail to GetHwRes\r\n"), std::string::npos) << r.output;
       t.ExpectNothingInstalled(r);
     }},
    {"idle bits stuck after the soft reset", "start-up", "the reset fails after 10 polls: exit 255", 50 * kMillisecond,
     [](auto&, auto& q) {
       q.faults.idle_stuck_bits = 0x100;
       q.faults.idle_stuck_reads = vpc::kForever;
     },
     [](FaultMatrixTest& t) { t.ExpectNothingInstalled(t.Start("0x60")); }},
    {"PCI command register unreadable (B109h fails)", "start-up", "the reset fails: exit 255", 50 * kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       t.machine().pci_bios_faults().errors.push_back(PciError(0xB109, hw::CFG_COMMAND));
       t.ExpectNothingInstalled(t.Start("0x60"));
     }},
    {"bit 28 at every configuration pass", "start-up",
     "the configuration gives up after 4 passes (bounded here): exit 255", 50 * kMillisecond,
     [](auto&, auto& q) { q.faults.config_error_passes = vpc::kForever; },
     [](FaultMatrixTest& t) { t.ExpectNothingInstalled(t.Start("0x60")); }},
    {"bit 28 at the first three passes", "start-up", "configured at the fourth pass: resident, working",
     100 * kMillisecond + 200 * kMillisecond,
     [](auto&, auto& q) { q.faults.config_error_passes = 3; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       ASSERT_TRUE(r.resident) << r.output;
       t.OpenCatchAll();
       t.ExpectWorking("after the passes");
     }},
    {"flash reads time out, no EEPROM", "start-up",
     "the generated address (02:51:37:00 and the tick count), resident", 100 * kMillisecond + 200 * kMillisecond,
     [](auto&, auto& q) {
       q.faults.flash_timeouts = vpc::kForever;
       q.flash = {0x5A, 0x00, 0x88, 0x14};  // a record list that the timeouts hide
     },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       ASSERT_TRUE(r.resident) << r.output;
       api::DriverState s = t.State();
       EXPECT_EQ(s.perm_addr[0], uint8_t(Q7_GENERATED_OUI >> 16));
       EXPECT_EQ(s.perm_addr[1], uint8_t(Q7_GENERATED_OUI >> 8));
       EXPECT_EQ(s.perm_addr[2], uint8_t(Q7_GENERATED_OUI));
       EXPECT_EQ(s.perm_addr[3], 0);
     }},
    {"no cable", "start-up", "14 dots, \"Please check the cable linkage!\", resident without link", 8 * kSecond,
     [](auto&, auto& q) { q.phy.cable_plugged = false; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       ASSERT_TRUE(r.resident);
       EXPECT_NE(r.output.find("..............\r\nPlease check the cable linkage!\r\n"), std::string::npos) << r.output;
       EXPECT_EQ(t.State().link_up, 0);
       EXPECT_TRUE(t.SendFrame().carry());
     }},
    {"idle error count 0xFF", "start-up", "auto-negotiation restarted, the wait ends, the cable message; resident",
     1 * kSecond, [](auto&, auto& q) { q.phy.idle_error_count = 0xFF; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       ASSERT_TRUE(r.resident);
       EXPECT_NE(r.output.find("Checking link status.\r\n\r\nPlease check the cable linkage!\r\n"), std::string::npos)
           << r.output;
     }},
    {"link never resolved", "start-up", "14 dots at once, the cable message; resident", 1 * kSecond,
     [](auto&, auto& q) { q.phy.unresolved = true; },
     [](FaultMatrixTest& t) {
       auto r = t.Start("0x60");
       ASSERT_TRUE(r.resident);
       EXPECT_NE(r.output.find("..............\r\n"), std::string::npos) << r.output;
     }},

    // ---- The delayed bring-up, inside the first calls
    {"MDIO busy for ever", "delayed bring-up", "each call tries again and answers; send_pkt CANT_SEND",
     50 * kMillisecond, [](auto&, auto& q) { q.faults.mdio_stuck_reads = vpc::kForever; },
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("-d 0x60").resident);
       Registers info = t.Timed(CallAx(Function::DRIVER_INFO, 0xFF), t.machine().client_registers());
       EXPECT_FALSE(info.carry());
       EXPECT_EQ(info.bx(), 1);
       EXPECT_TRUE(t.SendFrame().carry());
       EXPECT_EQ(t.SendFrame().dh(), 12);
       EXPECT_EQ(t.State().flags & api::FLAG_BOARD_READY, 0);
       t.nic().faults().mdio_stuck_reads = 0;  // the fault goes: the next call brings the board up
       t.CallPacket(CallAx(Function::DRIVER_INFO, 0xFF));
       t.OpenCatchAll();
       t.machine().advance(300 * kMillisecond);
       t.ExpectWorking("once the PHY answers");
     },
     true},
    {"idle bits stuck", "delayed bring-up", "the call answers; the board stays down until the reset works",
     50 * kMillisecond,
     [](auto&, auto& q) {
       q.faults.idle_stuck_bits = 0x100;
       q.faults.idle_stuck_reads = vpc::kForever;
     },
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("-d 0x60").resident);
       EXPECT_FALSE(t.Timed(CallAx(Function::DRIVER_INFO, 0xFF), t.machine().client_registers()).carry());
       EXPECT_EQ(t.State().flags & api::FLAG_BOARD_READY, 0);
       EXPECT_EQ(t.machine().vector(kLineVector), t.line_vector_at_boot);  // nothing hooked
       t.nic().faults().idle_stuck_reads = 0;
       t.OpenCatchAll();
       t.machine().advance(300 * kMillisecond);
       t.ExpectWorking("once the reset works");
     }},
    {"PCI command register unreadable", "delayed bring-up", "the call answers; the board stays down", 50 * kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("-d 0x60").resident);
       t.machine().pci_bios_faults().errors.push_back(PciError(0xB109, hw::CFG_COMMAND));
       EXPECT_FALSE(t.Timed(CallAx(Function::DRIVER_INFO, 0xFF), t.machine().client_registers()).carry());
       EXPECT_EQ(t.State().flags & api::FLAG_BOARD_READY, 0);
       t.machine().pci_bios_faults().errors.clear();
       t.OpenCatchAll();
       t.machine().advance(300 * kMillisecond);
       t.ExpectWorking("once the BIOS answers");
     }},

    // ---- send_pkt
    {"a transmit status that never arrives", "send_pkt",
     // 65,521 pauses of 2000 turns of a loop with its counter in memory: 9.2 s at the virtual
     // PC's 10 ns an instruction.
     "31 frames queued, the 32nd CANT_SEND after 65,521 checks", 10 * kSecond,
     [](auto&, auto& q) { q.faults.tx_status_skipped = vpc::kForever; },
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       for (int i = 0; i < 31; ++i) ASSERT_FALSE(t.SendFrame().carry()) << i;
       VirtualTime begin = t.machine().now();
       Registers out = t.SendFrame();
       t.elapsed = t.machine().now() - begin;
       EXPECT_TRUE(out.carry());
       EXPECT_EQ(out.dh(), 12);
       EXPECT_EQ(t.State().statistics.packets_out, 0u);
     }},
    {"link down", "send_pkt", "CANT_SEND at once", kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.nic().phy().unplug();
       t.machine().advance(kMillisecond);  // the PHY event tells the driver
       VirtualTime begin = t.machine().now();
       Registers out = t.SendFrame();
       t.elapsed = t.machine().now() - begin;
       EXPECT_EQ(out.dh(), 12);
       t.nic().phy().plug();
       t.machine().advance(300 * kMillisecond);
       t.ExpectWorking("after the cable is back");
     }},

    // ---- The interrupt
    {"a restart cause (bit 9)", "interrupt", "the controller restarted, the rings empty; working", 15 * kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       uint32_t resets = uint32_t(t.nic().counters().soft_resets);
       t.nic().raise_causes(1u << 9);
       t.elapsed = t.RunInterrupts();
       EXPECT_EQ(t.nic().counters().soft_resets, resets + 1);
       t.ExpectWorking("after the restart");
     }},
    {"bit 28 at every pass of a restart", "interrupt",
     "the restart gives up configuring after 4 passes and goes on; the next restart recovers", 15 * kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.nic().faults().config_error_passes = vpc::kForever;
       t.nic().raise_causes(1u << 28);
       t.elapsed = t.RunInterrupts();
       EXPECT_EQ(t.IsrBusy(), 0);
       t.nic().faults().config_error_passes = 0;
       t.nic().raise_causes(1u << 10);
       t.RunInterrupts();
       t.ExpectWorking("after a restart that works");
     }},
    {"idle bits stuck during a restart", "interrupt",
     "every step of the restart runs regardless and the interrupt ends; the next restart recovers",
     40 * kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.nic().faults().idle_stuck_bits = 0x101;
       t.nic().faults().idle_stuck_reads = vpc::kForever;
       t.nic().raise_causes(1u << 10);
       t.elapsed = t.RunInterrupts();
       EXPECT_EQ(t.IsrBusy(), 0);
       t.nic().faults().idle_stuck_reads = 0;
       t.nic().raise_causes(1u << 10);
       t.RunInterrupts();
       t.ExpectWorking("after a restart that works");
     }},
    {"MDIO busy at a PHY event", "interrupt", "the link counts as down, the receiver bit off; back at the next event",
     2 * kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.nic().faults().mdio_stuck_reads = vpc::kForever;
       t.nic().raise_causes(1u << 11);
       t.elapsed = t.RunInterrupts();
       EXPECT_EQ(t.State().link_up, 0);
       EXPECT_EQ(t.nic().peek_register(hw::REG_MAC_CONTROL.offset) & hw::MAC_RECEIVE_ENABLE, 0u);
       t.nic().faults().mdio_stuck_reads = 0;
       t.nic().raise_causes(1u << 11);
       t.RunInterrupts();
       t.ExpectWorking("after the next PHY event");
     },
     true},
    {"a thousand link flaps", "interrupt", "each PHY event re-checks the link; working once the cable stays",
     1 * kSecond, [](auto&, auto& q) { q.phy.link_up_delay = 100 * vpc::kMicrosecond; },
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       VirtualTime begin = t.machine().now();
       for (int i = 0; i < 1000; ++i) {
         // Down for 20 to 120 us, up again 100 us later, then a while in between (some flaps
         // come before the link was back).
         t.nic().phy().flap(vpc::kMicrosecond * (20 + (i * 13) % 100));
         t.machine().advance(vpc::kMicrosecond * (150 + (i * 37) % 500));
       }
       t.machine().advance(300 * kMillisecond);
       t.elapsed = t.machine().now() - begin;
       EXPECT_GE(t.nic().phy().link_changes(), 1500u);
       t.ExpectWorking("after the flaps");
     }},
    {"a second device sharing the line", "interrupt",
     "its interrupts passed on to its own handler, which acknowledges them; frames still delivered", kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       auto& other = t.AddSharedLineDevice();
       t.HookSharedLineDriver(other);  // installed before q7
       t.line_vector_at_boot = t.machine().vector(kLineVector);
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       VirtualTime longest = 0;
       for (int i = 0; i < 100; ++i) {
         other.assert_line();
         longest = std::max(longest, t.RunInterrupts(100 * vpc::kMicrosecond));
       }
       t.elapsed = longest;
       EXPECT_EQ(other.acknowledgements(), 100u);
       EXPECT_FALSE(other.asserted());
       t.ExpectWorking("with the other device on the line");
     }},
    {"a storm of foreign interrupts for 50 ms", "interrupt",
     "every one passed on, the controller untouched; working once it stops", 55 * kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       auto& other = t.AddSharedLineDevice();
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       uint64_t reads = t.nic().counters().register_reads;
       // At its end the device's own driver acknowledges it at last.
       t.machine().clock().schedule(t.machine().now() + 50 * kMillisecond, [&other] {
         other.set_storm(false);
         other.config_write(vpc::SharedLineDevice::CFG_PENDING, 1, 1);
       });
       other.set_storm(true);
       t.elapsed = t.RunInterrupts();
       EXPECT_GT(t.machine().counts().hardware_interrupts, 1000u);
       EXPECT_GT(t.nic().counters().register_reads, reads);  // it looked at its status each time
       t.ExpectWorking("after the storm");
     }},
    {"a storm of the controller's own receive causes for 20 ms", "interrupt",
     "each interrupt serviced and acknowledged; working once it stops", 25 * kMillisecond, nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.nic().faults().storm_causes = 1u << 17;
       t.machine().clock().schedule(t.machine().now() + 20 * kMillisecond, [&t] { t.nic().faults().storm_causes = 0; });
       t.nic().raise_causes(1u << 17);
       t.elapsed = t.RunInterrupts();
       t.ExpectWorking("after the storm");
     }},
    {"a window write failing (B10Dh) in the interrupt", "interrupt",
     "the result of the register access is not examined; the interrupt ends and the driver works on", kMillisecond,
     nullptr,
     [](FaultMatrixTest& t) {
       ASSERT_TRUE(t.Start("0x60").resident);
       t.OpenCatchAll();
       t.machine().pci_bios_faults().errors.push_back(PciError(0xB10D, hw::CFG_WINDOW_DATA, 0x87, 3));
       t.BroadcastFromWire(0xA5);
       t.elapsed = t.RunInterrupts();
       EXPECT_EQ(t.IsrBusy(), 0);
       t.machine().advance(10 * kMillisecond);
       t.ExpectWorking("after the failed accesses");
     }},
};

class FaultMatrix : public FaultMatrixTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FaultMatrix, EndsInBoundedTimeWithTheDocumentedResult) {
  const Case& c = GetParam();
  SCOPED_TRACE(std::string(c.fault) + " / " + c.where + ": " + c.result);
  machine_config.timer_tick = false;
  if (c.configure) c.configure(machine_config, q7_config);
  line_vector_at_boot = machine().vector(kLineVector);
  c.run(*this);
  EXPECT_LE(elapsed, c.bound) << "took " << elapsed / vpc::kMicrosecond << " us";
  if (c.mdio_while_busy) {
    EXPECT_EQ(nic().violations().size(), nic().violation_count(vpc::Violation::MdioWhileBusy)) << nic().violations_text();
    nic().clear_violations();
  }
  RecordProperty("virtual_us", std::to_string(elapsed / vpc::kMicrosecond));
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(info.param.where) + "_" + info.param.fault;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
