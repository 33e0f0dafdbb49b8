// Ethernet II, ARP and ICMP echo frames: building and checking.
#include "inet.h"

namespace inet {
namespace {

// Eight bytes of fixed fields, then a MAC and an IPv4 address for the sender and again for the
// target: 8 + 2 * (6 + 4) = 28.
constexpr uint16_t ARP_PACKET = 28;
constexpr uint16_t IPV4_HEADER = 20;
constexpr uint16_t ICMP_HEADER = 8;
constexpr uint8_t IP_PROTOCOL_ICMP = 1;
constexpr uint8_t ICMP_ECHO_REPLY = 0;
constexpr uint8_t ICMP_ECHO_REQUEST = 8;
constexpr uint8_t TTL = 64;
// Fragment offset and the more-fragments bit: a reply in pieces is not taken.
constexpr uint16_t IP_FRAGMENT_MASK = 0x3FFF;

const uint8_t BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Fills the target hardware address of an ARP request, the very field that the request asks about.
const uint8_t UNKNOWN[6] = {};

// Writes single bytes, so neither the processor's byte order nor the alignment of `p` matters.
void PutBe16(uint8_t* p, uint16_t value) {
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

void Copy(uint8_t* destination, const uint8_t* source, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i)
    destination[i] = source[i];
}

// The Ethernet header; returns where the payload starts.
uint8_t* PutEthernet(uint8_t* frame, const uint8_t* destination, const uint8_t* source, uint16_t type) {
  Copy(frame, destination, 6);
  Copy(frame + 6, source, 6);
  PutBe16(frame + 12, type);
  return frame + ETHERNET_HEADER;
}

// An ARP frame of 14 + 28 = 42 bytes gets 18 zeros; an echo request of 74 bytes passes unchanged.
uint16_t PadFrame(uint8_t* frame, uint16_t length) {
  for (; length < MIN_FRAME; ++length)
    frame[length] = 0;
  return length;
}

// `destination` goes into the Ethernet header and `target_mac` into the ARP body. They differ in a
// request, which is broadcast while its target field stays zero.
uint16_t BuildArp(uint8_t* frame, uint16_t operation, const uint8_t* destination, const Host& self,
                  const uint8_t* target_mac, const uint8_t* target_ip) {
  uint8_t* arp = PutEthernet(frame, destination, self.mac, ETHERTYPE_ARP);
  PutBe16(arp, 1);  // Ethernet
  PutBe16(arp + 2, ETHERTYPE_IPV4);
  arp[4] = 6;
  arp[5] = 4;
  PutBe16(arp + 6, operation);
  Copy(arp + 8, self.mac, 6);
  Copy(arp + 14, self.ip, 4);
  Copy(arp + 18, target_mac, 6);
  Copy(arp + 24, target_ip, 4);
  return PadFrame(frame, ETHERNET_HEADER + ARP_PACKET);
}

// Shared by BuildEchoRequest and ParseEchoReply, which must agree on the pattern. It wraps at 256:
// sequence 0x00FF gives FF, 00, 01 and so on.
uint8_t EchoData(uint16_t sequence, uint16_t index) {
  return uint8_t(sequence + index);
}

}  // namespace

uint16_t GetBe16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}

bool SameIp(const uint8_t* a, const uint8_t* b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Adds big-endian words; an odd last byte counts as the high half of a word. Even 65535 bytes
// cannot overflow the 32-bit sum.
uint16_t Checksum(const uint8_t* data, uint16_t length) {
  uint32_t sum = 0;
  for (uint16_t i = 0; i + 1 < length; i += 2)
    sum += GetBe16(data + i);
  if (length & 1)
    sum += uint32_t(data[length - 1]) << 8;
  // One fold may carry again: 0x1FFFF becomes 0x10000, then 1.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint16_t BuildArpRequest(uint8_t* frame, const Host& self, const uint8_t* target_ip) {
  return BuildArp(frame, ARP_REQUEST, BROADCAST, self, UNKNOWN, target_ip);
}

// The asker is both the Ethernet destination and the ARP target, so the reply is unicast.
uint16_t BuildArpReply(uint8_t* frame, const Host& self, const Host& asker) {
  return BuildArp(frame, ARP_REPLY, asker.mac, self, asker.mac, asker.ip);
}

uint16_t BuildEchoRequest(uint8_t* frame, const Host& self, const Host& target, uint16_t ip_id,
                          uint16_t id, uint16_t sequence) {
  uint8_t* ip = PutEthernet(frame, target.mac, self.mac, ETHERTYPE_IPV4);
  constexpr uint16_t icmp_length = ICMP_HEADER + ECHO_DATA_SIZE;
  ip[0] = 0x45;  // version 4, 5-word header
  ip[1] = 0;
  PutBe16(ip + 2, IPV4_HEADER + icmp_length);
  PutBe16(ip + 4, ip_id);
  PutBe16(ip + 6, 0);
  ip[8] = TTL;
  ip[9] = IP_PROTOCOL_ICMP;
  // The checksum field counts as zero while the header is summed, so the real value goes in last,
  // after the addresses.
  PutBe16(ip + 10, 0);
  Copy(ip + 12, self.ip, 4);
  Copy(ip + 16, target.ip, 4);
  PutBe16(ip + 10, Checksum(ip, IPV4_HEADER));
  uint8_t* icmp = ip + IPV4_HEADER;
  icmp[0] = ICMP_ECHO_REQUEST;
  icmp[1] = 0;
  PutBe16(icmp + 2, 0);
  PutBe16(icmp + 4, id);
  PutBe16(icmp + 6, sequence);
  for (uint16_t i = 0; i < ECHO_DATA_SIZE; ++i)
    icmp[ICMP_HEADER + i] = EchoData(sequence, i);
  // Covers the ICMP header and data, so it has to follow the loop that fills the data.
  PutBe16(icmp + 2, Checksum(icmp, icmp_length));
  return PadFrame(frame, ETHERNET_HEADER + IPV4_HEADER + icmp_length);
}

bool ParseArp(const uint8_t* frame, uint16_t length, Arp& arp) {
  // The length test comes first, so that a short frame is rejected before its type field is read.
  if (length < ETHERNET_HEADER + ARP_PACKET || GetBe16(frame + 12) != ETHERTYPE_ARP)
    return false;
  const uint8_t* p = frame + ETHERNET_HEADER;
  if (GetBe16(p) != 1 || GetBe16(p + 2) != ETHERTYPE_IPV4 || p[4] != 6 || p[5] != 4)
    return false;
  // `arp` is written only once the packet has passed every test.
  arp.operation = GetBe16(p + 6);
  Copy(arp.sender.mac, p + 8, 6);
  Copy(arp.sender.ip, p + 14, 4);
  Copy(arp.target_ip, p + 24, 4);
  return true;
}

bool ParseEchoReply(const uint8_t* frame, uint16_t length, const Host& self, const uint8_t* peer_ip,
                    EchoReply& reply) {
  if (length < ETHERNET_HEADER + IPV4_HEADER || GetBe16(frame + 12) != ETHERTYPE_IPV4)
    return false;
  const uint8_t* ip = frame + ETHERNET_HEADER;
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24 with options.
  uint16_t header = uint16_t((ip[0] & 0x0F) * 4), total = GetBe16(ip + 2);
  // The frame may carry padding behind the datagram, never less than the datagram.
  if ((ip[0] >> 4) != 4 || header < IPV4_HEADER || total < header + ICMP_HEADER ||
      total > length - ETHERNET_HEADER)
    return false;
  // The don't-fragment bit (0x4000) lies outside the mask, so a datagram that carries it still
  // passes.
  if ((GetBe16(ip + 6) & IP_FRAGMENT_MASK) != 0 || ip[9] != IP_PROTOCOL_ICMP ||
      Checksum(ip, header) != 0 || !SameIp(ip + 12, peer_ip) || !SameIp(ip + 16, self.ip))
    return false;
  const uint8_t* icmp = ip + header;
  // Taken from the datagram's own length, which leaves Ethernet padding out of the checksum. It
  // cannot wrap, as `total` was checked against `header` above.
  uint16_t icmp_length = uint16_t(total - header);
  if (icmp[0] != ICMP_ECHO_REPLY || icmp[1] != 0 || Checksum(icmp, icmp_length) != 0 ||
      icmp_length != ICMP_HEADER + ECHO_DATA_SIZE)
    return false;
  // Set before the data is compared, because the expected bytes depend on the sequence; `reply`
  // counts only when the result is true.
  reply.id = GetBe16(icmp + 4);
  reply.sequence = GetBe16(icmp + 6);
  for (uint16_t i = 0; i < ECHO_DATA_SIZE; ++i) {
    if (icmp[ICMP_HEADER + i] != EchoData(reply.sequence, i))
      return false;
  }
  return true;
}

}  // namespace inet
