// Tests of the wire, the built-in peer and the pcap writer (read back by tshark).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "tests/devices/q7_bench.h"
#include "vpc/devices/wire.h"

namespace vpc::testing {
namespace {

constexpr MacAddress kHostMac = {0x02, 0x51, 0x37, 0x00, 0x00, 0x99};
constexpr Ipv4Address kHostIp = {192, 168, 7, 2};
constexpr Ipv4Address kPeerIp = {192, 168, 7, 1};

class WireTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Wire wire{&clock, WireSettings{3 * kMicrosecond, true, true}};
  Peer peer{wire};
  WireRecorder host{wire};
};

TEST_F(WireTest, PeerAnswersArpForItsAddressOnly) {
  host.send(MakeArpRequest(kHostMac, kHostIp, kPeerIp));
  host.send(MakeArpRequest(kHostMac, kHostIp, {192, 168, 7, 9}));
  clock.advance(kMillisecond);
  ASSERT_EQ(host.frames.size(), 1u);
  const Frame& reply = host.frames[0].frame;
  EXPECT_EQ(reply.size(), kMinFrameSize) << "padded on the wire";
  EXPECT_TRUE(std::equal(kHostMac.begin(), kHostMac.end(), reply.begin()));
  auto arp = ParseArp(reply);
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->operation, 2);
  EXPECT_EQ(arp->sender_mac, peer.settings().mac);
  EXPECT_EQ(arp->sender_ip, kPeerIp);
  EXPECT_EQ(arp->target_mac, kHostMac);
  EXPECT_EQ(arp->target_ip, kHostIp);
  // Request at 0 reaches the peer after the latency, the reply leaves after its delay.
  EXPECT_EQ(host.frames[0].time, 3 * kMicrosecond + peer.settings().reply_delay + 3 * kMicrosecond);
  EXPECT_EQ(peer.arrived().size(), 2u);
}

TEST_F(WireTest, PeerAnswersEchoRequestsWithValidChecksums) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  host.send(MakeIcmpEchoRequest(peer.settings().mac, kHostMac, kHostIp, kPeerIp, 0x77, 3, data));
  host.send(MakeIcmpEchoRequest(kHostMac, kHostMac, kHostIp, kPeerIp, 0x77, 4, data));  // not its MAC
  clock.advance(kMillisecond);
  ASSERT_EQ(host.frames.size(), 1u);
  auto echo = ParseIcmpEcho(host.frames[0].frame);
  ASSERT_TRUE(echo) << "checksums must verify";
  EXPECT_EQ(echo->type, 0);
  EXPECT_EQ(echo->src_ip, kPeerIp);
  EXPECT_EQ(echo->dst_ip, kHostIp);
  EXPECT_EQ(echo->id, 0x77);
  EXPECT_EQ(echo->sequence, 3);
  EXPECT_EQ(echo->data, data);
  EXPECT_EQ(peer.echo_replies(), 1u);
}

TEST_F(WireTest, ScriptedFramesLeaveAtTheirTimes) {
  peer.send_at(5 * kMillisecond, MakeEthernetFrame(kHostMac, peer.settings().mac, 0x88B5, {1}));
  peer.send_at(2 * kMillisecond, MakeEthernetFrame(kHostMac, peer.settings().mac, 0x88B5, {2}));
  clock.advance(10 * kMillisecond);
  ASSERT_EQ(host.frames.size(), 2u);
  EXPECT_EQ(host.frames[0].time, 2 * kMillisecond + 3 * kMicrosecond);
  EXPECT_EQ(host.frames[0].frame[14], 2);
  EXPECT_EQ(host.frames[1].time, 5 * kMillisecond + 3 * kMicrosecond);
  EXPECT_EQ(wire.log().size(), 2u);
}

// The controller's transmit ring to the peer and the peer's answer into the receive ring.
using EndToEnd = Q7Bench;

TEST_F(EndToEnd, ControllerPingsThePeer) {
  bring_up();
  const Ipv4Address ours = {192, 168, 7, 2};
  queue(MakeArpRequest(kStation, ours, kPeerIp));
  queue(MakeIcmpEchoRequest(kPeerMac, kStation, ours, kPeerIp, 1, 1, {9, 9, 9}));
  clock.advance(kMillisecond);
  ASSERT_EQ(q7->counters().rx_frames, 2u);
  auto arp = ParseArp(rx_frame(0));
  ASSERT_TRUE(arp);
  EXPECT_EQ(arp->operation, 2);
  EXPECT_EQ(arp->target_mac, kStation);
  Frame reply = rx_frame(1);
  reply.resize(reply.size() - FCS_SIZE);
  auto echo = ParseIcmpEcho(reply);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, 0);
  EXPECT_TRUE(pin.level());
}

// ---- pcap -----------------------------------------------------------------------------------------------

std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

TEST_F(WireTest, PcapIsReadByTsharkAsEthernet) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
  char path[] = "/tmp/q7-wire-XXXXXX.pcap";
  int fd = mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    PcapWriter pcap;
    ASSERT_TRUE(pcap.open(path));
    pcap.attach(wire);
    clock.run_until(1 * kSecond + 250 * kMicrosecond + 7);
    host.send(MakeArpRequest(kHostMac, kHostIp, kPeerIp));  // and the peer's reply
    host.send(MakeIcmpEchoRequest(peer.settings().mac, kHostMac, kHostIp, kPeerIp, 5, 6, {0xAB}));
    Frame llc = MakeEthernetFrame(peer.settings().mac, kHostMac, 46, std::vector<uint8_t>(46, 0xE0));
    host.send(llc);  // an IEEE 802.3 frame: length field, no type
    clock.advance(kMillisecond);
  }
  std::string fields = RunCommand(std::string("tshark -r ") + path +
                           " -T fields -E separator=, -e frame.protocols -e eth.type -e frame.time_epoch 2>/dev/null");
  std::remove(path);
  std::istringstream lines(fields);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u) << fields;
  EXPECT_EQ(rows[0].rfind("eth:ethertype:arp,0x0806,1.000250007", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("eth:ethertype:ip:icmp", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("eth:llc", 0), 0u) << rows[2];
  EXPECT_EQ(rows[3].rfind("eth:ethertype:arp,0x0806,", 0), 0u) << rows[3];
  EXPECT_EQ(rows[4].rfind("eth:ethertype:ip:icmp", 0), 0u) << rows[4];
}

}  // namespace
}  // namespace vpc::testing
