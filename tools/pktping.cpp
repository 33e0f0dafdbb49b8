// pktping: ARP for an IPv4 host, then ICMP echo requests to it, through any packet driver.
#include "inet.h"
#include "pktlib.h"
#include "receiver.h"
#include "rt/runtime.h"
#include "rt/services.h"

namespace {

using namespace pkt;

// Beside the common ones (pktlib.h).
enum ExitCode : int {
  EXIT_ANSWERED = EXIT_OK,
  EXIT_NO_ARP_REPLY = EXIT_OWN_FIRST,
  EXIT_UNANSWERED = 5,
  EXIT_STOPPED = 6,
};

constexpr uint16_t DEFAULT_COUNT = 4;
constexpr uint16_t DEFAULT_TIMEOUT = 18;  // ticks: about a second
// Requests go out no faster than one a second, as ping's do.
constexpr uint32_t INTERVAL = 18;
constexpr unsigned ARP_ATTEMPTS = 3;
// send_pkt may refuse a frame while the transmitter is full: a few tries, a moment apart.
constexpr unsigned SEND_ATTEMPTS = 3;
constexpr uint32_t SEND_RETRY_US = 1000;
// Between looks at the ring while waiting; the BIOS wait lets the driver's interrupt in.
constexpr uint32_t POLL_US = 1000;
constexpr uint8_t VECTOR_CTRL_C = 0x23;
// The 8254's input clock, by which round trips shorter than a tick are timed.
constexpr uint32_t TIMER_HZ = 1193182;

constexpr uint8_t KEY_CTRL_C = 0x03;
constexpr uint8_t KEY_ESCAPE = 0x1B;
constexpr uint16_t KEY_CTRL_BREAK = 0x0000;

const uint8_t ARP_TYPE[2] = {0x08, 0x06};
const uint8_t IPV4_TYPE[2] = {0x08, 0x00};

void PrintUsage() {
  printf("usage: pktping [-c count] [-t ticks] <target-ip> <own-ip> [int]\n"
         "Asks target-ip for its Ethernet address, then sends it ICMP echo requests\n"
         "from own-ip through the packet driver at software interrupt int\n"
         "(hexadecimal, 60 to 80; default: the first one found from 60 to 80).\n"
         "  -c count  echo requests to send, 1 to 65535 (default %u)\n"
         "  -t ticks  wait for each reply, in BIOS ticks of 1/18.2 s (default %u)\n"
         "Esc or Ctrl-C stops. Exit code: 0 every request answered, 1 bad arguments,\n"
         "2 no packet driver, 3 a call failed, 4 no ARP reply, 5 requests unanswered,\n"
         "6 stopped.\n",
         DEFAULT_COUNT, DEFAULT_TIMEOUT);
}

struct Options {
  uint16_t count;
  uint16_t timeout;
  uint8_t vector;
  uint8_t target_ip[4];
  uint8_t own_ip[4];
};

// Dotted decimal: four numbers of 0 to 255 and nothing else.
bool ParseIp(const char* text, uint8_t* ip) {
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0, digits = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
      value = value * 10 + unsigned(*text - '0');
      if (++digits > 3)
        return false;
    }
    if (digits == 0 || value > 255 || *text != (part < 3 ? '.' : '\0'))
      return false;
    ip[part] = uint8_t(value);
    if (part < 3)
      ++text;
  }
  return true;
}

bool ParseArguments(int argc, char** argv, Options& options) {
  options.count = DEFAULT_COUNT;
  options.timeout = DEFAULT_TIMEOUT;
  options.vector = 0;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      char letter = arg[1];
      if (letter != 'c' && letter != 't')
        return false;
      // The value may follow the letter or stand in the next argument: -c4 or -c 4.
      const char* value = arg[2] ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
      if (!ParseCount(value, letter == 'c' ? options.count : options.timeout))
        return false;
      continue;
    }
    bool parsed = positional == 0   ? ParseIp(arg, options.target_ip)
                  : positional == 1 ? ParseIp(arg, options.own_ip)
                  : positional == 2 ? ParseVector(arg, options.vector)
                                    : false;
    if (!parsed)
      return false;
    ++positional;
  }
  return positional >= 2;
}

void PrintIp(const uint8_t* ip) {
  printf("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
}

// ---- Session -----------------------------------------------------------------------------

enum Registration { ARP_HANDLE, IPV4_HANDLE, HANDLE_COUNT };

struct Session {
  Driver driver;
  Options options;
  inet::Host self;
  inet::Host target;
  bool target_known;
  uint16_t handles[HANDLE_COUNT];
  bool handle_open[HANDLE_COUNT];
  FarPtr old_ctrl_c;
  bool ctrl_c_hooked;
  uint16_t echo_id;
  uint16_t ip_id;
  // The request being waited for.
  uint16_t awaited_sequence;
  Moment sent_at;
  bool answered;
  uint32_t round_trip;  // microseconds
  uint8_t frame[inet::MAX_BUILT_FRAME];
};

Session session;

// A key that stops the program is taken from the keyboard queue; so is any other, so that it
// cannot hide a Ctrl-C behind it.
bool StopRequested() {
  uint16_t key;
  while (bios::PeekKey(key)) {
    bios::ReadKey();
    if (uint8_t(key) == KEY_CTRL_C || uint8_t(key) == KEY_ESCAPE || key == KEY_CTRL_BREAK)
      break_requested = 1;
  }
  return break_requested != 0;
}

uint8_t Send(uint16_t length) {
  uint8_t error = 0;
  for (unsigned attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    error = SendPkt(session.driver, session.frame, length);
    if (error != CANT_SEND)
      break;
    bios::Wait(SEND_RETRY_US);
  }
  return error;
}

void ReportSendFailure(const char* what, uint8_t error) {
  printf("send_pkt failed for %s: ", what);
  PrintErrorLine(error);
}

void HandleArp(const uint8_t* frame, uint16_t length) {
  inet::Arp arp;
  if (!inet::ParseArp(frame, length, arp))
    return;
  // Any ARP packet from the target tells its address, a request as well as a reply.
  if (inet::SameIp(arp.sender.ip, session.target.ip)) {
    for (int i = 0; i < 6; ++i)
      session.target.mac[i] = arp.sender.mac[i];
    session.target_known = true;
  }
  // A host answers for its own address, or nobody could reach it.
  if (arp.operation == inet::ARP_REQUEST && inet::SameIp(arp.target_ip, session.self.ip)) {
    if (uint8_t error = Send(inet::BuildArpReply(session.frame, session.self, arp.sender)))
      ReportSendFailure("an ARP reply", error);
  }
}

// EDX:EAX / DIVISOR, when the quotient fits in 32 bits (one DIV; the run time has no 64-bit
// division).
uint32_t Divide(uint64_t dividend, uint32_t divisor) {
  uint32_t quotient, remainder;
  asm("divl %4" : "=a"(quotient), "=d"(remainder) : "a"(uint32_t(dividend)), "d"(uint32_t(dividend >> 32)), "rm"(divisor));
  return quotient;
}

// Microseconds from FROM to TO, less than an hour later (65,536 ticks of 65,536 clocks).
uint32_t MicrosecondsBetween(const Moment& from, const Moment& to) {
  uint32_t ticks = TicksBetween(from.ticks, to.ticks);
  if (ticks > 0xFFFF)
    ticks = 0xFFFF;
  uint32_t clocks = (ticks << 16) + to.phase - from.phase;
  return Divide(uint64_t(clocks) * 1000000u, TIMER_HZ);
}

void PrintMilliseconds(uint32_t microseconds) {
  printf("%u.%03u", microseconds / 1000, microseconds % 1000);
}

void HandleIpv4(const uint8_t* frame, uint16_t length, const Moment& arrived) {
  inet::EchoReply reply;
  if (!inet::ParseEchoReply(frame, length, session.self, session.target.ip, reply))
    return;
  if (reply.id == session.echo_id && reply.sequence == session.awaited_sequence && !session.answered) {
    session.answered = true;
    session.round_trip = MicrosecondsBetween(session.sent_at, arrived);
  }
}

// Takes every frame out of the ring.
void ServiceFrames() {
  while (rx_tail != rx_head) {
    // The receiver wrote the slot before it advanced rx_head.
    asm volatile("" : : : "memory");
    unsigned slot = rx_tail & (RX_SLOTS - 1);
    const uint8_t* frame = rx_buffer[slot];
    uint16_t length = rx_length[slot];
    if (length >= inet::ETHERNET_HEADER) {
      uint16_t type = inet::GetBe16(frame + 12);
      if (type == inet::ETHERTYPE_ARP)
        HandleArp(frame, length);
      else if (type == inet::ETHERTYPE_IPV4)
        HandleIpv4(frame, length, rx_moment[slot]);
    }
    asm volatile("" : : : "memory");
    rx_tail = uint16_t(rx_tail + 1);
  }
}

enum class WaitResult { DONE, TIMED_OUT, STOPPED };

// Serves the ring until *done is set (never, when done is null), or more than `ticks` ticks
// after `start` (so at least `ticks` whole ticks), or a stop is asked for.
WaitResult Wait(const bool* done, uint32_t start, uint32_t ticks) {
  for (;;) {
    ServiceFrames();
    if (done && *done)
      return WaitResult::DONE;
    if (StopRequested())
      return WaitResult::STOPPED;
    if (TicksSince(start) > ticks)
      return WaitResult::TIMED_OUT;
    bios::Wait(POLL_US);
  }
}

// Returns 0, or the exit code.
int OpenHandles() {
  const uint8_t* types[HANDLE_COUNT] = {ARP_TYPE, IPV4_TYPE};
  for (int h = 0; h < HANDLE_COUNT; ++h) {
    if (uint8_t error = AccessType(session.driver, CLASS_ETHERNET_II, types[h], 2, RingReceiver,
                                   session.handles[h])) {
      printf("access_type for type %02X%02X failed: ", types[h][0], types[h][1]);
      PrintErrorLine(error);
      return EXIT_CALL_FAILED;
    }
    session.handle_open[h] = true;
  }
  uint16_t length = sizeof session.self.mac;
  if (uint8_t error = GetAddress(session.driver, session.handles[ARP_HANDLE], session.self.mac, length)) {
    printf("get_address failed: ");
    PrintErrorLine(error);
    return EXIT_CALL_FAILED;
  }
  if (length != sizeof session.self.mac) {
    printf("pktping: the interface's address has %u bytes; Ethernet needs 6\n", length);
    return EXIT_CALL_FAILED;
  }
  return 0;
}

// Releases what is open and puts back INT 23h; returns false when a release failed.
bool CloseSession() {
  bool released = true;
  for (int h = 0; h < HANDLE_COUNT; ++h) {
    if (!session.handle_open[h])
      continue;
    if (uint8_t error = ReleaseType(session.driver, session.handles[h])) {
      printf("release_type failed for handle %u: ", session.handles[h]);
      PrintErrorLine(error);
      released = false;
    }
    session.handle_open[h] = false;
  }
  if (session.ctrl_c_hooked) {
    dos::SetVector(VECTOR_CTRL_C, session.old_ctrl_c);
    session.ctrl_c_hooked = false;
  }
  return released;
}

// Returns 0, or the exit code.
int ResolveTarget() {
  for (unsigned attempt = 0; attempt < ARP_ATTEMPTS; ++attempt) {
    if (uint8_t error = Send(inet::BuildArpRequest(session.frame, session.self, session.target.ip))) {
      ReportSendFailure("the ARP request", error);
      return EXIT_CALL_FAILED;
    }
    WaitResult result = Wait(&session.target_known, BiosTicks(), session.options.timeout);
    if (result == WaitResult::STOPPED)
      return EXIT_STOPPED;
    if (result == WaitResult::DONE) {
      PrintIp(session.target.ip);
      printf(" is at ");
      PrintAddress(session.target.mac, 6);
      printf("\n");
      return 0;
    }
  }
  printf("No ARP reply from ");
  PrintIp(session.target.ip);
  printf("\n");
  return EXIT_NO_ARP_REPLY;
}

struct Tally {
  uint16_t sent;
  uint16_t received;
  uint32_t min;  // microseconds
  uint32_t max;
  uint64_t total;
};

// Returns false when the user stopped it.
bool EchoOnce(uint16_t sequence, Tally& tally) {
  session.awaited_sequence = sequence;
  session.answered = false;
  uint16_t length = inet::BuildEchoRequest(session.frame, session.self, session.target,
                                           session.ip_id++, session.echo_id, sequence);
  session.sent_at = Now();
  if (uint8_t error = Send(length)) {
    printf("Request seq=%u: send_pkt failed: ", sequence);
    PrintErrorLine(error);
    return true;
  }
  ++tally.sent;
  WaitResult result = Wait(&session.answered, session.sent_at.ticks, session.options.timeout);
  if (result == WaitResult::STOPPED)
    return false;
  if (result == WaitResult::TIMED_OUT) {
    printf("Request seq=%u timed out\n", sequence);
    return true;
  }
  uint32_t rtt = session.round_trip;
  printf("Reply from ");
  PrintIp(session.target.ip);
  printf(": seq=%u time=", sequence);
  PrintMilliseconds(rtt);
  printf(" ms\n");
  if (tally.received == 0 || rtt < tally.min)
    tally.min = rtt;
  if (rtt > tally.max)
    tally.max = rtt;
  tally.total += rtt;
  ++tally.received;
  return true;
}

// Returns the exit code.
int Ping() {
  Tally tally{};
  bool stopped = false;
  for (uint16_t sequence = 1; sequence <= session.options.count && !stopped; ++sequence) {
    if (sequence > 1 && Wait(nullptr, session.sent_at.ticks, INTERVAL - 1) == WaitResult::STOPPED)
      stopped = true;
    else
      stopped = !EchoOnce(sequence, tally);
    if (sequence == 0xFFFF)
      break;
  }
  if (stopped)
    printf("Stopped.\n");
  printf("%u sent, %u received, %u lost", tally.sent, tally.received, tally.sent - tally.received);
  if (tally.received) {
    printf("; round trip min/avg/max ");
    PrintMilliseconds(tally.min);
    printf("/");
    PrintMilliseconds(Divide(tally.total, tally.received));
    printf("/");
    PrintMilliseconds(tally.max);
    printf(" ms");
  }
  printf("\n");
  if (rx_refused)
    printf("%u frames refused: receive ring full\n", rx_refused);
  if (stopped)
    return EXIT_STOPPED;
  return tally.received == session.options.count ? EXIT_ANSWERED : EXIT_UNANSWERED;
}

int Run() {
  if (int code = OpenHandles())
    return code;
  printf("pktping ");
  PrintIp(session.target.ip);
  printf(" from ");
  PrintIp(session.self.ip);
  printf(" (");
  PrintAddress(session.self.mac, 6);
  printf(") through the packet driver at 0x%02X\n", session.driver.vector);
  if (int code = ResolveTarget()) {
    if (code == EXIT_STOPPED)
      printf("Stopped.\n");
    return code;
  }
  return Ping();
}

}  // namespace

int main(int argc, char** argv) {
  Options& options = session.options;
  if (!ParseArguments(argc, argv, options)) {
    PrintUsage();
    return EXIT_USAGE;
  }
  for (int i = 0; i < 4; ++i) {
    session.target.ip[i] = options.target_ip[i];
    session.self.ip[i] = options.own_ip[i];
  }
  if (!FindDriverOrReport("pktping", options.vector, session.driver))
    return EXIT_NO_DRIVER;
  // Ctrl-C must not end the program while the driver holds receivers that point into it.
  session.old_ctrl_c = dos::GetVector(VECTOR_CTRL_C);
  dos::SetVector(VECTOR_CTRL_C, NearToFar(reinterpret_cast<const void*>(BreakHandler)));
  session.ctrl_c_hooked = true;
  session.echo_id = uint16_t(BiosTicks());
  session.ip_id = session.echo_id;
  int code = Run();
  if (!CloseSession() && code == EXIT_ANSWERED)
    code = EXIT_CALL_FAILED;
  return code;
}
