// The wire between the controller and its peers: a hub on virtual time, a pcap writer and a built-in peer.
#include "vpc/devices/wire.h"

#include <algorithm>

namespace vpc {

// ---- Wire ------------------------------------------------------------------------------------------

Wire::Wire(Clock* clock, WireSettings settings) : events_(clock), settings_(settings) {}

int Wire::attach(WirePort* port) {
  ports_.push_back(port);
  return static_cast<int>(ports_.size() - 1);
}

void Wire::detach(int port) {
  if (port >= 0 && static_cast<size_t>(port) < ports_.size()) ports_[port] = nullptr;
}

void Wire::send(int from, Frame frame) {
  if (settings_.pad_short_frames && frame.size() < kMinFrameSize) frame.resize(kMinFrameSize, 0);
  WireFrame sent{events_.now(), from, std::move(frame)};
  ++frames_sent_;
  for (auto& observer : observers_) observer(sent);
  for (size_t to = 0; to < ports_.size(); ++to) {
    if (static_cast<int>(to) == from || !ports_[to]) continue;
    events_.schedule(sent.time + settings_.latency, [this, to, frame = sent.frame] {
      if (ports_[to]) ports_[to]->frame_from_wire(frame);
    });
  }
  if (settings_.keep_log) log_.push_back(std::move(sent));
}

// ---- PcapWriter ------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kPcapMagicNanoseconds = 0xA1B23C4D;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr uint32_t kSnapLength = 65535;

void PutLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  uint8_t header[24] = {};
  PutLe32(&header[0], kPcapMagicNanoseconds);
  header[4] = 2;  // version 2.4
  header[6] = 4;
  PutLe32(&header[16], kSnapLength);
  PutLe32(&header[20], kLinkTypeEthernet);
  std::fwrite(header, sizeof header, 1, file_);
  std::fflush(file_);
  return true;
}

void PcapWriter::attach(Wire& wire) {
  wire.observe([this](const WireFrame& sent) { write(sent.time, sent.frame); });
}

void PcapWriter::write(VirtualTime time, const Frame& frame) {
  if (!file_) return;
  uint8_t record[16];
  PutLe32(&record[0], static_cast<uint32_t>(time / kSecond));
  PutLe32(&record[4], static_cast<uint32_t>(time % kSecond));
  PutLe32(&record[8], static_cast<uint32_t>(frame.size()));
  PutLe32(&record[12], static_cast<uint32_t>(frame.size()));
  std::fwrite(record, sizeof record, 1, file_);
  std::fwrite(frame.data(), 1, frame.size(), file_);
  std::fflush(file_);  // a capture is read while the machine still runs
}

void PcapWriter::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// ---- Peer --------------------------------------------------------------------------------------------

namespace {

Frame MakeArpReply(const PeerSettings& self, const ArpPacket& request) {
  Frame reply = MakeArpRequest(self.mac, self.ip, request.sender_ip);
  std::copy(request.sender_mac.begin(), request.sender_mac.end(), reply.begin());  // unicast
  PutBe16(&reply[kEthernetHeaderSize + 6], 2);
  std::copy(request.sender_mac.begin(), request.sender_mac.end(), reply.begin() + kEthernetHeaderSize + 18);
  return reply;
}

Frame MakeEchoReply(const Frame& request) {
  Frame reply = request;
  std::copy(request.begin() + 6, request.begin() + 12, reply.begin());
  std::copy(request.begin(), request.begin() + 6, reply.begin() + 6);
  uint8_t* ip = &reply[kEthernetHeaderSize];
  size_t header = (ip[0] & 0xF) * 4u;
  size_t total = GetBe16(&ip[2]);
  std::swap_ranges(ip + 12, ip + 16, ip + 16);
  PutBe16(&ip[10], 0);
  PutBe16(&ip[10], InternetChecksum(ip, header));
  uint8_t* icmp = ip + header;
  icmp[0] = 0;  // echo reply
  PutBe16(&icmp[2], 0);
  PutBe16(&icmp[2], InternetChecksum(icmp, total - header));
  reply.resize(kEthernetHeaderSize + total);  // without the padding of the request
  return reply;
}

}  // namespace

Peer::Peer(Wire& wire, PeerSettings settings)
    : wire_(wire), port_(wire.attach(this)), events_(wire.clock()), settings_(settings) {}

Peer::~Peer() { wire_.detach(port_); }

void Peer::send(Frame frame) { wire_.send(port_, std::move(frame)); }

void Peer::send_at(VirtualTime time, Frame frame) {
  events_.schedule(time, [this, frame = std::move(frame)]() mutable { send(std::move(frame)); });
}

void Peer::frame_from_wire(const Frame& frame) {
  arrived_.push_back({events_.now(), -1, frame});
  VirtualTime reply_at = events_.now() + settings_.reply_delay;
  if (auto arp = ParseArp(frame)) {
    if (settings_.answer_arp && arp->operation == 1 && arp->target_ip == settings_.ip) {
      ++arp_replies_;
      send_at(reply_at, MakeArpReply(settings_, *arp));
    }
    return;
  }
  if (auto echo = ParseIcmpEcho(frame)) {
    bool to_us = std::equal(settings_.mac.begin(), settings_.mac.end(), frame.begin());
    if (settings_.answer_ping && to_us && echo->type == 8 && echo->dst_ip == settings_.ip) {
      ++echo_replies_;
      send_at(reply_at, MakeEchoReply(frame));
    }
  }
}

}  // namespace vpc
