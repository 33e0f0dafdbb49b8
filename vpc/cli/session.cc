// The virtual PC as the command line sets it up: machine, Q7 controller, wire, its other end, capture, screen.
#include "vpc/cli/session.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "vpc/devices/event_scope.h"

namespace vpc::cli {

const char kSessionUsage[] =
    "  --path DIR        look for programs in DIR, which is also a drive (C:, D:, ... in\n"
    "                    order; may be repeated; default: the build's driver/ and tools/)\n"
    "  --pcap FILE       write every frame on the wire to FILE (libpcap)\n"
    "  --tap NAME        put the Linux TAP device NAME on the wire instead of the built-in\n"
    "                    peer (it must exist; needs root or access to /dev/net/tun)\n"
    "  --netns NS        the network namespace the TAP device is in\n"
    "  --peer IP         the built-in peer's address (default 192.168.7.1; with --tap,\n"
    "                    the address to ping, default 169.254.0.1)\n"
    "  --keys TEXT       type TEXT on the keyboard before the first program runs; {Esc},\n"
    "                    {Enter}, {F1}..{F12}, {Up}, {Ctrl-C}, ... name keys, {{ is {\n"
    "  --trace-regs      print every controller register access to standard error\n"
    "  --vds MODE        Virtual DMA Services: absent (default), present, refuse\n"
    "  --irq N           the controller's interrupt line (default 11)\n"
    "  --no-nic          no controller on the PCI bus\n";

namespace {

constexpr PciLocation kNicLocation{1, 1, 0};
constexpr Ipv4Address kTapPeerIp = {169, 254, 0, 1};

// The TAP device's frames come onto the wire every millisecond of virtual time. The kernel on
// the other side lives in host time (its answers, its ARP and carrier timers), so virtual time
// is kept from running ahead of host time; else an idle guest would see seconds pass in a
// moment and give up on answers that are on their way.
class TapPump {
 public:
  TapPump(Clock* clock, TapBackend& tap)
      : events_(clock), tap_(tap), virtual_start_(clock->now()), host_start_(std::chrono::steady_clock::now()) {
    schedule();
  }

 private:
  void schedule() {
    events_.schedule(events_.now() + kMillisecond, [this] {
      auto host = std::chrono::steady_clock::now() - host_start_;
      auto ahead = std::chrono::nanoseconds(events_.now() - virtual_start_) - host;
      if (ahead > std::chrono::nanoseconds(0))
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(ahead, std::chrono::milliseconds(100)));
      tap_.poll();
      schedule();
    });
  }

  EventScope events_;
  TapBackend& tap_;
  VirtualTime virtual_start_;
  std::chrono::steady_clock::time_point host_start_;
};

}  // namespace

bool AsksForHelp(int argc, char** argv, const char* usage) {
  if (argc <= 2 || (std::strcmp(argv[2], "-h") != 0 && std::strcmp(argv[2], "--help") != 0)) return false;
  std::printf("%s%s", usage, kSessionUsage);
  return true;
}

bool ParseIpv4(const std::string& text, Ipv4Address* ip) {
  unsigned a, b, c, d;
  char end;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *ip = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
  return true;
}

std::string FormatIpv4(const Ipv4Address& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

std::string BuildDirectory() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().parent_path().parent_path().string();
  return VPC_BUILD_DIR;
}

int ParseSessionOption(int argc, char** argv, int* i, SessionOptions* o) {
  std::string a = argv[*i];
  auto value = [&]() -> const char* {
    if (*i + 1 >= argc) {
      std::fprintf(stderr, "vpc: %s needs a value\n", a.c_str());
      return nullptr;
    }
    return argv[++*i];
  };
  static const struct {
    const char* name;
    std::string SessionOptions::*field;
  } kTextOptions[] = {{"--pcap", &SessionOptions::pcap}, {"--tap", &SessionOptions::tap}, {"--netns", &SessionOptions::netns}};
  for (const auto& option : kTextOptions)
    if (a == option.name) {
      const char* v = value();
      if (!v) return -1;
      o->*option.field = v;
      return 1;
    }
  if (a == "--path") {
    const char* v = value();
    if (!v) return -1;
    o->path.push_back(v);
  } else if (a == "--peer") {
    const char* v = value();
    if (!v) return -1;
    if (!ParseIpv4(v, &o->peer_ip)) {
      std::fprintf(stderr, "vpc: --peer takes an IPv4 address such as 192.168.7.1\n");
      return -1;
    }
    o->peer_given = true;
  } else if (a == "--keys" || a == "--key") {
    const char* v = value();
    if (!v) return -1;
    std::string error;
    if (!ParseKeys(v, &error)) {
      std::fprintf(stderr, "vpc: --keys: %s\n", error.c_str());
      return -1;
    }
    o->keys += v;
  } else if (a == "--trace-regs") {
    o->trace_regs = true;
  } else if (a == "--no-nic") {
    o->nic = false;
  } else if (a == "--irq") {
    const char* v = value();
    if (!v) return -1;
    char* end;
    long irq = std::strtol(v, &end, 10);
    if (*v == '\0' || *end != '\0' || irq < 0 || irq > 15) {
      std::fprintf(stderr, "vpc: --irq takes 0 to 15\n");
      return -1;
    }
    o->irq = int(irq);
  } else if (a == "--vds") {
    const char* v = value();
    if (!v) return -1;
    std::string mode = v;
    if (mode == "absent") {
      o->vds = VdsMode::Absent;
    } else if (mode == "present") {
      o->vds = VdsMode::Present;
    } else if (mode == "refuse") {
      o->vds = VdsMode::RefuseLock;
    } else {
      std::fprintf(stderr, "vpc: --vds takes absent, present or refuse\n");
      return -1;
    }
  } else {
    return 0;
  }
  return 1;
}

bool FinishSessionOptions(SessionOptions* o) {
  if (!o->netns.empty() && o->tap.empty()) {
    std::fprintf(stderr, "vpc: --netns names the namespace of a --tap device\n");
    return false;
  }
  if (!o->tap.empty() && !o->peer_given) o->peer_ip = kTapPeerIp;
  if (o->path.empty()) {
    for (const char* folder : {"driver", "tools"}) {
      std::filesystem::path dir = std::filesystem::path(BuildDirectory()) / folder;
      if (std::filesystem::is_directory(dir)) o->path.push_back(dir.string());
    }
  }
  return true;
}

Session::Session(const SessionOptions& options) : options_(options) {
  MachineConfig config;
  config.program_path = options.path;
  config.vds = options.vds;
  config.guard_allows_caller_memory = true;  // buffers that programs hand the driver are theirs
  config.shell_prompt = true;
  machine_ = std::make_unique<Machine>(config);
  // Kept before the wire, so that it goes after the wire that calls it.
  PcapWriter* pcap = nullptr;
  if (!options.pcap.empty()) {
    pcap = &machine_->keep(std::make_unique<PcapWriter>());
    if (!pcap->open(options.pcap)) {
      error_ = "cannot write " + options.pcap + ": " + std::strerror(errno);
      return;
    }
  }
  WireSettings wire_settings;
  wire_settings.keep_log = false;  // a long run would keep every frame
  wire_ = &machine_->keep(std::make_unique<Wire>(&machine_->clock(), wire_settings));
  if (pcap) pcap->attach(*wire_);
  if (options.nic) {
    Q7Config q7;
    q7.interrupt_line = uint8_t(options.irq);
    // The card's own address, as its EEPROM holds it (locally administered, our prefix).
    q7.eeprom_address = MacAddress{0x02, 0x51, 0x37, 0x00, 0x10, 0x01};
    nic_ = &machine_->emplace_device<Q7Controller>(kNicLocation, options.irq, q7);
    nic_->set_access_log(false);
    nic_->connect(*wire_);
    if (options.trace_regs) nic_->set_trace(&std::cerr);
  }
  if (options.tap.empty()) {
    PeerSettings peer;
    peer.ip = options.peer_ip;
    peer_ = &machine_->keep(std::make_unique<Peer>(*wire_, peer));
  } else {
    std::string why;
    auto tap = TapBackend::open(*wire_, options.tap, options.netns, &why);
    if (!tap) {
      error_ = "cannot attach TAP device " + options.tap + ": " + why;
      return;
    }
    tap_ = &machine_->keep(std::move(tap));
    machine_->keep(std::make_unique<TapPump>(&machine_->clock(), *tap_));
  }
  std::string error;
  std::optional<std::vector<uint16_t>> keys = ParseKeys(options.keys, &error);  // checked when parsed
  for (uint16_t key : keys.value_or(std::vector<uint16_t>{})) machine_->press_key(key);
}

std::string Session::far_end() const {
  if (!options_.tap.empty())
    return "TAP device " + options_.tap + (options_.netns.empty() ? "" : " in network namespace " + options_.netns);
  return "the built-in peer at " + FormatIpv4(options_.peer_ip);
}

void PrintScreenTop(std::FILE* out) { std::fprintf(out, "+%s+\n", std::string(Console::kColumns, '-').c_str()); }
void PrintScreenRow(std::FILE* out, const std::string& row) {
  // Characters outside printable ASCII (code page 437's graphics) show as '.'.
  std::string text = row.substr(0, Console::kColumns);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
  std::fprintf(out, "|%-*s|\n", Console::kColumns, text.c_str());
}
void PrintScreenBottom(std::FILE* out) { PrintScreenTop(out); }

}  // namespace vpc::cli
