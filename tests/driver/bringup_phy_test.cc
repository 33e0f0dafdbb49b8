// The PHY's management access, its one-time set-up and the power-save setting, through q7probe.
#include "bringup_fixture.h"

namespace q7test {
namespace {

using PhyWrite = std::pair<uint8_t, uint16_t>;

constexpr uint32_t MdioRead(uint8_t reg) { return 0x00E00000 | uint32_t(reg) << 16; }
constexpr uint32_t MdioWrite(uint8_t reg, uint16_t data) {
  return 0x00C00000 | uint32_t(reg) << 16 | data;
}

class BringupPhyTest : public BringupTest {
 protected:
  vpc::Registers Mdio(bool write, uint8_t reg, uint16_t dx) {
    vpc::Registers in = machine().client_registers();
    in.set_dx(dx);
    return Probe(uint16_t((write ? PROBE_MDIO_WRITE : PROBE_MDIO_READ) << 8 | reg), in);
  }
  // Makes the management command COMMAND stay busy for STUCK reads from its start.
  void StallCommand(uint32_t command, int stuck) {
    WhenWritten(hw::REG_MDIO_CONTROL.offset, command,
                [this, stuck] { nic().faults().mdio_stuck_reads = stuck; });
  }
  size_t MdioPolls() { return Accesses(hw::REG_MDIO_CONTROL.offset).size() - Writes(hw::REG_MDIO_CONTROL.offset).size(); }
};

// Only the low five bits of the register number reach the command, for reads and writes alike.
TEST_F(BringupPhyTest, CommandCarriesTheLowFiveBitsOfTheRegister) {
  struct Case {
    bool write;
    uint8_t reg;
    uint16_t data;
    uint32_t command;
    uint8_t phy_register;
  } cases[] = {
      {false, 0x33, 0, MdioRead(0x13), 0x13},
      {false, 0x22, 0, MdioRead(0x02), 0x02},
      {true, 0x24, 0x0DE0, MdioWrite(0x04, 0x0DE0), 0x04},
      {true, 0xF2, 0x0C00, MdioWrite(0x12, 0x0C00), 0x12},
  };
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << int(c.reg));
    ClearLogs();
    EXPECT_EQ(Mdio(c.write, c.reg, c.data).al(), 0);
    EXPECT_EQ(Writes(), (std::vector<Access>{W(hw::REG_MDIO_CONTROL, c.command)}));
    ASSERT_EQ(nic().phy().access_log().size(), 1u);
    EXPECT_EQ(nic().phy().access_log()[0].reg, c.phy_register);
    EXPECT_EQ(nic().phy().access_log()[0].write, c.write);
  }
}

// Thirty polls: a command that completes at the 30th succeeds; one still busy then fails and
// leaves the caller's word alone.
TEST_F(BringupPhyTest, CommandCompletesWithinThirtyPolls) {
  struct Case {
    bool write;
    int stuck;
    uint8_t result;
  } cases[] = {{false, 29, 0}, {false, 30, 0xFF}, {true, 29, 0}, {true, 30, 0xFF}};
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.write ? "write" : "read") << " stuck " << c.stuck);
    ClearLogs();
    nic().faults().mdio_stuck_reads = c.stuck;
    vpc::Registers out = Mdio(c.write, c.write ? phy::PHY_ADVERTISE : uint8_t(2), 0x5A5A);
    EXPECT_EQ(out.al(), c.result);
    EXPECT_EQ(MdioPolls(), 30u);
    if (!c.write) {
      EXPECT_EQ(out.dx(), c.result == 0 ? nic().phy().settings().id1 : 0x5A5A);
    }
    Mdio(false, 2, 0);  // the stalled command ends at this one's start
  }
}

TEST_F(BringupPhyTest, InitPhySetsThePhyUpOnce) {
  InstallProbe();
  EXPECT_EQ(Step(PROBE_STEP_INIT_PHY), 0);
  EXPECT_EQ(State().phy_ready, 1);
  EXPECT_EQ(Writes()[0], W(hw::REG_PHY_ENABLE, hw::PHY_ENABLE));
  EXPECT_EQ(PhyWrites(), (std::vector<PhyWrite>{{phy::PHY_INT_ENABLE, 0x0C00},
                                                {phy::PHY_ADVERTISE, 0x0DE0},
                                                {phy::PHY_CONTROL, 0x9000}}));
  ClearLogs();
  EXPECT_EQ(Step(PROBE_STEP_INIT_PHY), 0);
  EXPECT_TRUE(Accesses().empty());
  EXPECT_TRUE(nic().phy().access_log().empty());
}

// The advertisement must be written; the reset may take up to 25 ms more than one command.
TEST_F(BringupPhyTest, InitPhyTimeOuts) {
  struct Case {
    const char* name;
    uint32_t stalled;
    int stuck;
    uint8_t result;
    bool control_written;
  } cases[] = {
      {"advertisement", MdioWrite(phy::PHY_ADVERTISE, 0x0DE0), 30, 0xFF, false},
      {"control, idle at the 25th extra poll", MdioWrite(phy::PHY_CONTROL, 0x9000), 30 + 24, 0, true},
      {"control, still busy after 25", MdioWrite(phy::PHY_CONTROL, 0x9000), 30 + 25, 0xFF, true},
  };
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStateField(offsetof(api::DriverState, phy_ready), uint8_t(0));
    ClearLogs();
    StallCommand(c.stalled, c.stuck);
    EXPECT_EQ(Step(PROBE_STEP_INIT_PHY), c.result);
    EXPECT_EQ(State().phy_ready, c.result == 0 ? 1 : 0);
    Mdio(false, 2, 0);  // ends the stalled command
    bool control = false;
    for (auto [reg, value] : PhyWrites())
      control |= reg == phy::PHY_CONTROL;
    EXPECT_EQ(control, c.control_written);
  }
}

TEST_F(BringupPhyTest, PowerSave) {
  struct Case {
    const char* name;
    BringupProbeStep step;
    uint16_t debug0;        // debug register 0 before the call
    bool stall_read;        // the read of debug register 0 times out
    std::vector<PhyWrite> writes;
    bool settles;           // waits 50,000 x 30 us
  } cases[] = {
      {"leave, bit 12 clear", PROBE_STEP_LEAVE_POWER_SAVE, 0x0042, false, {{0x1D, 0}}, false},
      {"leave, bit 12 set", PROBE_STEP_LEAVE_POWER_SAVE, 0x1042, false, {{0x1D, 0}, {0x1E, 0x0042}}, true},
      {"leave, read timed out", PROBE_STEP_LEAVE_POWER_SAVE, 0x1042, true, {{0x1D, 0}}, false},
      {"enter", PROBE_STEP_ENTER_POWER_SAVE, 0x0042, false,
       {{0x1D, 0}, {0x1E, 0x1042}, {0x1D, 2}, {0x1E, 0x3000}, {0x1D, 3}, {0x1E, 0}}, false},
      {"enter, read timed out", PROBE_STEP_ENTER_POWER_SAVE, 0x0042, true,
       {{0x1D, 0}, {0x1D, 2}, {0x1E, 0x3000}, {0x1D, 3}, {0x1E, 0}}, false},
  };
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mdio(true, phy::PHY_DEBUG_ADDR, 0);
    Mdio(true, phy::PHY_DEBUG_DATA, c.debug0);
    ClearLogs();
    if (c.stall_read)
      StallCommand(MdioRead(phy::PHY_DEBUG_DATA), 30);
    vpc::VirtualTime start = machine().now();
    Step(c.step);
    vpc::VirtualTime elapsed = machine().now() - start;
    Mdio(false, 2, 0);  // ends a stalled command
    EXPECT_EQ(PhyWrites(), c.writes);
    if (c.settles)
      EXPECT_GE(elapsed, 50000 * 30 * vpc::kMicrosecond);
    else
      EXPECT_LT(elapsed, 10 * vpc::kMillisecond);
  }
}

}  // namespace
}  // namespace q7test
