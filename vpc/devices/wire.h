// The wire between the controller and its peers: a hub on virtual time, a pcap writer and a built-in peer.
//
// Every frame one port sends reaches every other port `latency` later, through a clock event, so a
// port is never called back from inside its own send. Frames travel without preamble and FCS;
// frames shorter than 60 bytes are padded with zeros, as the sending MAC would.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vpc/device.h"
#include "vpc/devices/ethernet.h"
#include "vpc/devices/event_scope.h"

namespace vpc {

class WirePort {
 public:
  virtual ~WirePort() = default;
  virtual void frame_from_wire(const Frame& frame) = 0;
};

struct WireFrame {
  VirtualTime time;  // when it was sent
  int from;          // the port that sent it
  Frame frame;
};

struct WireSettings {
  VirtualTime latency = 0;
  bool pad_short_frames = true;
  bool keep_log = true;  // keep every frame in log() (turn off for long runs)
};

class Wire {
 public:
  explicit Wire(Clock* clock, WireSettings settings = {});

  // Returns the port's number, which it passes to send().
  int attach(WirePort* port);
  void detach(int port);
  void send(int from, Frame frame);

  // Called for every frame at the moment it is sent (a pcap writer, a trace).
  void observe(std::function<void(const WireFrame&)> observer) { observers_.push_back(std::move(observer)); }
  const std::vector<WireFrame>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  uint64_t frames_sent() const { return frames_sent_; }
  Clock* clock() const { return events_.clock(); }

 private:
  EventScope events_;
  WireSettings settings_;
  std::vector<WirePort*> ports_;  // indexed by port number; detached ports are null
  std::vector<std::function<void(const WireFrame&)>> observers_;
  std::vector<WireFrame> log_;
  uint64_t frames_sent_ = 0;
};

// Writes every frame of a wire to a libpcap file (Ethernet link type, nanosecond timestamps of
// virtual time), readable by tshark and Wireshark.
class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  bool open(const std::string& path);  // false with errno set when the file cannot be made
  void attach(Wire& wire);
  void write(VirtualTime time, const Frame& frame);
  void close();

 private:
  std::FILE* file_ = nullptr;
};

struct PeerSettings {
  MacAddress mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  Ipv4Address ip = {192, 168, 7, 1};
  VirtualTime reply_delay = 20 * kMicrosecond;
  bool answer_arp = true;   // ARP requests for `ip`
  bool answer_ping = true;  // ICMP echo requests to `mac` and `ip`
};

// A host on the wire: answers ARP and ICMP echo for its address, sends what a test scripts,
// and records every frame that reaches it.
class Peer : public WirePort {
 public:
  Peer(Wire& wire, PeerSettings settings = {});
  ~Peer() override;

  void send(Frame frame);
  void send_at(VirtualTime time, Frame frame);
  const std::vector<WireFrame>& arrived() const { return arrived_; }
  void clear_arrived() { arrived_.clear(); }
  uint64_t arp_replies() const { return arp_replies_; }
  uint64_t echo_replies() const { return echo_replies_; }
  const PeerSettings& settings() const { return settings_; }

  void frame_from_wire(const Frame& frame) override;

 private:
  Wire& wire_;
  int port_;
  EventScope events_;
  PeerSettings settings_;
  std::vector<WireFrame> arrived_;
  uint64_t arp_replies_ = 0;
  uint64_t echo_replies_ = 0;
};

}  // namespace vpc
