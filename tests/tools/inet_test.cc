// pktping's frames: what it builds is what the device models' parsers read, and what it takes
// as an echo reply is exactly a well-formed reply to its own request.
#include "inet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vpc/devices/ethernet.h"

namespace {

using vpc::Frame;

// Each Host is a MAC followed by an IPv4 address. The two differ in both, so a builder that mixes
// up sender and target fails the address checks.
const inet::Host kSelf = {{0x02, 0x51, 0x37, 0x00, 0x00, 0x02}, {192, 168, 7, 2}};
const inet::Host kPeer = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {192, 168, 7, 1}};

// Runs a builder that needs only the two hosts and trims the buffer to the length it returns. The
// 0xEE fill makes a byte the builder forgot to write show up as something other than zero.
Frame Built(uint16_t (*build)(uint8_t*, const inet::Host&, const inet::Host&)) {
  Frame frame(inet::MAX_BUILT_FRAME + 32, 0xEE);
  frame.resize(build(frame.data(), kSelf, kPeer));
  return frame;
}

// The buffer is exactly MAX_BUILT_FRAME long, so that constant must cover a whole echo request.
// 0x4321 is the echo identifier that the tests expect back; 0x1234 differs from it so that a swap
// of the two arguments is noticed.
Frame EchoRequest(uint16_t sequence) {
  Frame frame(inet::MAX_BUILT_FRAME, 0xEE);
  frame.resize(inet::BuildEchoRequest(frame.data(), kSelf, kPeer, 0x1234, 0x4321, sequence));
  return frame;
}

// What a host answers to the request: addresses swapped, type 0, checksums redone.
Frame ReplyTo(const Frame& request) {
  Frame reply = request;
  // Both swaps read from the untouched request, so neither address is overwritten before it has
  // been copied.
  std::copy(request.begin() + 6, request.begin() + 12, reply.begin());
  std::copy(request.begin(), request.begin() + 6, reply.begin() + 6);
  uint8_t* ip = reply.data() + 14;
  std::copy(request.begin() + 30, request.begin() + 34, ip + 12);
  std::copy(request.begin() + 26, request.begin() + 30, ip + 16);
  // The checksum covers its own field, which must be zero while the sum is taken; the same holds
  // for ICMP below.
  ip[10] = ip[11] = 0;
  vpc::PutBe16(ip + 10, vpc::InternetChecksum(ip, 20));
  uint8_t* icmp = ip + 20;
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  // The ICMP length comes from the IPv4 total length less a 20-byte header without options, so any
  // Ethernet padding stays out of the sum.
  vpc::PutBe16(icmp + 2, vpc::InternetChecksum(icmp, vpc::GetBe16(ip + 2) - 20));
  return reply;
}

// Lets a case alter an IPv4 header field and still pass the checksum, so that the refusal comes
// from the field itself. The header starts at 14 and its checksum is at 14 + 10 = 24.
void FixIpChecksum(Frame& f) {
  f[24] = f[25] = 0;
  vpc::PutBe16(&f[24], vpc::InternetChecksum(&f[14], 20));
}

// The same for ICMP, which starts at 14 + 20 = 34. The length is fixed, so the frame must still
// hold all its echo data.
void FixIcmpChecksum(Frame& f) {
  f[36] = f[37] = 0;
  vpc::PutBe16(&f[36], vpc::InternetChecksum(&f[34], 8 + inet::ECHO_DATA_SIZE));
}

TEST(PktpingFrames, EchoRequestIsAValidRequestThatTheModelsRead) {
  Frame frame = EchoRequest(7);
  EXPECT_EQ(frame.size(), inet::MAX_BUILT_FRAME);
  auto echo = vpc::ParseIcmpEcho(frame);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->type, 8);
  EXPECT_EQ(echo->id, 0x4321);
  EXPECT_EQ(echo->sequence, 7);
  EXPECT_EQ(echo->src_ip, (vpc::Ipv4Address{192, 168, 7, 2}));
  EXPECT_EQ(echo->dst_ip, (vpc::Ipv4Address{192, 168, 7, 1}));
  EXPECT_EQ(echo->data.size(), inet::ECHO_DATA_SIZE);
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 6, kPeer.mac));
  EXPECT_EQ(vpc::GetBe16(&frame[12]), vpc::kEtherTypeIpv4);
}

TEST(PktpingFrames, ArpFramesArePaddedAndAddressedAsArpRequires) {
  Frame request(inet::MAX_BUILT_FRAME, 0xEE);
  request.resize(inet::BuildArpRequest(request.data(), kSelf, kPeer.ip));
  ASSERT_EQ(request.size(), inet::MIN_FRAME);
  EXPECT_TRUE(std::all_of(request.begin(), request.begin() + 6, [](uint8_t b) { return b == 0xFF; }));
  // The ARP packet ends at 14 + 28 = 42. As the buffer held 0xEE, zeros from there on prove that
  // the builder wrote the padding.
  EXPECT_TRUE(std::all_of(request.begin() + 42, request.end(), [](uint8_t b) { return b == 0; }));
  auto arp = vpc::ParseArp(request);
  ASSERT_TRUE(arp.has_value());
  EXPECT_EQ(arp->operation, 1);
  EXPECT_EQ(arp->sender_ip, (vpc::Ipv4Address{192, 168, 7, 2}));
  EXPECT_EQ(arp->target_ip, (vpc::Ipv4Address{192, 168, 7, 1}));

  Frame reply = Built(inet::BuildArpReply);
  ASSERT_EQ(reply.size(), inet::MIN_FRAME);
  EXPECT_TRUE(std::equal(reply.begin(), reply.begin() + 6, kPeer.mac));  // unicast to the asker
  arp = vpc::ParseArp(reply);
  ASSERT_TRUE(arp.has_value());
  EXPECT_EQ(arp->operation, 2);
  EXPECT_EQ(arp->sender_mac, (vpc::MacAddress{0x02, 0x51, 0x37, 0x00, 0x00, 0x02}));
  EXPECT_EQ(arp->target_mac, (vpc::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(arp->target_ip, (vpc::Ipv4Address{192, 168, 7, 1}));

  inet::Arp parsed;
  ASSERT_TRUE(inet::ParseArp(reply.data(), uint16_t(reply.size()), parsed));
  EXPECT_EQ(parsed.operation, inet::ARP_REPLY);
  EXPECT_TRUE(inet::SameIp(parsed.sender.ip, kSelf.ip));
  // One byte short of the 42 that the Ethernet header and ARP packet take.
  EXPECT_FALSE(inet::ParseArp(reply.data(), 41, parsed));
}

TEST(PktpingFrames, ChecksumOfAnOddLengthPadsWithZero) {
  const uint8_t data[] = {0x45, 0x00, 0x01};
  EXPECT_EQ(inet::Checksum(data, 3), vpc::InternetChecksum(data, 3));
  // The last byte counts as the high half of a word: 0x4500 + 0x0100 = 0x4600, whose complement is
  // 0xB9FF.
  EXPECT_EQ(inet::Checksum(data, 3), uint16_t(~(0x4500 + 0x0100)));
}

// One edit made in place to a good reply, and whether the parser must still take the result.
struct ReplyCase {
  std::string name;
  std::function<void(Frame&)> change;
  bool accepted;
};

TEST(PktpingFrames, EchoReplyIsTakenOnlyWhenWellFormedAndOurs) {
  // Lengths matter in both directions: bytes added behind the datagram are ignored, but one byte
  // fewer leaves the IPv4 total length reaching past the frame. In the fragment case, 0x20 in byte
  // 20 sets the more-fragments flag.
  const std::vector<ReplyCase> cases = {
      {"as answered", [](Frame&) {}, true},
      {"padded behind the datagram", [](Frame& f) { f.resize(f.size() + 20, 0); }, true},
      {"an echo request", [](Frame& f) { f[34] = 8; }, false},
      {"IPv4 checksum wrong", [](Frame& f) { f[24] ^= 1; }, false},
      {"ICMP checksum wrong", [](Frame& f) { f[36] ^= 1; }, false},
      {"data changed, checksum fixed", [](Frame& f) { f[50] ^= 1; FixIcmpChecksum(f); }, false},
      // The data follow from the sequence number: another request's reply is not taken.
      {"sequence changed, checksum fixed",
       [](Frame& f) { vpc::PutBe16(&f[40], 4); FixIcmpChecksum(f); }, false},
      {"from another host",
       [](Frame& f) { f[29] = 9; FixIpChecksum(f); }, false},
      {"to another host",
       [](Frame& f) { f[33] = 9; FixIpChecksum(f); }, false},
      {"a fragment", [](Frame& f) { f[20] = 0x20; FixIpChecksum(f); }, false},
      {"not ICMP", [](Frame& f) { f[23] = 17; FixIpChecksum(f); }, false},
      {"total length past the frame",
       [](Frame& f) { f.resize(f.size() - 1); }, false},
      {"truncated inside the IPv4 header", [](Frame& f) { f.resize(30); }, false},
      {"not IPv4", [](Frame& f) { f[12] = 0x86; f[13] = 0xDD; }, false},
      {"IP version 6 in the header", [](Frame& f) { f[14] = 0x65; FixIpChecksum(f); }, false},
  };
  for (const auto& c : cases) {
    // A fresh reply for each case keeps edits from adding up. Its sequence number is 3, so the
    // case that writes 4 really changes it.
    Frame reply = ReplyTo(EchoRequest(3));
    c.change(reply);
    inet::EchoReply parsed{};
    bool accepted = inet::ParseEchoReply(reply.data(), uint16_t(reply.size()), kSelf, kPeer.ip, parsed);
    EXPECT_EQ(accepted, c.accepted) << c.name;
    // The parsed fields are checked only after acceptance; nothing is expected of them when the
    // reply is refused.
    if (accepted) {
      EXPECT_EQ(parsed.id, 0x4321) << c.name;
      EXPECT_EQ(parsed.sequence, 3) << c.name;
    }
  }
}

}  // namespace
