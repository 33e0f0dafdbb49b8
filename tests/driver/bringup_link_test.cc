// The link check: its outcomes, its waits, its report and the PHY's debug register 0x18,
// through q7probe.
#include "bringup_fixture.h"

namespace q7test {
namespace {

using vpc::LinkMode;
using vpc::LinkSpeed;

class BringupLinkTest : public BringupTest {
 protected:
  void SetUp() override { Start(); }
  // The PHY set up and the link up at the partner's best mode.
  void Start() {
    InstallProbe();
    ASSERT_EQ(Step(PROBE_STEP_INIT_PHY), 0);
    machine().advance(vpc::kSecond);
    ClearLogs();
  }
  void Partner(LinkMode mode) {
    nic().phy().set_partner(mode);
    machine().advance(vpc::kSecond);
  }
  // Reads of a PHY register since the logs were cleared.
  size_t PhyReads(uint8_t reg) {
    size_t n = 0;
    for (const vpc::PhyAccess& a : nic().phy().access_log())
      n += !a.write && a.reg == reg;
    return n;
  }
};

// Every row of the outcomes table, with the report printed only while start-up runs.
TEST_F(BringupLinkTest, Outcomes) {
  constexpr uint8_t kEarlier = 0x77;  // link_state before: kept on every failure
  struct Case {
    const char* name;
    std::function<void()> situation;
    uint8_t result;
    uint8_t link_up;
    uint8_t link_state;
    std::vector<uint16_t> debug18;
    bool renegotiates;  // PHY_CONTROL := 0x9200
    const char* text;
  } cases[] = {
      {"management time-out", [this] {
         WhenWritten(hw::REG_MDIO_CONTROL.offset, 0x00E10000,
                       [this] { nic().faults().mdio_stuck_reads = 30; });
       }, 0xFF, 0, kEarlier, {}, false, ""},
      {"no link", [this] { nic().phy().unplug(); }, 0xFF, 0, kEarlier, {0x02EA}, false, ""},
      {"idle errors", [this] { nic().phy().settings().idle_error_count = 0xFF; },
       0, 0, kEarlier, {0x02EA}, true, ""},
      {"not resolved", [this] { nic().phy().settings().unresolved = true; },
       0xFF, 0, kEarlier, {0x02EA}, false, ""},
      {"speed bits 11", [this] { nic().phy().settings().invalid_speed = true; },
       0xFF, 0, kEarlier, {}, false, ""},
      {"1000 full", [this] { Partner({LinkSpeed::Mbps1000, true}); }, 0, 1, 0x11, {}, false,
       "Link Speed: 1000Mbps, Full Duplex\r\n"},
      {"1000 half", [this] { Partner({LinkSpeed::Mbps1000, false}); }, 0, 1, 0x21, {}, false,
       "Link Speed: 1000Mbps, Half Duplex\r\n"},
      {"100 full", [this] { Partner({LinkSpeed::Mbps100, true}); }, 0, 1, 0x12, {0x0BA8}, false,
       "Link Speed: 100Mbps, Full Duplex\r\n"},
      {"100 half", [this] { Partner({LinkSpeed::Mbps100, false}); }, 0, 1, 0x22, {0x0BA8}, false,
       "Link Speed: 100Mbps, Half Duplex\r\n"},
      {"10 full", [this] { Partner({LinkSpeed::Mbps10, true}); }, 0, 1, 0x14, {}, false,
       "Link Speed: 10Mbps, Full Duplex\r\n"},
      {"10 half", [this] { Partner({LinkSpeed::Mbps10, false}); }, 0, 1, 0x24, {}, false,
       "Link Speed: 10Mbps, Half Duplex\r\n"},
  };
  for (bool startup : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (startup ? ", at start-up" : ", resident"));
      Reboot();
      Start();
      SetInStartup(startup);
      WriteStateField(offsetof(api::DriverState, link_state), kEarlier);
      c.situation();
      ClearLogs();
      EXPECT_EQ(CheckLink(1), c.result);
      api::DriverState state = State();
      EXPECT_EQ(state.link_up, c.link_up);
      EXPECT_EQ(state.link_state, c.link_state);
      EXPECT_EQ(DebugWrites(0x18), c.debug18);
      bool renegotiated = false;
      for (auto [reg, value] : PhyWrites())
        renegotiated |= reg == phy::PHY_CONTROL && value == 0x9200;
      EXPECT_EQ(renegotiated, c.renegotiates);
      EXPECT_EQ(machine().console().transcript_text(), startup ? c.text : "");
      nic().faults().mdio_stuck_reads = 0;
      Probe(PROBE_MDIO_READ << 8 | 2);  // ends a stalled command
    }
  }
}

// Two reads of 50 ms each per try, only while the link is down; none for 0 tries.
TEST_F(BringupLinkTest, WaitsForTheLinkByTries) {
  struct Case {
    uint16_t tries;
    vpc::VirtualTime link_after;  // 0: never
    uint8_t result;
    size_t status_reads;
    vpc::VirtualTime waited;
  } cases[] = {
      {5, 120 * vpc::kMillisecond, 0, 2 + 3, 150 * vpc::kMillisecond},
      {0, 0, 0xFF, 2, 0},
      {1, 0, 0xFF, 2 + 2, 100 * vpc::kMillisecond},
      {2, 50 * vpc::kMillisecond, 0, 2 + 1, 50 * vpc::kMillisecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tries " << c.tries);
    nic().phy().unplug();
    if (c.link_after != 0) {
      nic().phy().settings().link_up_delay = c.link_after;
      nic().phy().plug();
    }
    ClearLogs();
    vpc::VirtualTime start = machine().now();
    EXPECT_EQ(CheckLink(c.tries), c.result);
    vpc::VirtualTime elapsed = machine().now() - start;
    EXPECT_EQ(PhyReads(phy::PHY_STATUS), c.status_reads);
    EXPECT_GE(elapsed, c.waited);
    EXPECT_LT(elapsed, c.waited + vpc::kMillisecond);
    // First the pending PHY event is cleared, in the PHY and in the controller.
    ASSERT_FALSE(nic().phy().access_log().empty());
    EXPECT_EQ(nic().phy().access_log()[0].reg, phy::PHY_INT_STATUS);
    EXPECT_EQ(Writes(hw::REG_INT_STATUS.offset).at(0), W(hw::REG_INT_STATUS, hw::INT_PHY_EVENT));
  }
}

// RestartController: stop, reset, rings, configuration, a look at the link, causes cleared,
// MAC control, then the causes enabled.
TEST_F(BringupLinkTest, RestartRunsTheWholeSequence) {
  Step(PROBE_STEP_RESET_CONTROLLER);
  ClearLogs();
  uint64_t resets = nic().counters().soft_resets;
  Step(PROBE_STEP_RESTART_CONTROLLER);
  EXPECT_EQ(nic().counters().soft_resets - resets, 1u);
  std::vector<Access> writes = Writes();
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes.back(), W(hw::REG_INT_MASK, hw::INT_MASK_NORMAL));
  EXPECT_EQ(writes[writes.size() - 2].offset, hw::REG_MAC_CONTROL.offset);
  EXPECT_EQ(writes[writes.size() - 3], W(hw::REG_INT_STATUS, hw::INT_CLEAR_CAUSES));
  EXPECT_EQ(State().link_up, 1);
}

}  // namespace
}  // namespace q7test
