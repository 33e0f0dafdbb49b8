// Controller reset, stop and configuration, through q7probe.
#include "bringup_fixture.h"

namespace q7test {
namespace {

using namespace hw;

class BringupControllerTest : public BringupTest {
 protected:
  // Accesses with the values of reads dropped (they are the model's), for order checks.
  std::vector<Access> Order() {
    std::vector<Access> out = Accesses();
    for (Access& a : out)
      if (!a.write)
        a.value = 0;
    return out;
  }
  size_t Count(const Access& wanted) {
    size_t n = 0;
    for (const Access& a : Accesses())
      n += a == wanted;
    return n;
  }
};

// Bits 1 and 2 of the PCI command register are set only when one of them is missing.
TEST_F(BringupControllerTest, ResetEnablesMemoryAndBusMaster) {
  struct Case {
    uint16_t command;
    std::vector<std::pair<uint16_t, uint32_t>> writes;
  } cases[] = {{0x0107, {}}, {0x0002, {{CFG_COMMAND, 0x0006}}}, {0x0001, {{CFG_COMMAND, 0x0007}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << c.command);
    Reboot();
    q7_config.command = c.command;
    InstallProbe();
    EXPECT_EQ(Step(PROBE_STEP_RESET_CONTROLLER), 0);
    EXPECT_EQ(ConfigWrites(), c.writes);
    EXPECT_EQ(Writes()[0], W(REG_CONTROL, CONTROL_SOFT_RESET));
  }
}

// After the soft reset, up to ten reads 1 ms apart; bits outside 0-3 count too.
TEST_F(BringupControllerTest, ResetWaitsForIdle) {
  struct Case {
    uint32_t stuck_bits;
    int stuck_reads;
    uint8_t result;
    size_t reads;
  } cases[] = {{0, 0, 0, 1}, {0x10, 9, 0, 10}, {0x01, 10, 0xFF, 10}, {0x10, 10, 0xFF, 10}};
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stuck reads " << c.stuck_reads);
    ClearLogs();
    // The first read comes 1 ms after the reset, when the model's own reset time is over.
    nic().faults().idle_stuck_bits = c.stuck_bits;
    nic().faults().idle_stuck_reads = c.stuck_reads;
    vpc::VirtualTime start = machine().now();
    EXPECT_EQ(Step(PROBE_STEP_RESET_CONTROLLER), c.result);
    vpc::VirtualTime elapsed = machine().now() - start;
    EXPECT_EQ(Accesses(REG_IDLE_STATUS.offset).size(), c.reads);
    // 1 ms before the first read, 1 ms after each busy one.
    size_t waits = 1 + (c.result == 0 ? c.reads - 1 : c.reads);
    EXPECT_GE(elapsed, waits * vpc::kMillisecond);
    EXPECT_LT(elapsed, (waits + 1) * vpc::kMillisecond);
    nic().faults().idle_stuck_reads = 0;
  }
}

// Engines off, up to 1001 re-reads 20 us apart of bits 0-3 only, then silenced in any case.
TEST_F(BringupControllerTest, StopWaitsForTheEnginesThenSilences) {
  struct Case {
    uint32_t stuck_bits;
    int stuck_reads;
    size_t reads;
  } cases[] = {{0x0F, 0, 1}, {0x10, 5000, 1}, {0x01, 1000, 1001}, {0x08, 5000, 1002}};
  InstallProbe();
  Step(PROBE_STEP_RESET_CONTROLLER);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits 0x" << std::hex << c.stuck_bits << " for "
                                    << std::dec << c.stuck_reads);
    ClearLogs();
    nic().faults().idle_stuck_bits = c.stuck_bits;
    nic().faults().idle_stuck_reads = c.stuck_reads;
    vpc::VirtualTime start = machine().now();
    Step(PROBE_STEP_STOP_CONTROLLER);
    vpc::VirtualTime elapsed = machine().now() - start;
    nic().faults().idle_stuck_reads = 0;
    EXPECT_EQ(Accesses(REG_IDLE_STATUS.offset).size(), c.reads);
    EXPECT_GE(elapsed, (c.reads - 1) * 20 * vpc::kMicrosecond);
    EXPECT_LT(elapsed, (c.reads - 1) * 20 * vpc::kMicrosecond + 2 * vpc::kMillisecond);
    std::vector<Access> writes = Writes();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].offset, REG_MAC_CONTROL.offset);
    EXPECT_EQ(writes[0].value & MAC_STOP_MASK, 0u);
    EXPECT_EQ(writes[1], W(REG_DMA_15A0, 0));
    EXPECT_EQ(writes[2], W(REG_DMA_1580, 0));
    EXPECT_EQ(writes[3], W(REG_INT_MASK, 0));
    EXPECT_EQ(writes[4], W(REG_INT_STATUS, INT_NOT_A_CAUSE));
  }
}

// Every register in its fixed order, the DMA engines last, then the status check and clear.
TEST_F(BringupControllerTest, ConfigurationOrder) {
  InstallProbe();
  const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  WriteStateField(offsetof(api::DriverState, station_addr), address);
  Step(PROBE_STEP_RESET_CONTROLLER);
  ClearLogs();
  EXPECT_EQ(Step(PROBE_STEP_CONFIGURE_CONTROLLER), 0);
  api::DriverState state = State();
  std::vector<Access> expected = {
      W(REG_INT_STATUS, 0xFFFFFFFF),
      W(REG_STATION_ADDR_LOW, 0x22334455),
      W(REG_STATION_ADDR_HIGH, 0x00000011),
      W(REG_MCAST_HASH_0, 0),
      W(REG_MCAST_HASH_1, 0),
      W(REG_RING_ADDR_HIGH, 0),
      W(REG_TXD_ADDR, state.txd_phys),
      W(REG_TXS_ADDR, state.txs_phys),
      W(REG_RX_ADDR, state.rx_phys),
      W(REG_TXD_SIZE, 0xA00),
      W(REG_TXS_SIZE, 0x20),
      W(REG_RX_COUNT, 0x10),
      W(REG_1484, 0x60405060),
      W(REG_1498, 0x07A1F037),
      W(REG_1408, 100),
      R(REG_CONTROL, 0),
      W(REG_CONTROL, (Accesses(REG_CONTROL.offset).at(0).value | CONTROL_BIT2)),
      W(REG_PHY_ENABLE, 0xFFDC0001),
      W(REG_MAX_FRAME, 1522),
      W(REG_1590, 0x177),
      W(REG_15A8, 0x0002000E),
      W(REG_TXD_PRODUCER, 0),
      W(REG_RX_CONSUMER, 0),
      W(REG_DMA_1580, 1),
      W(REG_DMA_15A0, 1),
      R(REG_INT_STATUS, 0),
      W(REG_INT_STATUS, 0x7FFFFFFF),
      W(REG_INT_STATUS, 0),
  };
  EXPECT_EQ(Order(), expected);
}

// Bit 28 after the engines start makes the whole configuration run again from its first step,
// a bounded number of times: then it fails rather than hang the machine.
TEST_F(BringupControllerTest, ConfigurationRepeatsOnBit28WithinItsBound) {
  struct Case {
    int error_passes;
    size_t passes;
    uint8_t result;
  } cases[] = {{0, 1, 0}, {1, 2, 0}, {3, 4, 0}, {4, 4, 0xFF}, {vpc::kForever, 4, 0xFF}};
  InstallProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "error passes " << c.error_passes);
    Step(PROBE_STEP_RESET_CONTROLLER);
    ClearLogs();
    nic().faults().config_error_passes = c.error_passes;
    EXPECT_EQ(Step(PROBE_STEP_CONFIGURE_CONTROLLER), c.result);
    nic().faults().config_error_passes = 0;
    EXPECT_EQ(Count(W(REG_INT_STATUS, 0xFFFFFFFF)), c.passes);
    EXPECT_EQ(Count(W(REG_DMA_15A0, 1)), c.passes);
    EXPECT_EQ(Count(W(REG_DMA_15A0, 0)), 0u);  // a repeat starts at step 1, nothing stops
    EXPECT_EQ(Count(W(REG_INT_STATUS, 0x7FFFFFFF)), c.result == 0 ? 1u : 0u);
  }
}

// InitController: the configuration, the PHY set-up, and REG_12FC last; a failed PHY set-up
// leaves REG_12FC unwritten.
TEST_F(BringupControllerTest, InitControllerStopsAtThePhy) {
  InstallProbe();
  Step(PROBE_STEP_RESET_CONTROLLER);
  ClearLogs();
  WhenWritten(REG_MDIO_CONTROL.offset, 0x00C40DE0, [this] { nic().faults().mdio_stuck_reads = 30; });
  EXPECT_EQ(Step(PROBE_STEP_INIT_CONTROLLER), 0xFF);
  EXPECT_TRUE(Writes(REG_12FC.offset).empty());
  vpc::Registers in = machine().client_registers();
  Probe(PROBE_MDIO_READ << 8 | 2, in);  // ends the stalled command

  Step(PROBE_STEP_RESET_CONTROLLER);
  ClearLogs();
  EXPECT_EQ(Step(PROBE_STEP_INIT_CONTROLLER), 0);
  EXPECT_EQ(Writes().back(), W(REG_12FC, 0x6600));
  EXPECT_EQ(State().phy_ready, 1);
}

}  // namespace
}  // namespace q7test
