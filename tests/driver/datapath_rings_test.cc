// The DMA region: its lock through Virtual DMA Services, the placement of the three areas and
// their reset.
#include "datapath_fixture.h"
#include "hw/regs.h"

namespace q7test {
namespace {

class RingTest : public DatapathTest {
 protected:
  hw::VdsDescriptor Descriptor() {
    hw::VdsDescriptor d;
    machine().read(Symbol("DmaDescriptor").linear(), &d, sizeof d);
    return d;
  }
  uint8_t Locked() { return machine().read8(Symbol("dma_locked")); }

  // A memory manager of our own whose locks report PHYSICAL (and whose every call succeeds).
  vpc::FarAddress VdsGranting(uint32_t physical) {
    const uint8_t code[] = {
        0x3D, 0x03, 0x81,                                                      // cmp ax, 8103h
        0x75, 0x0C,                                                            // jne done
        0x26, 0xC7, 0x45, 0x0C, uint8_t(physical), uint8_t(physical >> 8),     // mov es:[di+12]
        0x26, 0xC7, 0x45, 0x0E, uint8_t(physical >> 16), uint8_t(physical >> 24),
        0xF8,                                                                  // done: clc
        0xCA, 0x02, 0x00,                                                      // retf 2
    };
    return machine().place(code, sizeof code);
  }
};

// Where the areas must lie for a region at physical address P, by the alignment rules.
struct Placement {
  uint32_t txd, txs, rx;
};
Placement Expected(uint32_t p) {
  uint32_t txd = (p + 31) & ~31u;
  uint32_t txs = (txd + hw::TXD_AREA_SIZE + 15) & ~15u;
  uint32_t a = txs + hw::TXS_RING_SIZE;
  uint32_t rx = a;
  while (rx % 128 != 120)
    ++rx;
  return {txd, txs, rx};
}

void ExpectPlacement(const api::DriverState& s, FarPtr region, uint32_t p) {
  Placement e = Expected(p);
  EXPECT_EQ(s.txd_phys, e.txd);
  EXPECT_EQ(s.txs_phys, e.txs);
  EXPECT_EQ(s.rx_phys, e.rx);
  // The CPU addresses move by the same paddings, inside the region's segment and size.
  EXPECT_EQ(s.txd_area.segment, region.segment);
  EXPECT_EQ(s.txs_ring.segment, region.segment);
  EXPECT_EQ(s.rx_ring.segment, region.segment);
  EXPECT_EQ(s.txd_area.offset - region.offset, e.txd - p);
  EXPECT_EQ(s.txs_ring.offset - region.offset, e.txs - p);
  EXPECT_EQ(s.rx_ring.offset - region.offset, e.rx - p);
  EXPECT_LE(e.rx + hw::RX_RING_SIZE - p, hw::DMA_REGION_SIZE);
}

TEST(RingPlacement, ExpectedMatchesTheWorkedExamples) {
  // The rule written out above, checked once against numbers worked by hand.
  Placement e = Expected(0x12345);
  EXPECT_EQ(e.txd, 0x12360u);
  EXPECT_EQ(e.txs, 0x14B60u);
  EXPECT_EQ(e.rx, 0x14BF8u);
  EXPECT_EQ(e.rx + hw::RX_RING_SIZE - 0x12345, 0x88B3u);
  EXPECT_EQ(Expected(0x12448).txd, 0x12460u);
}

// The lock and the resulting placement for each way the memory manager can answer.
TEST_F(RingTest, LockAndPlacement) {
  enum class BdaBit { Set, Clear };
  struct Case {
    const char* name;
    vpc::VdsMode vds;
    BdaBit bda;
    std::optional<uint32_t> granted;  // the physical address a granted lock reports
    bool locked;
  };
  const Case cases[] = {
      {"absent", vpc::VdsMode::Absent, BdaBit::Clear, {}, false},
      {"present", vpc::VdsMode::Present, BdaBit::Set, {}, true},
      {"present, granted at 0x12345", vpc::VdsMode::Present, BdaBit::Set, 0x12345, true},
      {"present, granted at 0x12448", vpc::VdsMode::Present, BdaBit::Set, 0x12448, true},
      {"vector set, data byte bit 5 clear", vpc::VdsMode::Present, BdaBit::Clear, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_config.vds = c.vds;
    if (c.granted)
      machine().set_vector(0x4B, VdsGranting(*c.granted));
    if (c.bda == BdaBit::Clear)
      machine().write8({0x40, 0x7B}, machine().read8({0x40, 0x7B}) & ~0x20);
    // With a physical address of our choosing the controller must not run: no bring-up.
    vpc::ProgramResult result = Install(c.granted ? "-d 0x60" : "0x60");
    ASSERT_TRUE(result.resident) << result.stdout_text;

    vpc::FarAddress region = Symbol("DmaRegion");
    hw::VdsDescriptor d = Descriptor();
    uint32_t p = c.granted.value_or(region.linear());
    EXPECT_EQ(d.physical_address, p);
    EXPECT_EQ(Locked(), c.locked ? 1 : 0);
    if (c.locked) {
      EXPECT_EQ(d.region_size, hw::DMA_REGION_SIZE);
      EXPECT_EQ(d.offset, region.offset);
      EXPECT_EQ(d.segment, region.segment);
      EXPECT_EQ(d.buffer_id, 0);
      if (!c.granted) {
        ASSERT_EQ(machine().vds_locks().size(), 1u);
        EXPECT_EQ(machine().vds_locks()[0].size, hw::DMA_REGION_SIZE);
      }
    } else {
      EXPECT_EQ(d.region_size, 0u) << "the descriptor is filled only for a lock";
      EXPECT_TRUE(machine().vds_locks().empty());
    }
    ExpectPlacement(State(), {region.offset, region.segment}, p);
    if (!c.granted) {
      // The controller was given the same addresses.
      api::DriverState s = State();
      EXPECT_EQ(nic().peek_register(hw::REG_TXD_ADDR.offset), s.txd_phys);
      EXPECT_EQ(nic().peek_register(hw::REG_TXS_ADDR.offset), s.txs_phys);
      EXPECT_EQ(nic().peek_register(hw::REG_RX_ADDR.offset), s.rx_phys);
    }
    PowerOff();
  }
}

// A refused lock ends the start-up, whatever code the memory manager gives (0 included: it
// must not pass for success, which would place the rings at physical address 0).
TEST_F(RingTest, RefusedLockEndsTheStartUp) {
  for (uint8_t code : {0x01, 0x00}) {
    SCOPED_TRACE(int(code));
    machine_config.vds = vpc::VdsMode::RefuseLock;
    machine_config.vds_refusal_code = code;
    vpc::ProgramResult result = Install();
    EXPECT_FALSE(result.resident);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_TRUE(machine().vds_locks().empty());
    EXPECT_EQ(machine().read8(Symbol("dma_locked")), 0);
    EXPECT_EQ(nic().counters().register_writes, 0u) << "the controller is never touched";
    PowerOff();
  }
}

// What the bring-up leaves: empty rings, every index 0, and the receive side's first release
// writes 1 to the mailbox.
TEST_F(RingTest, ResetLeavesEmptyRings) {
  InstallUp();
  api::DriverState s = State();
  EXPECT_EQ(s.rx_next, 0);
  EXPECT_EQ(s.rx_mailbox, 0);
  EXPECT_EQ(s.txd_next, 0);
  EXPECT_EQ(s.txd_clean, 0);
  EXPECT_EQ(s.txs_next, 0);
  EXPECT_EQ(s.txs_clean, 0);
  for (uint16_t i = 0; i < hw::RX_ENTRY_COUNT; ++i)
    EXPECT_EQ(ReadFar32(s.rx_ring, uint16_t(i * hw::RX_ENTRY_SIZE)), 0u) << "RxStatus " << i;
  for (uint16_t i = 0; i < hw::TXS_ENTRY_COUNT; ++i)
    EXPECT_EQ(ReadFar32(s.txs_ring, uint16_t(i * 4)), 0u) << "TxStatus " << i;

  Receiver r = NewReceiver();
  Open(1, {}, r);
  nic().clear_access_log();
  Receive({EthernetFrame(0x0800)});
  EXPECT_EQ(WritesOf(hw::REG_RX_CONSUMER.offset), std::vector<uint32_t>{1});
  EXPECT_EQ(State().rx_mailbox, 1);
  EXPECT_EQ(ReadFar32(s.rx_ring, 0) & hw::STATUS_UPDATED, 0u) << "released";
}

}  // namespace
}  // namespace q7test
