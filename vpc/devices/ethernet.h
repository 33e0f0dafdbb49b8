// Ethernet frames for the models and their peers: addresses, the frame check sequence, ARP and ICMP echo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpc {

using MacAddress = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;
// A frame as it travels on the wire: destination address first, without preamble or FCS.
using Frame = std::vector<uint8_t>;

constexpr MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kMinFrameSize = 60;  // without FCS; shorter frames are padded on the wire
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;

std::string FormatMac(const MacAddress& mac);
inline bool IsGroupAddress(const uint8_t* mac) { return mac[0] & 1; }

// CRC-32 of IEEE 802.3 (the FCS): reflected, initial value and final inversion all ones.
uint32_t Crc32(const uint8_t* data, size_t length);
// Entry 0..63 of the 64-bit multicast hash: the top six bits of the bit-reversed CRC register
// before its final inversion.
unsigned MulticastHashIndex(const MacAddress& mac);

uint16_t GetBe16(const uint8_t* p);
void PutBe16(uint8_t* p, uint16_t value);
// The Internet checksum (RFC 1071) over LENGTH bytes.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

Frame MakeEthernetFrame(const MacAddress& dst, const MacAddress& src, uint16_t type,
                        const std::vector<uint8_t>& payload);
Frame MakeArpRequest(const MacAddress& sender_mac, const Ipv4Address& sender_ip,
                     const Ipv4Address& target_ip);
Frame MakeIcmpEchoRequest(const MacAddress& dst, const MacAddress& src, const Ipv4Address& src_ip,
                          const Ipv4Address& dst_ip, uint16_t id, uint16_t sequence,
                          const std::vector<uint8_t>& data);

struct ArpPacket {
  uint16_t operation = 0;  // 1 request, 2 reply
  MacAddress sender_mac{};
  Ipv4Address sender_ip{};
  MacAddress target_mac{};
  Ipv4Address target_ip{};
};
std::optional<ArpPacket> ParseArp(const Frame& frame);

struct IcmpEcho {
  uint8_t type = 0;  // 8 request, 0 reply
  Ipv4Address src_ip{};
  Ipv4Address dst_ip{};
  uint16_t id = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> data;
};
// An ICMP echo request or reply with valid IPv4 and ICMP checksums.
std::optional<IcmpEcho> ParseIcmpEcho(const Frame& frame);

}  // namespace vpc
