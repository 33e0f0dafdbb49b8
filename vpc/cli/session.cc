// The virtual PC as the command line sets it up: machine, Q7 controller, wire, its other end, capture, screen.
#include "vpc/cli/session.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "vpc/devices/event_scope.h"

namespace vpc::cli {

// Turns the options that the commands share into a running virtual PC. ParseSessionOption takes
// them one at a time into a SessionOptions, FinishSessionOptions then settles the defaults that
// depend on other options, and the Session constructor builds the machine from the result:
// capture, wire, controller, far end and finally the keys. With a TAP device as the far end,
// TapPump moves its frames and holds virtual time back to host time. Small parsers and the screen
// printing helpers complete it.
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
    "  --keys-at S=TEXT  type TEXT when S seconds of virtual time have passed (may be\n"
    "                    repeated); until then a program waiting for a key waits\n"
    "  --env NAME=VALUE  a variable of every program's environment, beside COMSPEC and\n"
    "                    PATH (may be repeated); 'set NAME=VALUE' as a command line\n"
    "                    does the same for the programs after it\n"
    "  --boot-time HH:MM:SS  the clock at power-on (default 00:00:00 on 1 June 1996;\n"
    "                    with --tap the host's date and time)\n"
    "  --instruction-limit N  stop a program that runs more than N guest instructions\n"
    "                    (default 2000000000)\n"
    "  --time-limit S    stop a program that runs more than S seconds of virtual time\n"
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
  // Both clocks are read here, so that later only the time passed since this moment is compared,
  // not the clocks themselves.
  TapPump(Clock* clock, TapBackend& tap)
      : events_(clock), tap_(tap), virtual_start_(clock->now()), host_start_(std::chrono::steady_clock::now()) {
    schedule();
  }

 private:
  // Each event books the next one a millisecond of virtual time later, so the pump keeps itself
  // going. If 5 ms of virtual time have passed in 2 ms of host time, it sleeps for 3 ms; if host
  // time is in front, it doesn't sleep at all.
  void schedule() {
    events_.schedule(events_.now() + kMillisecond, [this] {
      auto host = std::chrono::steady_clock::now() - host_start_;
      auto ahead = std::chrono::nanoseconds(events_.now() - virtual_start_) - host;
      // One sleep lasts at most 100 ms; a larger lead is worked off over the events that follow.
      if (ahead > std::chrono::nanoseconds(0))
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(ahead, std::chrono::milliseconds(100)));
      // Polled after the sleep, so frames that came in meanwhile are picked up now rather than an
      // event later.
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

// A number of seconds: digits with an optional fraction, nothing else.
bool ParseSeconds(const std::string& text, double* seconds) {
  // strtod alone would also take signs, exponents, hex, "inf" and leading blanks; the character
  // check keeps them out.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end;
  *seconds = std::strtod(text.c_str(), &end);
  // Text such as "1.2.3" or "." leaves strtod short of the end and fails here. The bound keeps
  // seconds * kSecond below 1e18, which fits a 64-bit VirtualTime. The output is written even when
  // the result is false.
  return *end == '\0' && *seconds < 1e9;
}

// argv[1] is the command's name, so help is recognised only as the word right after it.
bool AsksForHelp(int argc, char** argv, const char* usage) {
  if (argc <= 2 || (std::strcmp(argv[2], "-h") != 0 && std::strcmp(argv[2], "--help") != 0)) return false;
  std::printf("%s%s", usage, kSessionUsage);
  return true;
}

bool ParseIpv4(const std::string& text, Ipv4Address* ip) {
  unsigned a, b, c, d;
  char end;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4) return false;
  // Three digits can still reach 999, so the range is checked before the numbers are cut to bytes.
  // The output stays untouched on failure.
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  *ip = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
  return true;
}

std::string FormatIpv4(const Ipv4Address& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
}

// Walks up three levels from the executable, from build/vpc/cli/vpc to build, and falls back on
// the compiled-in directory when the link can't be read.
std::string BuildDirectory() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().parent_path().parent_path().string();
  return VPC_BUILD_DIR;
}

int ParseSessionOption(int argc, char** argv, int* i, SessionOptions* o) {
  std::string a = argv[*i];
  // Steps *i onto the value, which is why it may be called only once per option; the caller's loop
  // then moves on from there. On a missing value *i stays and the message is already printed.
  auto value = [&]() -> const char* {
    if (*i + 1 >= argc) {
      std::fprintf(stderr, "vpc: %s needs a value\n", a.c_str());
      return nullptr;
    }
    return argv[++*i];
  };
  // Options that merely store their text, paired with the member each one fills; another such
  // option needs only a row here.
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
    // Lets FinishSessionOptions tell an address that was asked for from the default, even if the
    // two are equal.
    o->peer_given = true;
  } else if (a == "--keys" || a == "--key") {
    const char* v = value();
    if (!v) return -1;
    std::string error;
    // Parsed here only to report mistakes early. The text itself is kept, and the Session
    // constructor parses it again to get the key codes.
    if (!ParseKeys(v, &error)) {
      std::fprintf(stderr, "vpc: --keys: %s\n", error.c_str());
      return -1;
    }
    // Repeated options add up: "dir" and then "{Enter}" type as "dir{Enter}". Each piece must be
    // valid by itself.
    o->keys += v;
  } else if (a == "--keys-at") {
    const char* v = value();
    if (!v) return -1;
    std::string text = v, error;
    // Splits at the first '=', so the text may hold more of them: "2.5=a=b" types "a=b" at 2.5
    // seconds.
    size_t equals = text.find('=');
    double seconds = -1;
    if (equals == std::string::npos || !ParseSeconds(text.substr(0, equals), &seconds)) {
      std::fprintf(stderr, "vpc: --keys-at takes SECONDS=TEXT, such as 2.5={Esc}\n");
      return -1;
    }
    if (!ParseKeys(text.substr(equals + 1), &error)) {
      std::fprintf(stderr, "vpc: --keys-at: %s\n", error.c_str());
      return -1;
    }
    // Seconds become nanoseconds: 2.5 is stored as 2500000000.
    o->keys_at.emplace_back(VirtualTime(seconds * kSecond), text.substr(equals + 1));
  } else if (a == "--env") {
    const char* v = value();
    if (!v) return -1;
    // A scratch list, used only to see whether SetVariable accepts the text; the Session
    // constructor applies it to the real environment.
    std::vector<std::pair<std::string, std::string>> check;
    if (!SetVariable(check, v)) {
      std::fprintf(stderr, "vpc: --env takes NAME=VALUE\n");
      return -1;
    }
    o->env.push_back(v);
  } else if (a == "--boot-time") {
    const char* v = value();
    if (!v) return -1;
    unsigned h, m, sec;
    char end;
    if (std::sscanf(v, "%2u:%2u:%2u%c", &h, &m, &sec, &end) != 3 || h > 23 || m > 59 || sec > 59) {
      std::fprintf(stderr, "vpc: --boot-time takes HH:MM:SS, such as 08:30:00\n");
      return -1;
    }
    // Only the time of day is given, so the date keeps CalendarTime's defaults unless
    // FinishSessionOptions puts in the host's.
    o->boot_time = CalendarTime{};
    o->boot_time->hour = uint8_t(h);
    o->boot_time->minute = uint8_t(m);
    o->boot_time->second = uint8_t(sec);
  } else if (a == "--instruction-limit") {
    const char* v = value();
    if (!v) return -1;
    char* end;
    // strtoull reports overflow through errno and doesn't clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The first character must be a digit because strtoull accepts "-1" and wraps it to a huge
    // number. Zero is refused since in SessionOptions it stands for the machine's own limit.
    if (*v < '0' || *v > '9' || *end != '\0' || errno || n == 0) {
      std::fprintf(stderr, "vpc: --instruction-limit takes a number of instructions above 0\n");
      return -1;
    }
    o->instruction_limit = n;
  } else if (a == "--time-limit") {
    const char* v = value();
    if (!v) return -1;
    double seconds;
    if (!ParseSeconds(v, &seconds) || seconds <= 0) {
      std::fprintf(stderr, "vpc: --time-limit takes seconds of virtual time above 0, such as 30 or 0.5\n");
      return -1;
    }
    o->time_limit = VirtualTime(seconds * kSecond);
  } else if (a == "--trace-regs") {
    o->trace_regs = true;
  } else if (a == "--no-nic") {
    o->nic = false;
  } else if (a == "--irq") {
    const char* v = value();
    if (!v) return -1;
    char* end;
    long irq = std::strtol(v, &end, 10);
    // An empty value needs its own test: strtol would give 0 with nothing left over. The range is
    // checked while the number is still a long, before it is narrowed to int.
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
    // *i hasn't moved, so the caller can try the same word as an option of its own.
    return 0;
  }
  return 1;
}

// Call once after the last option: it reads tap, peer_given and path, which a later option could
// still change.
bool FinishSessionOptions(SessionOptions* o) {
  if (!o->netns.empty() && o->tap.empty()) {
    std::fprintf(stderr, "vpc: --netns names the namespace of a --tap device\n");
    return false;
  }
  if (!o->tap.empty()) {
    // Two runs that start at the same moment would give a TCP stack the same ports and sequence
    // numbers, which the kernel on the other side may still hold.
    std::time_t now = std::time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // struct tm counts years from 1900 and months from 0, so 96 and 5 become 1996 and June.
    CalendarTime host{uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                      uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec)};
    // A time of day given by the user stands, and only the date comes from the host.
    if (o->boot_time) {
      o->boot_time->year = host.year;
      o->boot_time->month = host.month;
      o->boot_time->day = host.day;
    } else {
      o->boot_time = host;
    }
    // A value that fails the check is dropped whole, and the machine starts with its default
    // clock.
    if (!ValidCalendarTime(*o->boot_time)) o->boot_time.reset();
  }
  if (!o->tap.empty() && !o->peer_given) o->peer_ip = kTapPeerIp;
  if (o->path.empty()) {
    // The order matters, as folders become drives in turn: driver comes before tools. A folder
    // that doesn't exist is left out and takes no drive.
    for (const char* folder : {"driver", "tools"}) {
      std::filesystem::path dir = std::filesystem::path(BuildDirectory()) / folder;
      if (std::filesystem::is_directory(dir)) o->path.push_back(dir.string());
    }
  }
  return true;
}

// Errors are left in error_ and end the constructor early, with wire_, nic_, peer_ or tap_
// possibly still null, so callers must check ok() first. The steps build on each other: the
// controller and the far end need the wire, which needs the machine's clock.
Session::Session(const SessionOptions& options) : options_(options) {
  MachineConfig config;
  config.program_path = options.path;
  config.vds = options.vds;
  config.guard_allows_caller_memory = true;  // buffers that programs hand the driver are theirs
  config.shell_prompt = true;
  for (const std::string& variable : options.env) SetVariable(config.environment, variable);
  config.boot_time = options.boot_time;
  // Zero leaves the limit that MachineConfig came with.
  if (options.instruction_limit) config.instruction_limit = options.instruction_limit;
  config.time_limit = options.time_limit;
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
  // Attached before the controller and the far end join, so the capture is in place for their
  // first frames.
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
  // Exactly one far end is set up, so after success just one of peer_ and tap_ is set.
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
    // Kept after the TAP device, because the pump holds a reference to it and must go first.
    machine_->keep(std::make_unique<TapPump>(&machine_->clock(), *tap_));
  }
  std::string error;
  std::optional<std::vector<uint16_t>> keys = ParseKeys(options.keys, &error);  // checked when parsed
  // These keys are pressed before a program runs; those of --keys-at are handed over with their
  // virtual times and arrive later.
  for (uint16_t key : keys.value_or(std::vector<uint16_t>{})) machine_->press_key(key);
  for (const auto& [at, text] : options.keys_at) machine_->type_at(at, ParseKeys(text, &error).value_or(std::vector<uint16_t>{}));
}

// Built from the stored options rather than the live objects, so it doesn't depend on the setup
// having succeeded.
std::string Session::far_end() const {
  if (!options_.tap.empty())
    return "TAP device " + options_.tap + (options_.netns.empty() ? "" : " in network namespace " + options_.netns);
  return "the built-in peer at " + FormatIpv4(options_.peer_ip);
}

void PrintScreenTop(std::FILE* out) { std::fprintf(out, "+%s+\n", std::string(Console::kColumns, '-').c_str()); }
// Cuts or pads the row to exactly kColumns characters, so the right edge lines up with the frame.
void PrintScreenRow(std::FILE* out, const std::string& row) {
  // Characters outside printable ASCII (code page 437's graphics) show as '.'.
  std::string text = row.substr(0, Console::kColumns);
  // Replaces byte for byte, which keeps the columns in place.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
  std::fprintf(out, "|%-*s|\n", Console::kColumns, text.c_str());
}
void PrintScreenBottom(std::FILE* out) { PrintScreenTop(out); }

}  // namespace vpc::cli
