// The virtual PC as the command line sets it up: machine, Q7 controller, wire, its other end, capture, screen.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vpc/devices/ethernet.h"
#include "vpc/devices/q7_controller.h"
#include "vpc/devices/tap.h"
#include "vpc/devices/wire.h"
#include "vpc/machine/machine.h"

namespace vpc::cli {

// The options that every command shares: where programs are, the controller, the wire and the
// far end of it (the built-in peer, or a Linux TAP device), the capture and the keyboard.
struct SessionOptions {
  std::vector<std::string> path;  // empty: the build's driver/ and tools/ folders
  std::string pcap;
  bool trace_regs = false;
  bool nic = true;
  int irq = 11;
  VdsMode vds = VdsMode::Absent;
  std::string tap;    // a TAP device instead of the built-in peer
  std::string netns;  // the network namespace the TAP device is in
  bool peer_given = false;
  Ipv4Address peer_ip = {192, 168, 7, 1};  // the built-in peer's address (169.254.0.1 with --tap)
  std::string keys;
  std::vector<std::pair<VirtualTime, std::string>> keys_at;  // keys typed at a virtual time
  std::vector<std::string> env;  // NAME=VALUE, as SET takes them
  // The clock at boot: the time of day given, else the host's clock with a TAP device (whose
  // far end lives in host time), else the machine's fixed default.
  std::optional<CalendarTime> boot_time;
  uint64_t instruction_limit = 0;  // 0: the machine's own
  std::optional<VirtualTime> time_limit;
};

// The usage lines of the shared options.
extern const char kSessionUsage[];
// With -h or --help after the command's name: prints USAGE and the shared options' lines.
bool AsksForHelp(int argc, char** argv, const char* usage);

// Takes the shared option at ARGV[*I] (and its value) if it is one: 1 taken, 0 not one of them,
// -1 a bad value (reported on standard error).
int ParseSessionOption(int argc, char** argv, int* i, SessionOptions* options);
// Completes the options once all are parsed (defaults that depend on others); false with a
// message on standard error when they do not go together.
bool FinishSessionOptions(SessionOptions* options);

bool ParseIpv4(const std::string& text, Ipv4Address* ip);
bool ParseSeconds(const std::string& text, double* seconds);
std::string FormatIpv4(const Ipv4Address& ip);
// The build directory this executable belongs to (build/vpc/cli/vpc).
std::string BuildDirectory();

class Session {
 public:
  // Builds the machine and plugs everything in; on failure error() says why.
  explicit Session(const SessionOptions& options);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Machine& machine() { return *machine_; }
  Q7Controller* nic() { return nic_; }
  Peer* peer() { return peer_; }
  TapBackend* tap() { return tap_; }
  uint64_t frames_on_wire() const { return wire_ ? wire_->frames_sent() : 0; }
  // "the built-in peer at 192.168.7.1" or "TAP device NAME in network namespace NS".
  std::string far_end() const;

 private:
  SessionOptions options_;
  std::string error_;
  // The machine holds the wire and everything on it (Machine::keep), and lets them go in the
  // order they need.
  std::unique_ptr<Machine> machine_;
  Wire* wire_ = nullptr;
  Q7Controller* nic_ = nullptr;
  Peer* peer_ = nullptr;
  TapBackend* tap_ = nullptr;
};

// The screen as a DOS user sees it, one text row per line, framed in 80 columns.
void PrintScreenTop(std::FILE* out);
void PrintScreenRow(std::FILE* out, const std::string& row);
void PrintScreenBottom(std::FILE* out);

}  // namespace vpc::cli
