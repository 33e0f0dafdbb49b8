// vpc demo: q7 installs, pktstat shows it, pktping pings across the wire, q7 -u removes it; each step checked.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vpc/cli/commands.h"
#include "vpc/cli/session.h"
#include "vpc/devices/event_scope.h"

namespace vpc::cli {

namespace {

// Runs a fixed list of DOS commands in one virtual PC and judges each by its exit code, its output
// and the machine's state. The steps share that machine: the first leaves the driver resident, the
// next two use it and the last removes it, so their order matters and the loop stops at the first
// failure. Meanwhile ScreenPrinter, driven by the machine's clock, copies finished screen lines to
// stdout. The verdicts are collected and printed only after the screen is closed.
constexpr char kUsage[] =
    "usage: vpc demo [options]\n"
    "  Starts a virtual PC with a Q7 controller on a wire and runs, at its DOS prompt:\n"
    "    q7 0x60; pktstat 0x60; pktping PEER IP 0x60; q7 -u 0x60\n"
    "  showing the screen as it appears, and writing the wire to a pcap file. Exit code 0\n"
    "  when every step did what it should; 1, with the step named, when one did not;\n"
    "  2 when the virtual PC cannot be set up.\n"
    "options:\n"
    "  --ip IP           the PC's own address for pktping (default 192.168.7.2; with --tap\n"
    "                    169.254.0.2)\n"
    "  --count N         echo requests that pktping sends (default 4)\n";

// The checks read this vector, while the commands and messages spell 0x60 as text; change them
// together.
constexpr uint8_t kPacketVector = 0x60;
constexpr Ipv4Address kTapOwnIp = {169, 254, 0, 2};
// Measured on the machine's clock, not the host's.
constexpr VirtualTime kScreenRefresh = 10 * kMillisecond;

struct DemoOptions {
  SessionOptions session;
  Ipv4Address own_ip = {192, 168, 7, 2};
  // Tells an address typed with --ip from the default, even when both are the same, so that --tap
  // replaces only the default.
  bool own_given = false;
  unsigned count = 4;
};

bool Parse(int argc, char** argv, DemoOptions* o) {
  for (int i = 2; i < argc; i++) {
    // Session options get the first look: a negative result is an error, zero means the argument
    // is not one of them, and otherwise it has been consumed, with i passed by pointer so that it
    // can move past a value.
    int taken = ParseSessionOption(argc, argv, &i, &o->session);
    if (taken < 0) return false;
    if (taken) continue;
    std::string a = argv[i];
    // With no argument after it, --ip or --count falls through to the unknown option message.
    if (a == "--ip" && i + 1 < argc) {
      if (!ParseIpv4(argv[++i], &o->own_ip)) {
        std::fprintf(stderr, "vpc: --ip takes an IPv4 address such as 192.168.7.2\n");
        return false;
      }
      o->own_given = true;
    } else if (a == "--count" && i + 1 < argc) {
      char* end;
      unsigned long count = std::strtoul(argv[++i], &end, 10);
      // The end test rejects "4x", and an empty value parses as 0 and fails the lower limit. "-1"
      // wraps to a huge unsigned number and fails the upper one.
      if (*end != '\0' || count < 1 || count > 65535) {
        std::fprintf(stderr, "vpc: --count takes 1 to 65535\n");
        return false;
      }
      o->count = unsigned(count);
    } else {
      std::fprintf(stderr, "vpc: unknown option %s\n%s%s", a.c_str(), kUsage, kSessionUsage);
      return false;
    }
  }
  if (!FinishSessionOptions(&o->session)) return false;
  // Decided after the whole line is read, so --ip and --tap may come in either order.
  if (!o->session.tap.empty() && !o->own_given) o->own_ip = kTapOwnIp;
  if (o->session.pcap.empty()) o->session.pcap = BuildDirectory() + "/q7-demo.pcap";
  return true;
}

// The line of OUTPUT that holds TEXT, without its line end; empty if none does.
std::string LineWith(const std::string& output, const std::string& text) {
  // Only the first match counts. In "a\r\nLink up\r\n", searching for "Link" gives at 3; the line
  // feed before it is at 2, so begin is 3, and the carriage return at 10 ends the result "Link
  // up".
  size_t at = output.find(text);
  if (at == std::string::npos) return "";
  size_t begin = output.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = output.find_first_of("\r\n", at);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Adds the separator only between two non-empty parts, so an empty problem joined with an empty
// one stays empty and still means success.
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + "; " + b; }

// A line of a program's output as a phrase: its runs of blanks (columns) made one.
std::string Phrase(const std::string& line) {
  // Leading blanks vanish because out is still empty; a trailing run leaves one blank, so "  a  b
  // " becomes "a b ".
  std::string out;
  for (char c : line)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out.push_back(c);
  return out;
}

bool HasSignature(Machine& machine) {
  FarAddress entry = machine.vector(kPacketVector);
  // The null vector is ruled out before memory is read. The signature starts three bytes into the
  // handler, after the jump at its entry, as the packet driver interface lays down.
  return !(entry == FarAddress{}) && machine.read_string(entry + 3, 8) == "PKT DRVR";
}

// One command of the demo and what it must do. CHECK returns what went wrong (empty: nothing)
// and sets *DETAIL to what the step showed.
struct Step {
  std::string command;
  std::function<std::string(Machine&, const ProgramResult&, std::string* detail)> check;
};

std::string ExitProblem(const ProgramResult& r, int expected) {
  // A negative code stands for a program that never finished, so it is told apart before the
  // comparison.
  if (r.exit_code < 0) return "it did not end";
  if (r.exit_code != expected) return "exit code " + std::to_string(r.exit_code);
  return "";
}

std::vector<Step> DemoSteps(const DemoOptions& o) {
  const std::string vector = "0x60";
  // Indexed by pktping's exit code; entry 0 is a filler, since the check looks up only 1 to 6. The
  // lambda captures a copy of the array because it runs after this function has returned.
  const char* const kPingExits[] = {"", "bad arguments", "no packet driver", "a call failed",
                                    "no ARP reply", "requests unanswered", "stopped"};
  return {
      {"q7 " + vector,
       [](Machine& m, const ProgramResult& r, std::string* detail) -> std::string {
         // Both lines are looked up before the tests, which use them again; the tests then return
         // the first problem found.
         std::string found = LineWith(r.output, "Found Q7"), link = LineWith(r.output, "Link Speed");
         *detail = Join(found, link);
         if (std::string p = ExitProblem(r, 0); !p.empty()) return p;
         if (!r.resident) return "it did not stay resident";
         if (found.empty()) return "no controller found";
         if (link.empty()) return "no link";
         if (!HasSignature(m)) return "no packet driver signature at interrupt 0x60";
         return "";
       }},
      {"pktstat " + vector,
       [](Machine&, const ProgramResult& r, std::string* detail) -> std::string {
         *detail = Join(Phrase(LineWith(r.output, "driver_info")), Phrase(LineWith(r.output, "get_address")));
         if (std::string p = ExitProblem(r, 0); !p.empty()) return p;
         if (LineWith(r.output, "Packet driver at interrupt 0x60").empty()) return "it did not find the driver at 0x60";
         return "";
       }},
      {"pktping -c " + std::to_string(o.count) + " " + FormatIpv4(o.session.peer_ip) + " " + FormatIpv4(o.own_ip) +
           " " + vector,
       [kPingExits](Machine&, const ProgramResult& r, std::string* detail) -> std::string {
         *detail = LineWith(r.output, " sent, ");
         // Codes 1 to 6 get their meaning; a negative code or one above 6 is left to ExitProblem.
         if (r.exit_code > 0 && r.exit_code <= 6)
           return "exit code " + std::to_string(r.exit_code) + " (" + kPingExits[r.exit_code] + ")";
         return ExitProblem(r, 0);
       }},
      {"q7 -u " + vector,
       [](Machine& m, const ProgramResult& r, std::string* detail) -> std::string {
         *detail = LineWith(r.output, "Uninstall completed.");
         // q7 ends with 255 after -u whatever the outcome; the message and the vector tell.
         if (r.exit_code < 0) return "it did not end";
         if (LineWith(r.output, "Uninstall completed.").empty()) return "the driver was not removed";
         // The vector must be back at the value that HasSignature treats as no driver.
         if (!(m.vector(kPacketVector) == FarAddress{})) return "interrupt 0x60 still points somewhere";
         *detail = Join(*detail, "interrupt 0x60 free");
         return "";
       }},
  };
}

// Prints the screen's lines as they are completed (above the cursor), so that a slow step
// shows as it goes; finish() prints the rest, down to the cursor.
class ScreenPrinter {
 public:
  ScreenPrinter(Machine& machine, std::FILE* out) : machine_(machine), out_(out), events_(&machine.clock()) {
    PrintScreenTop(out_);
    schedule();
  }
  void flush(bool all) {
    const Console& console = machine_.console();
    std::vector<std::string> lines;
    std::string text = console.screen();
    for (size_t p = 0, q; p < text.size(); p = q + 1) {
      q = text.find('\n', p);
      lines.push_back(text.substr(p, q - p));
    }
    size_t cursor = console.scrolled_lines() + size_t(console.row());
    size_t end = all ? std::max(lines.size(), cursor + 1) : cursor;
    // printed_ only grows, so a line is printed once, and a cursor that moves back up prints
    // nothing again.
    for (; printed_ < end; printed_++) PrintScreenRow(out_, printed_ < lines.size() ? lines[printed_] : "");
    std::fflush(out_);
  }
  void finish() {
    // Cancelled first, so that no refresh can print below the closing border.
    events_.cancel_all();
    flush(true);
    PrintScreenBottom(out_);
  }

 private:
  void schedule() {
    // Each refresh queues the next one, so the chain runs until finish() cancels it.
    events_.schedule(events_.now() + kScreenRefresh, [this] {
      flush(false);
      schedule();
    });
  }

  Machine& machine_;
  std::FILE* out_;
  EventScope events_;
  size_t printed_ = 0;
};

}  // namespace

int DemoCommand(int argc, char** argv) {
  if (AsksForHelp(argc, argv, kUsage)) return 0;
  DemoOptions o;
  if (!Parse(argc, argv, &o)) return 2;
  Session session(o.session);
  if (!session.ok()) {
    std::fprintf(stderr, "vpc demo: %s\n", session.error().c_str());
    return 2;
  }
  Machine& machine = session.machine();
  std::printf("vpc demo: a virtual PC with a Q7 controller on a wire to %s\n", session.far_end().c_str());

  std::vector<Step> steps = DemoSteps(o);
  std::vector<std::string> results;
  std::string failed;
  {
    ScreenPrinter screen(machine, stdout);
    for (size_t i = 0; i < steps.size() && failed.empty(); i++) {
      // Reports raised during this step are those past this count. One is enough to fail a step
      // whose own check passed, and the first is quoted.
      size_t reports_before = machine.reports().size();
      ProgramResult r = machine.run(steps[i].command);
      std::string detail;
      std::string problem = steps[i].check(machine, r, &detail);
      if (machine.reports().size() > reports_before) {
        const Report& report = machine.reports()[reports_before];
        problem = Join(problem, std::string("the machine reports ") + ReportKindName(report.kind) + ": " + report.text);
      }
      size_t width = 0;
      // The longest command sets the column width, so the outcomes line up.
      for (const Step& step : steps) width = std::max(width, step.command.size());
      char label[160];
      std::snprintf(label, sizeof label, "vpc demo: step %zu, %-*s", i + 1, int(width), steps[i].command.c_str());
      if (problem.empty()) {
        results.push_back(std::string(label) + " ok" + (detail.empty() ? "" : ": " + detail));
      } else {
        results.push_back(std::string(label) + " FAILED: " + problem);
        // A non-empty text ends the loop, since later steps build on this one.
        failed = "step " + std::to_string(i + 1) + " (" + steps[i].command + ") failed: " + problem;
      }
    }
    screen.finish();
  }
  for (const std::string& line : results) std::printf("%s\n", line.c_str());
  std::error_code ec;
  // The error_code overload keeps a path problem from throwing after the steps have run.
  std::string pcap = std::filesystem::absolute(o.session.pcap, ec).string();
  std::printf("vpc demo: %llu frames on the wire, written to %s\n", (unsigned long long)session.frames_on_wire(),
              pcap.c_str());
  if (!failed.empty()) {
    std::printf("vpc demo: %s\n", failed.c_str());
    return 1;
  }
  std::printf("vpc demo: every step did what it should\n");
  return 0;
}

}  // namespace vpc::cli
