// Tests of the PHY model behind the controller's MDIO register: command timing, link state machine, events, faults.
#include <gtest/gtest.h>

#include "tests/devices/q7_bench.h"
#include "vpc/devices/phy.h"

namespace vpc::testing {
namespace {

// Drives the PHY model through the controller's MDIO register and checks its registers, link state
// and interrupt pin. Each access is a command that takes virtual time, so reads and writes also
// move the clock and use up part of any link delay running meanwhile. peek() and the phy()
// accessors look at the model without a command. The bench fails a test that ends with recorded
// violations, so tests that provoke them count them and then clear them.
constexpr uint32_t kMdioBusyMask = MDIO_START | MDIO_BUSY;

class Mdio : public Q7Bench {
 protected:
  // A management command by the register protocol: 30 polls, 2 us apart.
  std::optional<uint16_t> command(uint32_t value) {
    set(REG_MDIO_CONTROL, value);
    // The clock moves before each look, so a command gets up to 60 us; after that the result is
    // nullopt.
    for (int poll = 0; poll < 30; ++poll) {
      clock.advance(2 * kMicrosecond);
      uint32_t status = reg(REG_MDIO_CONTROL);
      if (!(status & kMdioBusyMask)) return static_cast<uint16_t>(status);
    }
    return std::nullopt;
  }
  std::optional<uint16_t> read(uint8_t phy_reg) { return command(0x00E00000 | uint32_t{phy_reg} << 16); }
  // True means only that the command ended, not that the register took the value: a write to a
  // read-only register also returns true.
  bool write(uint8_t phy_reg, uint16_t value) {
    return command(0x00C00000 | uint32_t{phy_reg} << 16 | value).has_value();
  }
  // Enabling comes first because an event latched earlier signals at once; reading the PHY status
  // then clears it, and the last write acknowledges the controller's causes.
  void enable_events() {
    ASSERT_TRUE(write(phy::INT_ENABLE, 0x0C00));
    read(phy::INT_STATUS);
    set(REG_INT_STATUS, 0x7FFFFFFF);
  }
};

TEST_F(Mdio, CommandIsBusyForItsTimeAndActsWhenItEnds) {
  set(REG_MDIO_CONTROL, 0x00C00000 | uint32_t{phy::ADVERTISE} << 16 | 0x0DE0);
  // Busy is seen at 0, 2, 4, 6 and 8 us and gone at 10 us.
  for (int t = 0; t < 10; t += 2) {
    EXPECT_EQ(reg(REG_MDIO_CONTROL) & kMdioBusyMask, kMdioBusyMask) << t << " us";
    EXPECT_EQ(q7->phy().peek(phy::ADVERTISE), 0x01E1) << "written only when the command ends";
    clock.advance(2 * kMicrosecond);
  }
  EXPECT_EQ(reg(REG_MDIO_CONTROL) & kMdioBusyMask, 0u);
  EXPECT_EQ(q7->phy().peek(phy::ADVERTISE), 0x0DE0);

  EXPECT_EQ(read(phy::ADVERTISE), 0x0DE0);
  EXPECT_EQ(read(phy::ID1), q7->phy().settings().id1);
  // One write and two reads; peek() adds nothing to the count.
  EXPECT_EQ(q7->counters().mdio_commands, 3u);
}

TEST_F(Mdio, CommandWhileBusyIsIgnoredAndStuckBusyTimesOut) {
  set(REG_MDIO_CONTROL, 0x00E00000 | uint32_t{phy::ID1} << 16);
  set(REG_MDIO_CONTROL, 0x00C00000 | uint32_t{phy::ADVERTISE} << 16 | 0x0DE0);
  EXPECT_EQ(q7->violation_count(Violation::MdioWhileBusy), 1u);
  // The first command runs on undisturbed: its ID1 value arrives, and ADVERTISE keeps its old
  // value because the second was dropped.
  clock.advance(kMillisecond);
  EXPECT_EQ(reg(REG_MDIO_CONTROL) & 0xFFFF, q7->phy().settings().id1);
  EXPECT_EQ(q7->phy().peek(phy::ADVERTISE), 0x01E1);
  q7->clear_violations();

  // Thirty stuck reads use up exactly the 30 polls of one command, so the 31st read of the
  // register shows the result.
  q7->faults().mdio_stuck_reads = 30;
  EXPECT_EQ(read(phy::ID2), std::nullopt);  // all 30 polls busy
  EXPECT_EQ(reg(REG_MDIO_CONTROL) & 0xFFFF, q7->phy().settings().id2) << "completes after the fault";
  q7->faults().mdio_stuck_reads = kForever;
  EXPECT_EQ(read(phy::ID2), std::nullopt);
  EXPECT_EQ(reg(REG_MDIO_CONTROL) & kMdioBusyMask, kMdioBusyMask);
}

TEST_F(Mdio, WritesToReadOnlyPhyRegistersAreViolations) {
  EXPECT_TRUE(write(phy::SPECIFIC_STATUS, 0));
  EXPECT_TRUE(write(phy::GIGABIT_CONTROL, 0x0300));  // writable, just not written by the driver
  EXPECT_EQ(q7->violation_count(Violation::ReadOnlyWrite), 1u);
  q7->clear_violations();
}

TEST_F(Mdio, LinkResolvesToTheBestCommonMode) {
  // The top two bits of specific_status give the speed (0, 1, 2 for 10, 100, 1000) and bit 13 full
  // duplex: 0x6C00 is 100 full, 0x4C00 is 100 half. In the last row the partner offers gigabit but
  // our side does not, so the link falls back to 100 full.
  struct Case {
    LinkMode partner;
    uint16_t gigabit_control;
    uint16_t specific_status;  // speed, duplex, resolved, link
  } cases[] = {
      {{LinkSpeed::Mbps100, true}, 0x0300, 0x6C00},
      {{LinkSpeed::Mbps100, false}, 0x0300, 0x4C00},
      {{LinkSpeed::Mbps10, false}, 0x0300, 0x0C00},
      {{LinkSpeed::Mbps1000, true}, 0x0300, 0xAC00},
      {{LinkSpeed::Mbps1000, false}, 0x0300, 0x8C00},
      {{LinkSpeed::Mbps1000, true}, 0x0000, 0x6C00},  // no gigabit advertised
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specific_status);
    Q7Config config;
    config.phy.partner = c.partner;
    make(config);
    ASSERT_TRUE(write(phy::GIGABIT_CONTROL, c.gigabit_control));
    ASSERT_TRUE(write(phy::ADVERTISE, 0x0DE0));
    // The abilities are written before this reset, since the negotiation it starts must use them.
    ASSERT_TRUE(write(phy::CONTROL, 0x9000));
    EXPECT_EQ(read(phy::CONTROL), 0x1000) << "reset clears itself";
    EXPECT_EQ(read(phy::SPECIFIC_STATUS), 0u);
    clock.advance(q7->phy().settings().link_up_delay);
    EXPECT_EQ(read(phy::SPECIFIC_STATUS), c.specific_status);
    EXPECT_EQ(read(phy::ADVERTISE), 0x0DE0) << "kept through the reset";
  }
}

TEST_F(Mdio, LinkBitLatchesLowAndEveryChangeIsAnEvent) {
  set(REG_INT_MASK, kIntMaskNormal);
  clock.advance(q7->phy().settings().link_up_delay);
  enable_events();
  // The latch reports the earlier down state once, although the link is up by now; the second read
  // gives the present state.
  EXPECT_EQ(read(phy::STATUS).value() & phy::STATUS_LINK, 0) << "down since power-on";
  EXPECT_EQ(read(phy::STATUS).value() & phy::STATUS_LINK, phy::STATUS_LINK);
  EXPECT_FALSE(pin.level());

  q7->phy().flap(10 * kMillisecond);
  EXPECT_TRUE(pin.level());
  EXPECT_EQ(reg(REG_INT_STATUS), INT_ASSERTED | CAUSE_PHY_EVENT);
  EXPECT_EQ(read(phy::INT_STATUS), phy::EVENT_LINK_CHANGED);
  EXPECT_EQ(read(phy::INT_STATUS), 0) << "cleared on read";
  set(REG_INT_STATUS, CAUSE_PHY_EVENT);
  // The pin drops after both latches are cleared: the PHY's by reading it, the controller's by
  // writing the cause back.
  EXPECT_FALSE(pin.level());

  clock.advance(10 * kMillisecond + q7->phy().settings().link_up_delay);
  EXPECT_TRUE(pin.level());
  EXPECT_EQ(read(phy::INT_STATUS), phy::EVENT_LINK_CHANGED | phy::EVENT_AN_COMPLETE);
  EXPECT_EQ(read(phy::STATUS).value() & phy::STATUS_LINK, 0) << "the loss is latched";
  EXPECT_EQ(read(phy::STATUS).value() & phy::STATUS_LINK, phy::STATUS_LINK);
  // Up after power-on, down at the flap, up again.
  EXPECT_EQ(q7->phy().link_changes(), 3u);
}

TEST_F(Mdio, NoEventUnlessEnabled) {
  set(REG_INT_MASK, kIntMaskNormal);
  clock.advance(q7->phy().settings().link_up_delay);
  q7->phy().unplug();
  EXPECT_FALSE(pin.level());
  // The unplugging was latched while disabled, so enabling alone raises the pin.
  ASSERT_TRUE(write(phy::INT_ENABLE, 0x0C00));  // the latched event now signals
  EXPECT_TRUE(pin.level());
}

TEST_F(Mdio, RestartTakesTheLinkDownForTheDelay) {
  clock.advance(q7->phy().settings().link_up_delay);
  enable_events();
  ASSERT_TRUE(q7->phy().link_up());
  ASSERT_TRUE(write(phy::CONTROL, 0x9200));
  EXPECT_FALSE(q7->phy().link_up());
  EXPECT_EQ(read(phy::CONTROL), 0x1000);
  // The read above has already used about 10 us of the delay. Stopping 100 us short stays before
  // the link's return, and the next 100 us carry past it.
  clock.advance(q7->phy().settings().link_up_delay - 100 * kMicrosecond);
  EXPECT_FALSE(q7->phy().link_up());
  clock.advance(100 * kMicrosecond);
  EXPECT_TRUE(q7->phy().link_up());
  EXPECT_EQ(read(phy::INT_ENABLE), 0x0C00) << "kept through the reset";
}

TEST_F(Mdio, PowerSaveHoldsTheLinkDown) {
  Q7Config config;
  config.phy.power_save = true;  // left so by an earlier driver
  make(config);
  clock.advance(10 * kSecond);
  EXPECT_FALSE(q7->phy().link_up());
  // DEBUG_ADDR selects the register that DEBUG_DATA then reads or writes, so it must be set again
  // whenever the target changes.
  ASSERT_TRUE(write(phy::DEBUG_ADDR, 0));
  uint16_t value = read(phy::DEBUG_DATA).value() & ~phy::DEBUG_POWER_SAVE;
  ASSERT_TRUE(write(phy::DEBUG_ADDR, 0x18));
  ASSERT_TRUE(write(phy::DEBUG_DATA, 0x02EA));
  EXPECT_EQ(q7->phy().debug_register(0x18), 0x02EA);
  ASSERT_TRUE(write(phy::DEBUG_ADDR, 0));
  // Writing debug register 0x18 left register 0 alone: power saving is still on, as the cleared
  // value has not been written yet.
  EXPECT_EQ(read(phy::DEBUG_DATA), value | phy::DEBUG_POWER_SAVE);
  ASSERT_TRUE(write(phy::DEBUG_DATA, value));
  clock.advance(q7->phy().settings().link_up_delay);
  EXPECT_TRUE(q7->phy().link_up());
  ASSERT_TRUE(write(phy::DEBUG_DATA, value | phy::DEBUG_POWER_SAVE));
  EXPECT_FALSE(q7->phy().link_up());
}

TEST_F(Mdio, FaultsShowInTheStatusRegisters) {
  clock.advance(q7->phy().settings().link_up_delay);
  // The settings are changed on the running model and show at the next read, without a new
  // negotiation.
  q7->phy().settings().idle_error_count = 0xFF;
  EXPECT_EQ(read(phy::GIGABIT_STATUS).value() & 0xFF, 0xFF);
  q7->phy().settings().unresolved = true;
  EXPECT_EQ(read(phy::SPECIFIC_STATUS).value() & phy::SPECIFIC_RESOLVED, 0);
  q7->phy().settings().unresolved = false;
  q7->phy().settings().invalid_speed = true;
  // Speed value 3 is the one that no valid mode uses.
  EXPECT_EQ(read(phy::SPECIFIC_STATUS).value() >> 14, 3);
}

TEST_F(Mdio, NoCommonModeMeansNoLink) {
  clock.advance(q7->phy().settings().link_up_delay);
  q7->phy().set_partner({LinkSpeed::Mbps10, false});
  // We offer only 100 full and the partner only 10 half, so the restart below finds nothing in
  // common and the link stays down.
  ASSERT_TRUE(write(phy::ADVERTISE, phy::ADVERTISE_100_FULL));
  ASSERT_TRUE(write(phy::CONTROL, 0x9200));
  clock.advance(10 * kSecond);
  EXPECT_FALSE(q7->phy().link_up());
}

}  // namespace
}  // namespace vpc::testing
