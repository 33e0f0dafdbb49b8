// send_pkt: the records in the transmit data area, the space rules and the bounded wait, the
// counters that the reclaim advances, refusals, the NetWare conversion and the frames on the
// wire.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "datapath_fixture.h"
#include "hw/regs.h"

namespace q7test {
namespace {

using api::ErrorCode;

// A frame of LENGTH bytes whose bytes count up from SEED (addresses and type included).
std::vector<uint8_t> Bytes(size_t length, uint8_t seed = 1) {
  std::vector<uint8_t> frame(length);
  for (size_t i = 0; i < length; ++i)
    frame[i] = uint8_t(seed + i);
  return frame;
}

// As it must appear on the wire: the MAC pads short frames.
vpc::Frame OnWire(std::vector<uint8_t> frame) {
  if (frame.size() < vpc::kMinFrameSize)
    frame.resize(vpc::kMinFrameSize, 0);
  return frame;
}

class TransmitTest : public DatapathTest {
 protected:
  // Sends frames of these lengths and lets the controller finish them, so that the area is
  // empty again with txd_next moved on.
  void Prefill(const std::vector<size_t>& lengths) {
    for (size_t length : lengths)
      ASSERT_FALSE(SendPkt(Bytes(length, 0x80)).carry()) << length;
    machine().advance(5 * vpc::kMillisecond);
  }
  void ExpectRefused(const vpc::Registers& out) {
    EXPECT_TRUE(out.carry());
    EXPECT_EQ(out.dh(), uint8_t(ErrorCode::CANT_SEND));
  }
};

// Where a record goes for each position of txd_next that matters.
TEST_F(TransmitTest, RecordLayout) {
  struct Case {
    const char* name;
    std::vector<size_t> prefill;
    size_t length;
    uint16_t header;            // offset of the TxHeader
    uint16_t first, first_len;  // the frame bytes: one piece, or two when wrapped
    uint16_t second_len;        // bytes at offset 0
    uint16_t next;              // txd_next afterwards
  };
  const std::vector<size_t> to_10000(10, 996);  // records of 1000 bytes
  std::vector<size_t> to_10236 = to_10000;
  to_10236.push_back(232);
  const Case cases[] = {
      {"60 bytes at 0", {}, 60, 0, 4, 60, 0, 64},
      {"61 bytes take 68", {60}, 61, 64, 68, 61, 0, 132},
      {"length 0", {}, 0, 0, 4, 0, 0, 4},
      {"header at 10236, frame at 0", to_10236, 100, 10236, 0, 100, 0, 100},
      {"wrap at 10000", to_10000, 300, 10000, 10004, 236, 64, 64},
      {"exact end", to_10000, 236, 10000, 10004, 236, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q7_config.tx_wire_timing = false;
    InstallUp();
    Prefill(c.prefill);
    ASSERT_EQ(State().txd_next, c.header);
    nic().clear_access_log();
    wire().clear_log();
    std::vector<uint8_t> frame = Bytes(c.length);
    ASSERT_FALSE(SendPkt(frame).carry());

    api::DriverState s = State();
    EXPECT_EQ(s.txd_next, c.next);
    EXPECT_EQ(WritesOf(hw::REG_TXD_PRODUCER.offset), std::vector<uint32_t>{c.next / 4u});
    EXPECT_EQ(ReadFar32(s.txd_area, c.header), c.length) << "the header holds the length alone";
    std::vector<uint8_t> stored = ReadFar(s.txd_area, c.first, c.first_len);
    if (c.second_len) {
      std::vector<uint8_t> rest = ReadFar(s.txd_area, 0, c.second_len);
      stored.insert(stored.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(stored, frame);
    machine().advance(vpc::kMillisecond);
    if (c.length >= 14) {
      ASSERT_EQ(wire().log().size(), 1u);
      EXPECT_EQ(wire().log()[0].frame, OnWire(frame));
    }
    PowerOff();
  }
}

// The largest record that the free space takes is exactly length + 4; one dword more waits for
// the controller to report a frame.
TEST_F(TransmitTest, FreeSpaceExactlyLengthPlusFour) {
  for (size_t length : {232, 233}) {
    SCOPED_TRACE(length);
    q7_config.phy.partner.speed = vpc::LinkSpeed::Mbps10;  // the first frame takes ~1 ms
    InstallUp();
    for (int i = 0; i < 10; ++i)
      ASSERT_FALSE(SendPkt(Bytes(996)).carry());  // records of 1000 bytes
    ASSERT_EQ(State().txd_clean, 0) << "nothing reported yet";
    ASSERT_FALSE(SendPkt(Bytes(length)).carry());
    uint64_t spent = machine().last_call().instructions;
    if (length == 232)
      EXPECT_LT(spent, 2000u) << "no wait";
    else
      EXPECT_GT(spent, 6000u) << "at least one pause";
    EXPECT_EQ(State().txd_clean != 0, length == 233);
    PowerOff();
  }
}

// 31 frames queued and none reported: the 32nd waits through every retry, then gives up with
// nothing queued.
TEST_F(TransmitTest, ThirtyOneQueuedThenCantSend) {
  InstallUp();
  nic().faults().tx_status_skipped = vpc::kForever;
  for (int i = 0; i < 31; ++i)
    ASSERT_FALSE(SendPkt(Bytes(60, uint8_t(i))).carry()) << i;
  machine().advance(vpc::kMillisecond);
  api::DriverState before = State();
  EXPECT_EQ(before.txs_next, 31);
  EXPECT_EQ(before.txs_clean, 0);
  nic().clear_access_log();

  uint32_t pause = Symbol("hw::SpinWait()").linear();
  int pauses = machine().count_range(pause, pause + 1);
  ExpectRefused(SendPkt(Bytes(60)));
  EXPECT_EQ(machine().range_entries(pauses), 65521u) << "a pause after each of 65,521 failed checks";
  // 2000 turns of a loop whose counter lives in memory: at least its update and the branch.
  EXPECT_GE(machine().last_call().instructions, 65521u * 2000u * 2u);
  api::DriverState after = State();
  EXPECT_EQ(after.txd_next, before.txd_next);
  EXPECT_EQ(after.txs_next, before.txs_next);
  EXPECT_TRUE(WritesOf(hw::REG_TXD_PRODUCER.offset).empty());
  EXPECT_EQ(nic().counters().tx_frames, 31u);
}

// Statistics of sent frames advance when the next frame is sent, before it is queued.
TEST_F(TransmitTest, CountersAdvanceWithTheNextSend) {
  q7_config.phy.partner.speed = vpc::LinkSpeed::Mbps10;
  InstallUp();
  for (int i = 0; i < 9; ++i)
    ASSERT_FALSE(SendPkt(Bytes(60)).carry());
  ASSERT_FALSE(SendPkt(Bytes(10)).carry());  // too short for the MAC: reported as failed
  machine().advance(10 * vpc::kMillisecond);
  EXPECT_EQ(nic().counters().tx_frames, 9u);
  api::Statistics st = State().statistics;
  EXPECT_EQ(st.packets_out, 0u);
  EXPECT_EQ(st.errors_out, 0u);

  ASSERT_FALSE(SendPkt(Bytes(100)).carry());
  st = State().statistics;
  EXPECT_EQ(st.packets_out, 9u);
  EXPECT_EQ(st.bytes_out, 9u * 60u);
  EXPECT_EQ(st.errors_out, 1u);
  EXPECT_EQ(State().txs_clean, 10);
}

// Refusals change nothing: no record, no mailbox write, the caller's buffer as it was.
TEST_F(TransmitTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string args;
    size_t length;
    bool unplug;
    bool reset_fails;  // the delayed bring-up fails at every call
  };
  const Case cases[] = {
      {"link down", "0x60", 60, true, false},
      {"board not up", "-d 0x60", 60, false, true},
      {"2048 bytes", "-n 0x60", 2048, false, false},
      {"65535 bytes", "-n 0x60", 65535, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q7_config = {};
    if (c.reset_fails) {
      q7_config.faults.idle_stuck_bits = 0x10;  // the soft reset never ends
      q7_config.faults.idle_stuck_reads = vpc::kForever;
      peer();
      ASSERT_TRUE(Install(c.args).resident);
    } else {
      InstallUp(c.args);
    }
    if (c.unplug) {
      nic().phy().unplug();
      machine().advance(10 * vpc::kMillisecond);
      ASSERT_EQ(State().link_up, 0);
    }
    // An IPX frame, so that -n would convert it if it got that far.
    std::vector<uint8_t> frame = Bytes(64);
    frame[12] = 0x81;
    frame[13] = 0x37;
    api::DriverState before = State();
    nic().clear_access_log();
    vpc::FarAddress buffer;
    ExpectRefused(SendPkt(frame, &buffer, int(c.length)));
    api::DriverState after = State();
    EXPECT_EQ(after.txd_next, before.txd_next);
    EXPECT_EQ(after.txs_next, before.txs_next);
    EXPECT_EQ(after.statistics.packets_out, before.statistics.packets_out);
    EXPECT_TRUE(WritesOf(hw::REG_TXD_PRODUCER.offset).empty());
    EXPECT_EQ(machine().read_bytes(buffer, frame.size()), frame);
    PowerOff();
  }
}

// The sending half of the NetWare conversion, in the caller's buffer and on the wire.
TEST_F(TransmitTest, NetwareConversion) {
  struct Case {
    std::string args;
    size_t length;
    uint8_t type_hi, type_lo;
    uint8_t byte12, byte13;  // expected afterwards
  };
  const Case cases[] = {
      {"-n 0x60", 60, 0x81, 0x37, 0x00, 0x26},  // IPX length 0x0025 rounded up to even
      {"-n 0x60", 18, 0x81, 0x37, 0x00, 0x26},
      {"-n 0x60", 17, 0x81, 0x37, 0x81, 0x37},  // too short to hold the IPX length
      {"-n 0x60", 60, 0x81, 0x38, 0x81, 0x38},
      {"0x60", 60, 0x81, 0x37, 0x81, 0x37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + std::to_string(c.length) + " bytes");
    InstallUp(c.args);
    std::vector<uint8_t> frame = Bytes(c.length);
    frame[12] = c.type_hi;
    frame[13] = c.type_lo;
    if (c.length >= 18) {
      frame[16] = 0x00;
      frame[17] = 0x25;
    }
    wire().clear_log();
    vpc::FarAddress buffer;
    ASSERT_FALSE(SendPkt(frame, &buffer).carry());
    machine().advance(vpc::kMillisecond);
    std::vector<uint8_t> expected = frame;
    expected[12] = c.byte12;
    expected[13] = c.byte13;
    EXPECT_EQ(machine().read_bytes(buffer, c.length), expected) << "the caller's buffer";
    ASSERT_EQ(wire().log().size(), 1u);
    EXPECT_EQ(wire().log()[0].frame, OnWire(expected));
    PowerOff();
  }
}

// Frames sent through send_pkt are on the wire byte for byte, as the capture file holds them.
TEST_F(TransmitTest, FramesInTheCaptureFile) {
  const std::string path = ::testing::TempDir() + "datapath_transmit.pcap";
  q7_config.tx_wire_timing = false;
  InstallUp();
  vpc::PcapWriter pcap;
  ASSERT_TRUE(pcap.open(path));
  pcap.attach(wire());
  // Lengths that wrap the area more than once, with odd remainders.
  std::vector<std::vector<uint8_t>> sent;
  const size_t lengths[] = {60, 61, 62, 63, 1514, 1513, 999, 1500, 1511, 1400, 777, 1514, 1514};
  for (int round = 0; round < 2; ++round)
    for (size_t length : lengths) {
      sent.push_back(Bytes(length, uint8_t(sent.size() * 7)));
      ASSERT_FALSE(SendPkt(sent.back()).carry());
      machine().advance(100 * vpc::kMicrosecond);
    }
  pcap.close();

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 24u);
  auto u32 = [&](size_t at) {
    return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24);
  };
  std::vector<std::vector<uint8_t>> captured;
  for (size_t at = 24; at + 16 <= file.size();) {
    uint32_t length = u32(at + 8);
    captured.emplace_back(file.begin() + long(at + 16), file.begin() + long(at + 16 + length));
    at += 16 + length;
  }
  ASSERT_EQ(captured.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(captured[i], OnWire(sent[i])) << "frame " << i;
  EXPECT_GT(State().statistics.packets_out, 20u);
}

// Driver instructions of one send_pkt call, entry to return (printed).
TEST_F(TransmitTest, SendPktCost) {
  q7_config.phy.partner.speed = vpc::LinkSpeed::Mbps10;  // the frames stay in flight a while
  InstallUp();
  int range = machine().count_range(ImageBegin(), ImageEnd());
  ASSERT_FALSE(SendPkt(Bytes(60)).carry());
  machine().advance(5 * vpc::kMillisecond);
  uint64_t before = machine().range_instructions(range);
  ASSERT_FALSE(SendPkt(Bytes(60)).carry());  // with one frame to reclaim
  uint64_t reclaiming = machine().range_instructions(range) - before;
  before = machine().range_instructions(range);
  ASSERT_FALSE(SendPkt(Bytes(1514)).carry());  // nothing to reclaim yet
  uint64_t plain = machine().range_instructions(range) - before;
  std::printf("[ measure  ] send_pkt: %llu driver instructions, %llu when it reclaims one frame\n",
              (unsigned long long)plain, (unsigned long long)reclaiming);
}

}  // namespace
}  // namespace q7test
