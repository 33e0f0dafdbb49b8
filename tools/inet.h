// The frames pktping sends and understands: Ethernet II, ARP for IPv4, and ICMP echo.
// Plain byte arithmetic, so that it builds for the host's tests as well as for DOS.
#pragma once

#include <stdint.h>

namespace inet {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_ARP = 0x0806;
constexpr uint16_t ETHERNET_HEADER = 14;
// Shorter frames are padded with zeros to this length (without the check sequence).
constexpr uint16_t MIN_FRAME = 60;
constexpr uint16_t ECHO_DATA_SIZE = 32;
// The longest frame built here: an echo request.
constexpr uint16_t MAX_BUILT_FRAME = ETHERNET_HEADER + 20 + 8 + ECHO_DATA_SIZE;

constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

struct Host {
  uint8_t mac[6];
  uint8_t ip[4];
};

uint16_t GetBe16(const uint8_t* p);
bool SameIp(const uint8_t* a, const uint8_t* b);

// The Internet checksum (RFC 1071) of `length` bytes: 0 over a block that holds a valid one.
uint16_t Checksum(const uint8_t* data, uint16_t length);

// Each builds a frame into `frame` (MAX_BUILT_FRAME bytes at least) and returns its length,
// padded to MIN_FRAME.
uint16_t BuildArpRequest(uint8_t* frame, const Host& self, const uint8_t* target_ip);
uint16_t BuildArpReply(uint8_t* frame, const Host& self, const Host& asker);
// Its ECHO_DATA_SIZE data bytes follow from the sequence number, so a reply can be checked.
uint16_t BuildEchoRequest(uint8_t* frame, const Host& self, const Host& target, uint16_t ip_id,
                          uint16_t id, uint16_t sequence);

struct Arp {
  uint16_t operation;
  Host sender;
  uint8_t target_ip[4];
};
// An ARP packet for IPv4 over Ethernet.
bool ParseArp(const uint8_t* frame, uint16_t length, Arp& arp);

struct EchoReply {
  uint16_t id;
  uint16_t sequence;
};
// An ICMP echo reply from `peer_ip` to `self`: unfragmented IPv4, both checksums valid, and the
// data of the request with the same sequence number.
bool ParseEchoReply(const uint8_t* frame, uint16_t length, const Host& self, const uint8_t* peer_ip,
                    EchoReply& reply);

}  // namespace inet
