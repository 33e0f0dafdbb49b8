// Ethernet frames for the models and their peers: addresses, the frame check sequence, ARP and ICMP echo.
#include "vpc/devices/ethernet.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vpc {

namespace {

// Builds and takes apart the Ethernet frames that the models and their peers exchange, and
// computes the checksums they carry. The Make functions lay out a payload in network byte order,
// fill in its checksums and wrap it with MakeEthernetFrame; the Parse functions check lengths and
// fields before they copy anything out, and return nullopt for a frame of another kind. Crc32 and
// MulticastHashIndex share one table-driven CRC register and differ in how they finish it.
constexpr size_t kArpSize = 28;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kIcmpHeaderSize = 8;
constexpr uint8_t kIpProtocolIcmp = 1;

// The CRC-32 register after each possible byte (table 0, eight shifts at a time), and after
// it and K zero bytes more (table K), so that eight bytes take eight lookups side by side.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
// Computed at compile time. 0xEDB88320 is the Ethernet CRC polynomial with its bits reversed,
// matching a register that shifts right. Byte 0x80, for example, shifts down to 1 in seven steps,
// and the eighth turns it into 0xEDB88320, so that is t[0][0x80].
constexpr CrcTables kCrcTables = [] {
  CrcTables t{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t reg = byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0);
    t[0][byte] = reg;
  }
  // Each table is made from the one before by pushing one more zero byte through, so k must go
  // upwards.
  for (int k = 1; k < 8; ++k)
    for (uint32_t byte = 0; byte < 256; ++byte) t[k][byte] = (t[k - 1][byte] >> 8) ^ t[0][t[k - 1][byte] & 0xFF];
  return t;
}();

// Returns the raw register, without the final inversion, because the multicast hash needs it that
// way. With no data that is the starting value 0xFFFFFFFF.
uint32_t CrcRegister(const uint8_t* data, size_t length) {
  const CrcTables& t = kCrcTables;
  uint32_t reg = 0xFFFFFFFF;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    // The register is folded into the first four bytes only. Assembling them by shifts gives the
    // same value on a host of either byte order and needs no alignment; the cast on the fourth
    // byte keeps its shift out of the int sign bit.
    uint32_t low = reg ^ uint32_t(data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint32_t(data[i + 3]) << 24);
    // A byte's table number is the count of bytes that follow it in the group: the first has seven
    // after it and uses t[7], the last uses t[0].
    reg = t[7][low & 0xFF] ^ t[6][low >> 8 & 0xFF] ^ t[5][low >> 16 & 0xFF] ^ t[4][low >> 24] ^ t[3][data[i + 4]] ^
          t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
  }
  // Takes the bytes left over one at a time: 60 bytes are seven groups of eight and four single
  // steps.
  for (; i < length; ++i) reg = (reg >> 8) ^ t[0][(reg ^ data[i]) & 0xFF];
  return reg;
}

uint32_t ReverseBits(uint32_t value) {
  uint32_t result = 0;
  for (int i = 0; i < 32; ++i) result |= ((value >> i) & 1u) << (31 - i);
  return result;
}

void PutMac(uint8_t* p, const MacAddress& mac) { std::copy(mac.begin(), mac.end(), p); }
void PutIp(uint8_t* p, const Ipv4Address& ip) { std::copy(ip.begin(), ip.end(), p); }
MacAddress GetMac(const uint8_t* p) { return {p[0], p[1], p[2], p[3], p[4], p[5]}; }
Ipv4Address GetIp(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

std::string FormatMac(const MacAddress& mac) {
  // Six pairs of digits and five colons make 17 characters, plus the closing NUL.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

uint32_t Crc32(const uint8_t* data, size_t length) { return ~CrcRegister(data, length); }

unsigned MulticastHashIndex(const MacAddress& mac) {
  // Reversing and keeping the top six bits gives the register's low six bits in opposite order, an
  // index from 0 to 63. Low bits 000001 give 32.
  return ReverseBits(CrcRegister(mac.data(), mac.size())) >> 26;
}

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

// Running it over data that already holds its correct checksum gives 0, which is how ParseIcmpEcho
// verifies both headers. When building, the checksum field must still be zero.
uint16_t InternetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += GetBe16(data + i);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (length & 1) sum += static_cast<uint32_t>(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries have been folded back in, repeatedly because a fold can carry again: 0x1FFFF
  // becomes 0x10000 and then 1.
  return static_cast<uint16_t>(~sum);
}

Frame MakeEthernetFrame(const MacAddress& dst, const MacAddress& src, uint16_t type,
                        const std::vector<uint8_t>& payload) {
  // Just header and payload: no padding to the Ethernet minimum and no frame check sequence are
  // added.
  Frame frame(kEthernetHeaderSize + payload.size());
  PutMac(&frame[0], dst);
  PutMac(&frame[6], src);
  PutBe16(&frame[12], type);
  std::copy(payload.begin(), payload.end(), frame.begin() + kEthernetHeaderSize);
  return frame;
}

Frame MakeArpRequest(const MacAddress& sender_mac, const Ipv4Address& sender_ip,
                     const Ipv4Address& target_ip) {
  std::vector<uint8_t> arp(kArpSize);
  PutBe16(&arp[0], 1);       // Ethernet
  PutBe16(&arp[2], kEtherTypeIpv4);
  // The lengths of the two address kinds, 6 bytes for a MAC and 4 for IPv4; ParseArp insists on
  // the same values.
  arp[4] = 6;
  arp[5] = 4;
  PutBe16(&arp[6], 1);       // request
  PutMac(&arp[8], sender_mac);
  PutIp(&arp[14], sender_ip);
  PutIp(&arp[24], target_ip);  // target MAC stays zero
  return MakeEthernetFrame(kBroadcastMac, sender_mac, kEtherTypeArp, arp);
}

Frame MakeIcmpEchoRequest(const MacAddress& dst, const MacAddress& src, const Ipv4Address& src_ip,
                          const Ipv4Address& dst_ip, uint16_t id, uint16_t sequence,
                          const std::vector<uint8_t>& data) {
  std::vector<uint8_t> ip(kIpv4HeaderSize + kIcmpHeaderSize + data.size());
  // Version 4 and a header of five 4-byte words, that is 20 bytes without options.
  ip[0] = 0x45;
  // Covers the IP header too: 32 bytes of data give 60. The field has 16 bits, so data may be at
  // most 65507 bytes.
  PutBe16(&ip[2], static_cast<uint16_t>(ip.size()));
  ip[8] = 64;  // TTL
  ip[9] = kIpProtocolIcmp;
  PutIp(&ip[12], src_ip);
  PutIp(&ip[16], dst_ip);
  // Covers the IP header alone and comes after its other fields are set, as a later change would
  // make it wrong.
  PutBe16(&ip[10], InternetChecksum(ip.data(), kIpv4HeaderSize));
  uint8_t* icmp = &ip[kIpv4HeaderSize];
  icmp[0] = 8;  // echo request
  PutBe16(&icmp[4], id);
  PutBe16(&icmp[6], sequence);
  std::copy(data.begin(), data.end(), icmp + kIcmpHeaderSize);
  // Covers the data as well, so it has to follow the copy.
  PutBe16(&icmp[2], InternetChecksum(icmp, kIcmpHeaderSize + data.size()));
  return MakeEthernetFrame(dst, src, kEtherTypeIpv4, ip);
}

std::optional<ArpPacket> ParseArp(const Frame& frame) {
  // Longer frames pass, since short packets are padded on the wire. The operation is returned
  // unchecked, so the caller tells requests from replies.
  if (frame.size() < kEthernetHeaderSize + kArpSize) return std::nullopt;
  if (GetBe16(&frame[12]) != kEtherTypeArp) return std::nullopt;
  const uint8_t* arp = &frame[kEthernetHeaderSize];
  if (GetBe16(&arp[0]) != 1 || GetBe16(&arp[2]) != kEtherTypeIpv4 || arp[4] != 6 || arp[5] != 4)
    return std::nullopt;
  return ArpPacket{GetBe16(&arp[6]), GetMac(&arp[8]), GetIp(&arp[14]), GetMac(&arp[18]),
                   GetIp(&arp[24])};
}

std::optional<IcmpEcho> ParseIcmpEcho(const Frame& frame) {
  if (frame.size() < kEthernetHeaderSize + kIpv4HeaderSize + kIcmpHeaderSize) return std::nullopt;
  if (GetBe16(&frame[12]) != kEtherTypeIpv4) return std::nullopt;
  const uint8_t* ip = &frame[kEthernetHeaderSize];
  // The low four bits count 4-byte words: 5 means 20 bytes, and 15, the most, means 60.
  size_t header = (ip[0] & 0xF) * 4u;
  size_t total = GetBe16(&ip[2]);
  // The order protects the reads: header is held within total and total within the frame before
  // the checksum walks over the header.
  if ((ip[0] >> 4) != 4 || header < kIpv4HeaderSize || total < header + kIcmpHeaderSize ||
      kEthernetHeaderSize + total > frame.size() || ip[9] != kIpProtocolIcmp ||
      InternetChecksum(ip, header) != 0)
    return std::nullopt;
  const uint8_t* icmp = ip + header;
  // Measured from the IP total length, not the frame size, so padding after the packet stays out
  // of the checksum and the data.
  size_t icmp_length = total - header;
  // Type 0 is an echo reply and 8 a request; other ICMP messages are turned away.
  if ((icmp[0] != 0 && icmp[0] != 8) || InternetChecksum(icmp, icmp_length) != 0) return std::nullopt;
  IcmpEcho echo;
  echo.type = icmp[0];
  echo.src_ip = GetIp(&ip[12]);
  echo.dst_ip = GetIp(&ip[16]);
  echo.id = GetBe16(&icmp[4]);
  echo.sequence = GetBe16(&icmp[6]);
  echo.data.assign(icmp + kIcmpHeaderSize, icmp + icmp_length);
  return echo;
}

}  // namespace vpc
