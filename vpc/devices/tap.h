// A Linux TAP device as a port of the wire, so that the host's network stack is a real peer.
//
// The device must exist already (made by the caller, typically inside a network namespace with
// `ip tuntap add dev NAME mode tap`). The backend never blocks: frames from the host are taken
// only by poll(), which the machine calls between slices of guest time; frames from the wire
// are written at once and dropped (and counted) when the device cannot take them.
#pragma once

#include <memory>
#include <string>

#include "vpc/devices/wire.h"

namespace vpc {

class TapBackend : public WirePort {
 public:
  // Opens the TAP device NAME. With NETNS (a name under /var/run/netns), the device is looked up
  // inside that network namespace; the calling thread returns to its own namespace afterwards.
  // Returns null with a reason in *error when it cannot.
  static std::unique_ptr<TapBackend> open(Wire& wire, const std::string& name,
                                          const std::string& netns, std::string* error);
  ~TapBackend() override;

  // Puts every frame that the host has sent on the wire, without waiting for more.
  void poll();

  void frame_from_wire(const Frame& frame) override;

  uint64_t frames_from_host() const { return frames_from_host_; }
  uint64_t frames_to_host() const { return frames_to_host_; }
  uint64_t frames_dropped() const { return frames_dropped_; }

 private:
  TapBackend(Wire& wire, int fd);

  Wire& wire_;
  int fd_;
  int port_;
  uint64_t frames_from_host_ = 0;
  uint64_t frames_to_host_ = 0;
  uint64_t frames_dropped_ = 0;
};

}  // namespace vpc
