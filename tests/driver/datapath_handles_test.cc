// access_type and release_type, and the receive filters they and the multicast list program:
// the MAC control value of the highest mode and the multicast hash.
#include <algorithm>
#include <cstring>

#include "datapath_fixture.h"
#include "hw/regs.h"
#include "vpc/devices/ethernet.h"

namespace q7test {
namespace {

using api::ErrorCode;

// Type bytes are in wire order, high byte first, as they stand at offset 12 of a frame.
const std::vector<uint8_t> kIpv4 = {0x08, 0x00};
const std::vector<uint8_t> kArp = {0x08, 0x06};

// Results are folded into one int: handles run from 0 to 9 and error codes start at 0x100, so a
// single EXPECT_EQ tells which of the two came back and what it was.
class HandleTest : public DatapathTest {
 protected:
  // The result of access_type: the handle, or the error code with carry set as 0x100 + code.
  int Result(const vpc::Registers& out) { return out.carry() ? 0x100 + out.dh() : out.ax(); }
  int Err(ErrorCode code) { return 0x100 + int(code); }
  // The defaults, type 0xFFFF and number 0, are accepted for both classes, so a test that leaves
  // them out exercises only the class and the type bytes.
  int Register(uint8_t if_class, const std::vector<uint8_t>& type, uint16_t if_type = 0xFFFF,
               uint8_t if_number = 0) {
    return Result(AccessType(if_class, type, receiver_, if_type, if_number));
  }
  vpc::FarAddress receiver_{0x1234, 0x5678};  // never called in these tests
};

TEST_F(HandleTest, HandlesAreGivenOutFromNineDownAndReused) {
  InstallUp();
  EXPECT_EQ(Register(1, kIpv4), 9);
  EXPECT_EQ(Register(1, kArp), 8);
  EXPECT_FALSE(ReleaseType(8).carry());
  // The search takes the highest free slot, not the one after the last handed out.
  EXPECT_EQ(Register(1, {0x80, 0x35}), 8) << "the released handle comes back while 9 is open";
  // One-byte types cannot equal the two-byte ones already open, because the lengths differ. These
  // eight fill the last of the ten slots.
  for (int expected = 7; expected >= 0; --expected)
    EXPECT_EQ(Register(1, {uint8_t(expected)}), expected);
  // 0x99 is not registered yet, so the full table is the only ground for refusal. The next call
  // has two grounds, and the duplicate must be the one reported.
  EXPECT_EQ(Register(1, {0x99}), Err(ErrorCode::NO_SPACE));
  EXPECT_EQ(Register(1, kIpv4), Err(ErrorCode::TYPE_INUSE)) << "a duplicate, with the table full";

  api::DriverState state = State();
  // Handle 9 has stayed open since the first call, so this also shows that the later registrations
  // and refusals left its entry alone.
  const api::HandleEntry& entry = state.handle_table[9];
  EXPECT_EQ(entry.in_use, 1);
  EXPECT_EQ(entry.if_class, 1);
  EXPECT_EQ(entry.type_len, 2);
  EXPECT_EQ(0, std::memcmp(entry.type, kIpv4.data(), 2));
  EXPECT_EQ(entry.receiver.segment, receiver_.segment);
  EXPECT_EQ(entry.receiver.offset, receiver_.offset);
  // A new handle starts in mode 3 without any set_rcv_mode call.
  EXPECT_EQ(entry.rcv_mode, 3);

  // Bad handles: past the table, far past it, and one already released.
  EXPECT_FALSE(ReleaseType(3).carry());
  // 10 is the first index past the ten entries, 0xFFFF the largest handle value, and 3 a valid
  // index whose entry is no longer in use.
  for (uint16_t handle : {10, 0xFFFF, 3}) {
    vpc::Registers out = ReleaseType(handle);
    EXPECT_TRUE(out.carry()) << handle;
    EXPECT_EQ(out.dh(), uint8_t(ErrorCode::BAD_HANDLE)) << handle;
  }
}

TEST_F(HandleTest, ChecksComeInOrderAndAFailureChangesNothing) {
  struct Case {
    std::string args;
    uint8_t if_class;
    uint16_t if_type;
    uint8_t if_number;
    size_t type_len;
    int expected;  // handle, or 0x100 + error code
  };
  const int kNoClass = 0x100 + int(ErrorCode::NO_CLASS);
  const int kNoType = 0x100 + int(ErrorCode::NO_TYPE);
  const int kNoNumber = 0x100 + int(ErrorCode::NO_NUMBER);
  const int kBadType = 0x100 + int(ErrorCode::BAD_TYPE);
  // Rows that fail carry the later faults as well, so the code shows which check ran first. Class
  // 2 with type 0x0001, number 1 and length 9 is wrong in all four and must give NO_CLASS; mending
  // one argument at a time moves the answer on to NO_TYPE, NO_NUMBER and BAD_TYPE. Lengths 0 and 8
  // are the accepted limits.
  const Case cases[] = {
      {"0x60", 1, 0xFFFF, 0, 2, 9},
      {"0x60", 11, 0x00FF, 0, 2, 9},
      {"-i 0x60", 1, 0xFFFF, 0, 2, 9},
      {"-i 0x60", 11, 0xFFFF, 0, 2, 9},
      {"0x60", 0, 0xFFFF, 0, 2, kNoClass},
      {"0x60", 2, 0xFFFF, 0, 2, kNoClass},
      {"0x60", 12, 0xFFFF, 0, 2, kNoClass},
      {"0x60", 2, 0x0001, 1, 9, kNoClass},   // the class first
      {"0x60", 1, 0x0001, 1, 9, kNoType},    // then the type
      {"0x60", 1, 0x00FF, 1, 9, kNoNumber},  // then the number
      {"0x60", 1, 0xFFFF, 0, 9, kBadType},   // then the length
      {"0x60", 1, 0xFFFF, 0, 8, 9},
      {"0x60", 1, 0xFFFF, 0, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " class " + std::to_string(c.if_class) + " type " +
                 std::to_string(c.if_type) + " number " + std::to_string(c.if_number) +
                 " length " + std::to_string(c.type_len));
    // Each row gets its own installation, which is why every success expects handle 9.
    InstallUp(c.args);
    api::DriverState before = State();
    std::vector<uint8_t> type(c.type_len, 0x42);
    EXPECT_EQ(Register(c.if_class, type, c.if_type, c.if_number), c.expected);
    if (c.expected >= 0x100) {
      api::DriverState after = State();
      // The whole table is compared, so a refused call may not leave even a partly filled entry
      // behind.
      EXPECT_EQ(0, std::memcmp(&before.handle_table, &after.handle_table, sizeof before.handle_table));
      EXPECT_EQ(after.hw_rcv_mode, before.hw_rcv_mode);
    }
    PowerOff();
  }
}

// The handles run 9, 8, 7, 6, 5 with two refusals in between, so a refused duplicate uses up no
// slot.
TEST_F(HandleTest, DuplicatesAreSameClassLengthAndBytes) {
  InstallUp();
  EXPECT_EQ(Register(1, kIpv4), 9);
  EXPECT_EQ(Register(1, kIpv4), Err(ErrorCode::TYPE_INUSE));
  EXPECT_EQ(Register(11, kIpv4), 8) << "the same bytes under the other class";
  EXPECT_EQ(Register(1, {0x08, 0x00, 0x45}), 7) << "a longer type that begins with it";
  EXPECT_EQ(Register(1, {}), 6);
  EXPECT_EQ(Register(1, {}), Err(ErrorCode::TYPE_INUSE)) << "two empty types are equal";
  EXPECT_EQ(Register(11, {}), 5);
}

TEST_F(HandleTest, NullReceiverIsOpenButNeverReceives) {
  InstallUp();
  Receiver catch_all = NewReceiver();
  EXPECT_EQ(Open(1, {}, catch_all), 9);
  EXPECT_EQ(Result(AccessType(1, kIpv4, {0, 0})), 8);
  EXPECT_EQ(State().handle_table[8].in_use, 1);

  Receive({EthernetFrame(0x0800)});
  EXPECT_EQ(Frames(catch_all).size(), 1u) << "the lower handle takes what 8 cannot";
  EXPECT_EQ(State().statistics.packets_in, 1u);
}

// The MAC control register for every receive mode, with -p, at half duplex and with the link
// lost.
TEST_F(HandleTest, MacControlFollowsTheHighestMode) {
  struct Case {
    std::string args;
    bool full_duplex;
    int mode;  // 0: no handle opened; otherwise one handle, set to this mode
    uint32_t expected;
  };
  // Read the values as steps: mode 2 adds 0x2, mode 3 adds 0x04000000, mode 5 adds 0x02000000, and
  // mode 6 adds 0x8000 unless -p is given. Half duplex drops 0x20. Mode 4 gives the same value as
  // mode 3, so this register cannot tell them apart.
  const Case cases[] = {
      {"0x60", true, 0, 0x20001CED},  {"0x60", true, 1, 0x20001CED},
      {"0x60", true, 2, 0x20001CEF},  {"0x60", true, 3, 0x24001CEF},
      {"0x60", true, 4, 0x24001CEF},  {"0x60", true, 5, 0x26001CEF},
      {"0x60", true, 6, 0x26009CEF},  {"-p 0x60", true, 6, 0x26001CEF},
      {"-p 0x60", true, 5, 0x26001CEF}, {"0x60", false, 3, 0x24001CCF},
      {"0x60", false, 6, 0x26009CCF}, {"0x60", false, 0, 0x20001CCD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + (c.full_duplex ? " full" : " half") + " mode " + std::to_string(c.mode));
    // The partner is set before InstallUp so that the link comes up with this duplex.
    q7_config.phy.partner.full_duplex = c.full_duplex;
    InstallUp(c.args);
    if (c.mode != 0) {
      Receiver r = NewReceiver();
      uint16_t handle = Open(1, {}, r);
      // Open already leaves the handle in mode 3, so that row checks the value reached without a
      // mode call.
      if (c.mode != 3) {
        EXPECT_FALSE(SetRcvMode(handle, uint16_t(c.mode)).carry());
      }
    }
    EXPECT_EQ(State().hw_rcv_mode, c.mode);
    EXPECT_EQ(nic().peek_register(hw::REG_MAC_CONTROL.offset), c.expected);

    // Losing the link clears the receiver bit and nothing else.
    nic().clear_access_log();
    nic().phy().unplug();
    machine().advance(10 * vpc::kMillisecond);
    EXPECT_EQ(State().link_up, 0);
    // The one-element vector demands exactly one write. It is expected in modes 0 and 1 too, and a
    // repeated write of the same value would fail.
    EXPECT_EQ(WritesOf(hw::REG_MAC_CONTROL.offset),
              std::vector<uint32_t>{c.expected & ~hw::MAC_RECEIVE_ENABLE});
    PowerOff();
  }
}

TEST_F(HandleTest, ReleaseDoesNotLowerTheMode) {
  InstallUp();
  Receiver r = NewReceiver();
  // The names refer to the modes, not the handle numbers: low is handle 9 and high is handle 8.
  uint16_t low = Open(1, kIpv4, r);
  uint16_t high = Open(1, kArp, r);
  EXPECT_FALSE(SetRcvMode(high, 6).carry());
  EXPECT_EQ(nic().peek_register(hw::REG_MAC_CONTROL.offset), 0x26009CEFu);

  // Clearing the log here leaves only writes made by the release to be counted below.
  nic().clear_access_log();
  EXPECT_FALSE(ReleaseType(high).carry());
  EXPECT_EQ(State().hw_rcv_mode, 6);
  EXPECT_TRUE(WritesOf(hw::REG_MAC_CONTROL.offset).empty());

  // The next recomputation brings it down; one that finds the mode unchanged writes nothing.
  EXPECT_FALSE(SetRcvMode(low, 3).carry());
  EXPECT_EQ(nic().peek_register(hw::REG_MAC_CONTROL.offset), 0x24001CEFu);
  nic().clear_access_log();
  // The freed slot 8 is handed out again and starts in mode 3. Handle 9 is in mode 3 as well, so
  // the highest mode stays 3 and no write is due.
  EXPECT_EQ(Open(11, {}, r), high);
  EXPECT_TRUE(WritesOf(hw::REG_MAC_CONTROL.offset).empty());
}

// The hash entry of each listed address, as the registers show it, and the filter it opens.
TEST_F(HandleTest, MulticastHashEntries) {
  using Mac = vpc::MacAddress;
  const Mac all_hosts = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const Mac ipv6 = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Mac bridges = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};
  // Another address on all_hosts's entry (31), found with the model's own hash.
  Mac same_entry = all_hosts;
  // The search starts at 2 because last byte 1 is all_hosts itself.
  for (same_entry[5] = 2; vpc::MulticastHashIndex(same_entry) != 31; ++same_entry[5]) {
  }
  struct Case {
    std::vector<Mac> list;
    uint32_t hash0, hash1;
  };
  // Entries 0 to 31 are the bits of hash0 and 32 to 63 those of hash1. 0x80000000 in hash0 is
  // entry 31, 0x02000000 is entry 25, and 0x40000000 in hash1 is entry 62. Two addresses on one
  // entry set a single bit, as the last row shows.
  const Case cases[] = {
      {{}, 0, 0},
      {{all_hosts}, 0x80000000, 0},
      {{ipv6}, 0, 0x40000000},
      {{broadcast}, 0, 0x80000000},
      {{bridges}, 0x02000000, 0},
      {{all_hosts, ipv6, broadcast, bridges}, 0x82000000, 0xC0000000},
      {{all_hosts, same_entry}, 0x80000000, 0},
  };
  // One installation serves all rows, so each list must replace the one before: the ipv6 row
  // expects hash0 back at 0 after all_hosts had set it. The last row's list stays in force for the
  // receive check at the end.
  InstallUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.list.size()) + " addresses");
    std::vector<uint8_t> bytes;
    for (const Mac& mac : c.list)
      bytes.insert(bytes.end(), mac.begin(), mac.end());
    // The extra byte keeps the allocation from being zero bytes long for the empty list.
    vpc::FarAddress list = machine().client_alloc(bytes.size() + 1);
    machine().write_bytes(list, bytes);
    vpc::Registers in = machine().client_registers();
    in.es = list.segment;
    in.set_di(list.offset);
    // CX carries the length in bytes, not the number of addresses: four addresses give 24.
    in.set_cx(uint16_t(bytes.size()));
    ASSERT_FALSE(CallPacket(Function::SET_MULTICAST_LIST, in).carry());
    EXPECT_EQ(nic().peek_register(hw::REG_MCAST_HASH_0.offset), c.hash0);
    EXPECT_EQ(nic().peek_register(hw::REG_MCAST_HASH_1.offset), c.hash1);
  }

  // In mode 4 the list lets its groups in, and only those.
  Receiver r = NewReceiver();
  // The handle is a class 1 catch-all, so type matching turns neither frame away and the count
  // below depends on the multicast filter.
  EXPECT_FALSE(SetRcvMode(Open(1, {}, r), 4).carry());
  Mac other_group = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x09};
  // A group that hashed to entry 31 would pass the filter without being listed, and the test would
  // prove nothing.
  ASSERT_NE(vpc::MulticastHashIndex(other_group), 31u);
  // 46 bytes of payload and the 14-byte header make the 60-byte minimum frame.
  std::vector<uint8_t> payload(46, 0);
  Receive({vpc::MakeEthernetFrame(same_entry, peer_settings.mac, 0x0800, payload),
           vpc::MakeEthernetFrame(other_group, peer_settings.mac, 0x0800, payload)});
  std::vector<std::vector<uint8_t>> frames = Frames(r);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::equal(same_entry.begin(), same_entry.end(), frames[0].begin()));
}

}  // namespace
}  // namespace q7test
